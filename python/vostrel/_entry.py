"""Runs the bundled vostrel-core executable with this process's arguments.

Every command but `run` is handed to the core as it is (exec, so the same
bytes and exit status). `run` is planned by the core with the identity of the
installed DuckDB provider bound, and an executable plan is then executed and
delivered by the control plane.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import List, Optional, Tuple

from vostrel._files import die_with_parent

PROVIDER_PYTHON = "_VOSTREL_PROVIDER_PYTHON"

# Asks the provider interpreter, started as the core starts it, for the
# identity it reports to transforms; a missing or wrong DuckDB answers with
# the provider's failure code instead, and with why no DuckDB can be there
# when the interpreter is too old for it.
_IDENTITY_PROBE = """
import json, sys
from vostrel.providers import duckdb as p
try:
    answer = {"identity": p.provider_identity()}
except p.Failure as failure:
    answer = {"code": failure.code, "message": failure.message, "unsupported_python": p.unsupported_python()}
sys.stdout.write(json.dumps(answer))
"""


def core_executable() -> Path:
    return Path(__file__).resolve().parent / "_bin" / "vostrel-core"


def core_environment(env: Optional[dict] = None) -> dict:
    out = dict(os.environ if env is None else env)
    # The transform provider runs under the interpreter that runs this entry.
    out.setdefault(PROVIDER_PYTHON, sys.executable)
    return out


def provider_answer(env: dict) -> dict:
    """The provider interpreter's answer to the probe: its identity, or the
    code and message of what is missing; empty when it gave none."""
    python = env.get(PROVIDER_PYTHON) or sys.executable
    try:
        out = subprocess.run([python, "-I", "-c", _IDENTITY_PROBE], capture_output=True, env={}, timeout=120,
                             preexec_fn=die_with_parent())
        answer = json.loads(out.stdout)
    except (OSError, ValueError, subprocess.SubprocessError):
        return {}
    return answer if isinstance(answer, dict) else {}


def identity_text(answer: dict) -> Optional[str]:
    """The compact identity text of the provider's answer, or None when
    DuckDB or blake3 is missing; a DuckDB of another release gives a text the
    core refuses as an incompatible identity."""
    if "identity" in answer:
        return json.dumps(answer["identity"], separators=(",", ":"), ensure_ascii=False)
    if answer.get("code") == "PROVIDER_INCOMPATIBLE":
        # Not an identity: the core answers PROVIDER_INCOMPATIBLE, quoting the reason.
        return json.dumps(answer.get("message") or "incompatible provider", ensure_ascii=False)
    return None


def bind_run_arguments(args: List[str], env: dict) -> Tuple[List[str], dict]:
    """The run arguments with the provider identity bound, and the provider's
    answer (empty when none was asked for). A resume takes everything from
    its plan, and an identity given by hand is kept."""
    if "--resume" in args or any(a == "--provider-identity" or a.startswith("--provider-identity=") for a in args):
        return list(args), {}
    if any(a in ("-h", "--help") for a in args):
        return list(args), {}
    answer = provider_answer(env)
    identity = identity_text(answer)
    return (list(args) if identity is None else [*args, "--provider-identity", identity]), answer


def main() -> None:
    exe = core_executable()
    if not exe.is_file():
        sys.stderr.write(f"vostrel: the bundled core is missing at {exe}\n")
        sys.exit(2)
    env = core_environment()
    args = sys.argv[1:]
    if args and args[0] == "run":
        from vostrel.control.execute import run_command

        sys.exit(run_command(exe, args[1:], env))
    os.execve(str(exe), [str(exe), *args], env)
