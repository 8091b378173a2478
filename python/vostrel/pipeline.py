"""Runs a pipeline configuration: python -m vostrel.pipeline CONFIG.

The configuration (artifact-schema pipeline-config) names tabular inputs, one
SQL transform over them, the dataset and state it targets, the export and the
training consumptions to plan. Paths are relative to the configuration's
directory and obey the rules of a run's output: no `..`, no symbolic link on
the way, and no path the pipeline writes (output, dataset, state, training
run directories) containing another or an input. Everything is checked
before anything is written.

The transform's output becomes the target dataset (init for mode "create";
for "update" the tracked file is replaced through one declared change,
reviewed and sealed), and the export is delivered atomically with its
commit marker, receipt copies and consumption plans. A delivery replaces
only an earlier delivery of the same pipeline (by name)."""

from __future__ import annotations

import json
import os
import stat
import sys
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional

from vostrel import _files as files
from vostrel import _schema
from vostrel._core import Core, CoreFailure, core_environment, core_executable
from vostrel._documents import DocumentError, parse_document
from vostrel._identities import content_id, hasher, pretty_json
from vostrel.control import delivery
from vostrel.control.delivery import Consumption, Delivery, Place, Target
from vostrel.control.execute import apply_step

MAX_CONFIG_BYTES = 1048576
CODE = "INVALID_PIPELINE_CONFIG"
UPDATE_NOTE = "update.json"


def _invalid(message: str) -> CoreFailure:
    return CoreFailure.of(CODE, message, "Correct the pipeline configuration and run it again.")


def _create_refused() -> CoreFailure:
    return _invalid("target mode create needs a new dataset and state; use mode update")


def load_config(path: str) -> Any:
    """The configuration's JSON value: a bounded regular file (never a FIFO
    waited on), strict JSON."""
    try:
        data = files.read_regular(path, MAX_CONFIG_BYTES, label="pipeline configuration")
    except OSError as exc:
        raise _invalid(f"cannot read pipeline configuration {path}: {exc.strerror or exc}") from None
    try:
        return parse_document(data, "pipeline configuration")
    except DocumentError as exc:
        raise _invalid(str(exc)) from None


def validate_config(core: Core, config: Any) -> None:
    """Checks the configuration against the schema the core serves."""
    schema = core("artifact-schema", "pipeline-config")["artifact"]["schema"]
    try:
        _schema.validate(config, schema)
    except _schema.SchemaError as exc:
        raise _invalid(f"pipeline configuration is invalid at {exc.location()}: {exc.message}") from None


@dataclass
class Layout:
    """The configuration's paths below its directory, checked."""
    base: str
    base_fd: int
    dataset: Place
    state: Place
    output: Place
    inputs: List[Place]
    run_dirs: List[Place]


def _identity(place: Place) -> Optional[tuple]:
    try:
        info = os.stat(place.text)
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def check_layout(config: dict, base: str, base_fd: int) -> Layout:
    def place(text: str, label: str) -> Place:
        return Place(base_fd, base, delivery.relative_names(text, label, CODE), label, CODE)

    target = config["target"]
    dataset = place(target["dataset"], "target dataset")
    state = place(target["state"], "target state")
    output = place(config["delivery"]["output"], "delivery output")
    inputs = [place(item["path"], f"input {item['alias']}") for item in config["inputs"]]
    run_dirs = [place(c.get("run_dir", f"runs/{c['run_id']}"), f"run_dir of {c['run_id']}")
                for c in config["consumption_plan"]]
    policy = config.get("validate", {}).get("quality_policy", {})
    reads = inputs + ([place(policy["file"], "quality policy file")] if "file" in policy else [])
    writes = [output, dataset, state, *run_dirs]
    for p in writes:
        p.check_links()
    for i, a in enumerate(writes):
        for b in writes[i + 1:] + reads:
            if delivery.overlaps(delivery.normalized(a.names), delivery.normalized(b.names)):
                raise _invalid(f"{a.label} {'/'.join(a.names)} and {b.label} {'/'.join(b.names)} "
                               "must not contain one another")
            same = _identity(a)
            if same is not None and same == _identity(b):
                raise _invalid(f"{a.label} {'/'.join(a.names)} and {b.label} {'/'.join(b.names)} are the same file")
    return Layout(base, base_fd, dataset, state, output, inputs, run_dirs)


