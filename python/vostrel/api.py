"""The Python API: every command as a call that returns its parsed envelope.

`call` runs the command through the same entry point as the `vostrel`
executable (so `run` plans and executes), and turns an error document into a
`VostrelError`. The typed wrappers below cover the common commands; any other
command is reachable through `call`."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, Union

from vostrel._core import parse_error, run_entry
from vostrel._errors import VostrelError

PathLike = Union[str, "os.PathLike[str]"]


def call(command: str, *args: Any, cwd: Optional[PathLike] = None,
         env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    """Runs one command and returns its envelope (a dict). A command that
    prints text rather than JSON (help, --version) gives {"text": ...}."""
    out = run_entry([command, *args], cwd=cwd, env=env)
    if out.returncode != 0:
        raise VostrelError.from_document(parse_error(out.stderr, out.returncode), out.returncode)
    text = out.stdout.decode("utf-8")
    try:
        return json.loads(text)
    except ValueError:
        return {"text": text}


def _flags(**options: Any) -> List[str]:
    """Keyword options as command-line options: name_x=v gives --name-x v,
    True gives the bare flag, None and False are left out, a list repeats."""
    out: List[str] = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            out.append(flag)
        elif isinstance(value, (list, tuple)):
            for item in value:
                out += [flag, item]
        else:
            out += [flag, value]
    return out


def run(task: Optional[str] = None, *, output: Optional[PathLike] = None, yes: bool = False, strict: bool = False,
        resume: Optional[str] = None, accept_plan: Optional[str] = None, consume: bool = False,
        consumer: Optional[str] = None, run_id: Optional[str] = None, run_dir: Optional[PathLike] = None,
        cwd: Optional[PathLike] = None, env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    """Plans a run task and, when the plan may execute, executes and delivers it."""
    args = [] if task is None else [task]
    args += _flags(output=output, yes=yes, strict=strict, resume=resume, accept_plan=accept_plan,
                   consume=consume, consumer=consumer, run_id=run_id, run_dir=run_dir)
    return call("run", *args, cwd=cwd, env=env)


def init(dataset: PathLike, *, state: Optional[PathLike] = None, id_field: Optional[str] = None, policy: Optional[PathLike] = None,
         cwd: Optional[PathLike] = None, env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    return call("init", dataset, *_flags(id_field=id_field, policy=policy, state=state), cwd=cwd, env=env)


def status(*, state: Optional[PathLike] = None, cwd: Optional[PathLike] = None,
           env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    return call("status", *_flags(state=state), cwd=cwd, env=env)


def seal(*, state: Optional[PathLike] = None, message: Optional[str] = None, cwd: Optional[PathLike] = None,
         env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    return call("seal", *_flags(state=state, message=message), cwd=cwd, env=env)


def export(*, state: Optional[PathLike] = None, output: PathLike, split: Sequence[str], seed: Optional[str] = None,
           max_shard_records: Optional[int] = None, max_shard_bytes: Optional[int] = None,
           cwd: Optional[PathLike] = None, env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    return call("export", *_flags(state=state, output=output, split=list(split), seed=seed,
                                  max_shard_records=max_shard_records, max_shard_bytes=max_shard_bytes),
                cwd=cwd, env=env)


def export_info(manifest: PathLike, *, verify: bool = False, cwd: Optional[PathLike] = None,
                env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    return call("export-info", manifest, *_flags(verify=verify), cwd=cwd, env=env)


def consume_plan(manifest: PathLike, *, split: str, consumer: str, run_id: str, output: PathLike, plan: PathLike,
                 cwd: Optional[PathLike] = None, env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    return call("consume-plan", manifest, *_flags(split=split, consumer=consumer, run_id=run_id, output=output,
                                                  plan=plan), cwd=cwd, env=env)


def consume_info(plan: PathLike, *, accept_plan: str, cwd: Optional[PathLike] = None,
                 env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    return call("consume-info", plan, "--verify", "--accept-plan", accept_plan, cwd=cwd, env=env)


def capabilities(*, cwd: Optional[PathLike] = None, env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    return call("capabilities", cwd=cwd, env=env)


def artifact_schema(name: str, *, cwd: Optional[PathLike] = None,
                    env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    return call("artifact-schema", name, cwd=cwd, env=env)


def run_pipeline(config: PathLike, *, env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    """Runs a pipeline configuration (see vostrel.pipeline)."""
    from vostrel.pipeline import run_config

    return run_config(Path(config), env=env)