def _workspace_status(core: Core, state: Place) -> Optional[dict]:
    """The status of the workspace at state, None when it holds none."""
    info = state.lstat()
    if info is None:
        return None
    if not stat.S_ISDIR(info.st_mode):
        raise _invalid(f"target state {state.text} is not a directory")
    if not os.path.lexists(os.path.join(state.text, "workspace.json")):
        return None
    return core("status", "--state", state.text)["artifact"]


def _tracks(status: dict, dataset: Place) -> bool:
    try:
        a, b = os.stat(status["dataset_path"]), os.stat(dataset.text)
    except OSError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _precheck_target(core: Core, config: dict, layout: Layout) -> Optional[dict]:
    """Refuses a target that this mode must not write, before anything is
    written; returns the workspace status when there is one."""
    status = _workspace_status(core, layout.state)
    info = layout.dataset.lstat()
    if info is not None and not stat.S_ISREG(info.st_mode):
        raise _invalid(f"target dataset {layout.dataset.text} is not a regular file")
    if config["target"]["mode"] == "create":
        if status is not None and not _tracks(status, layout.dataset):
            raise _create_refused()
        # A dataset without a state is the user's file; an earlier create
        # makes the state's directory before it writes the dataset.
        if info is not None and layout.state.lstat() is None:
            raise _create_refused()
    else:
        if status is None:
            raise _invalid(f"target mode update needs the workspace of target state {layout.state.text}; "
                           "use mode create")
        if not _tracks(status, layout.dataset):
            raise _invalid(f"target dataset {layout.dataset.text} is not the dataset that target state "
                           f"{layout.state.text} tracks ({status['dataset_path']})")
    return status


def _digest(path: str) -> Optional[str]:
    h = hasher()
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    try:
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return h.hexdigest()
            h.update(chunk)
    finally:
        os.close(fd)


def _put_dataset(layout: Layout, source: str, replace: bool) -> None:
    """Publishes the file at source as the target dataset, atomically."""
    parent = layout.dataset.open_parent(create=True)
    try:
        files.sweep_leftovers(parent, files.temp_pattern(layout.dataset.name))
        files.copy_file_at(source, parent, layout.dataset.name, replace)
    finally:
        os.close(parent)


def create_target(core: Core, config: dict, layout: Layout, status: Optional[dict], candidate: str,
                  policy_args: List[str]) -> str:
    """A new workspace of the candidate; the unfinished create of an earlier
    run (the same bytes at the dataset, a state never completed or tracking
    it unchanged) is finished instead of refused."""
    current = _digest(layout.dataset.text)
    wanted = _digest(candidate)
    if current is not None and current != wanted:
        raise _create_refused()
    if status is not None:
        if status["decision"] != "clean":
            raise _create_refused()
        return status["head_revision_id"]
    if current is None:
        os.close(files.open_dir_below(layout.base_fd, layout.state.names, create=True))
        _put_dataset(layout, candidate, replace=False)
    try:
        return core("init", layout.dataset.text, "--id-field", config["transform"]["id_field"], "--state",
                    layout.state.text, *policy_args)["artifact"]["head_revision_id"]
    except CoreFailure:
        # A refused init leaves the target as it was.
        if current is None:
            parent = layout.dataset.open_parent()
            try:
                os.unlink(layout.dataset.name, dir_fd=parent)
            finally:
                os.close(parent)
        raise


def update_target(core: Core, config: dict, layout: Layout, status: dict, candidate: str, work: str) -> str:
    """Replaces the tracked dataset through one declared change, reviewed and
    sealed. A note in the state names the change while the dataset holds an
    unsealed candidate: a failure restores the dataset, a kill leaves the
    note, and the next update resumes that change."""
    state, name = layout.state.text, config["pipeline"]["name"]
    notes = files.open_dir_below(layout.base_fd, [*layout.state.names, "pipelines"], create=True)
    try:
        note = _read_note(notes)
        current, wanted = _digest(layout.dataset.text), _digest(candidate)
        if status["decision"] == "clean":
            if current == wanted:
                _drop_note(notes)
                return status["head_revision_id"]
            change = core("changeset-begin", "--state", state, "--intent", f"pipeline {name}",
                          "--task-id", name)["artifact"]["change_id"]
            backup = os.path.join(work, "previous.jsonl")
            _copy(layout.dataset.text, backup)
        elif note is not None and current == note.get("candidate"):
            # A killed update of this state left its candidate in place.
            change, backup = note["change_id"], None
        else:
            raise CoreFailure.of("UNSTAGED_CHANGES", f"target dataset {layout.dataset.text} has edits that are "
                                 "not sealed", "Seal or restore the edits of the tracked dataset, then run the "
                                 "pipeline again.")
        files.replace_file_at(notes, UPDATE_NOTE, pretty_json({"change_id": change, "candidate": wanted}))
        try:
            if current != wanted:
                _put_dataset(layout, candidate, replace=True)
            revision = _seal_change(core, state, change, name)
        except CoreFailure:
            if backup is not None:
                _put_dataset(layout, backup, replace=True)
                _drop_note(notes)
            raise
        _drop_note(notes)
        return revision
    finally:
        os.close(notes)


def _seal_change(core: Core, state: str, change: str, name: str) -> str:
    staged = core("changeset-stage", "--state", state, "--change", change)["artifact"]
    pair = ["--change", change, "--changeset", staged["changeset_id"]]
    checked = core("check", "--state", state, *pair)["artifact"]
    if checked["decision"] != "seal":
        raise CoreFailure.of("PIPELINE_REVIEW_BLOCKED",
                             f"the review of the updated dataset decided {checked['decision']!r}",
                             f"Inspect the findings in {checked['report_path']} and fix the transform.")
    sealed = core("seal", "--state", state, *pair, "--accept-report", checked["report_content_id"],
                  "--message", f"pipeline {name}")
    return sealed["artifact"]["revision_id"]


def _read_note(dir_fd: int) -> Optional[dict]:
    try:
        note = parse_document(files.read_regular(UPDATE_NOTE, 65536, dir_fd=dir_fd), "update note")
    except (OSError, DocumentError):
        return None
    return note if isinstance(note, dict) else None


def _drop_note(dir_fd: int) -> None:
    try:
        os.unlink(UPDATE_NOTE, dir_fd=dir_fd)
    except FileNotFoundError:
        pass


def _copy(source: str, target: str) -> None:
    parent, name = os.path.split(target)
    fd = files.open_dir(parent)
    try:
        files.copy_file_at(source, fd, name, replace=False, mode=0o600)
    finally:
        os.close(fd)


def run_config(path: "os.PathLike[str] | str", env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    """Runs one configuration and returns what was delivered; a failure
    raises CoreFailure with the error document."""
    env = core_environment(None if env is None else dict(env))
    core = Core(core_executable(), env)
    path = os.fspath(path)
    config = load_config(path)
    validate_config(core, config)
    base, base_fd = delivery.open_root(os.path.dirname(os.path.abspath(path)), "configuration directory", CODE)
    try:
        layout = check_layout(config, base, base_fd)
        name = config["pipeline"]["name"]
        if not _output_free(layout, name):
            raise _output_conflict(layout, name)
        status = _precheck_target(core, config, layout)
        # The state's lock, then the output's: updates of one workspace and
        # deliveries to one output each go one at a time.
        state_parent = layout.state.open_parent(create=True)
        try:
            with files.Lock(state_parent, f".{layout.state.name}.vostrel-lock") as state_lock:
                with Target(layout.output) as target:
                    core.pass_fds = (state_lock.fd, target.lock.fd)
                    if not _output_free(layout, name):
                        raise _output_conflict(layout, name)
                    status = _precheck_target(core, config, layout)
                    return _run_locked(core, config, layout, status, target)
        finally:
            core.pass_fds = ()
            os.close(state_parent)
    finally:
        os.close(base_fd)


def _output_free(layout: Layout, name: str) -> bool:
    """Whether the output is absent or holds this pipeline's own delivery."""
    if layout.output.lstat() is None:
        return True
    parent = layout.output.open_parent()
    try:
        return delivery.holds_pipeline_delivery(parent, layout.output.name, layout.output.text, name)
    finally:
        os.close(parent)


def _output_conflict(layout: Layout, name: str) -> CoreFailure:
    return CoreFailure.of("PIPELINE_OUTPUT_CONFLICT",
                          f"delivery output {layout.output.text} holds something other than an earlier delivery "
                          f"of pipeline {name}", "Choose a new delivery output, or move away what stands there.")


def _run_locked(core: Core, config: dict, layout: Layout, status: Optional[dict], target: Target) -> Dict[str, Any]:
    transform, export = config["transform"], config["export"]
    name = config["pipeline"]["name"]
    work_name = target.make_work()
    work = os.path.join(target.parent, work_name)
    try:
        candidate = os.path.join(work, "dataset.jsonl")
        args = ["transform-plan"]
        for item, place in zip(config["inputs"], layout.inputs):
            args += ["--input", f"{item['alias']}={place.text}"]
        args += ["--sql", transform["sql"], "--params", json.dumps(transform.get("params", [])),
                 "--id-field", transform["id_field"], "--output", candidate,
                 "--plan", os.path.join(work, "transform-plan.json")]
        apply_step(core, core(*args))

        policy = config.get("validate", {}).get("quality_policy")
        policy_args: List[str] = []
        if policy is not None:
            if "file" in policy:
                policy_args = ["--policy", os.path.join(layout.base, policy["file"])]
            else:
                with open(os.path.join(work, "policy.json"), "xb") as f:
                    f.write(pretty_json(policy["inline"]))
                policy_args = ["--policy", os.path.join(work, "policy.json")]
        if config["target"]["mode"] == "create":
            revision = create_target(core, config, layout, status, candidate, policy_args)
        else:
            revision = update_target(core, config, layout, status, candidate, work)

        options = ["--seed", export.get("seed", "vostrel-v1")]
        for option in ("max_shard_records", "max_shard_bytes"):
            if option in export:
                options += ["--" + option.replace("_", "-"), str(export[option])]
        consumptions = [Consumption(c["consumer"], c["split"], c["run_id"], place.text)
                        for c, place in zip(config["consumption_plan"], layout.run_dirs)]
        members: Dict[str, Any] = {"pipeline": config["pipeline"]}
        if "run" in config:
            members["run"] = config["run"]
        pipeline_id = content_id("pipe", "vostrel-pipeline-v1", {k: v for k, v in config.items() if k != "run"})
        d = Delivery(state=layout.state.text, revision_id=revision, pipeline_id=pipeline_id,
                     splits=list(export["split"]), receipt_root_fd=layout.base_fd,
                     receipt_names=[*layout.state.names, "pipelines", pipeline_id],
                     export_options=options, consumptions=consumptions, marker_members=members)

        def may_replace() -> None:
            if not _output_free(layout, name):
                raise _output_conflict(layout, name)
        return delivery.deliver(core, target, d, may_replace)
    finally:
        target.remove(work_name)


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) == 1 and argv[0] in ("-h", "--help"):
        sys.stdout.write("usage: python -m vostrel.pipeline CONFIG\n\nRuns a pipeline configuration "
                         "(vostrel artifact-schema pipeline-config) and prints one JSON document.\n")
        return 0
    try:
        if len(argv) != 1:
            raise CoreFailure.of("INVALID_ARGUMENT", "expected exactly one argument, the pipeline configuration",
                                 "Run python -m vostrel.pipeline CONFIG.")
        result = run_config(argv[0])
    except CoreFailure as failure:
        sys.stderr.buffer.write(failure.line())
        return failure.status
    except OSError as exc:
        sys.stderr.buffer.write(CoreFailure.of(
            "PIPELINE_EXECUTION_FAILED", f"cannot run the pipeline: {exc}",
            "Fix the cause and run the pipeline again; the previous delivery is unchanged.").line())
        return 2
    envelope = {"agent_api_version": 1, "kind": "pipeline_committed", "decision": "ready",
                "artifact": result, "next_actions": []}
    sys.stdout.buffer.write(json.dumps(envelope, ensure_ascii=False, sort_keys=True,
                                       separators=(",", ":")).encode() + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
