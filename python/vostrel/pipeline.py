"""Runs a pipeline configuration: python -m vostrel.pipeline CONFIG.

The configuration (artifact-schema pipeline-config) names tabular inputs, one
SQL transform over them, the dataset and state it targets, the export and the
training consumptions to plan. Paths are relative to the configuration's
directory. The transform's output becomes the target dataset (init for mode
"create"; for "update" the tracked file is replaced and a new revision
sealed), and the export is delivered atomically with its commit marker,
receipt copies and consumption plans."""

from __future__ import annotations

import json
import os
import shutil
import sys
from pathlib import Path
from typing import Any, Dict, Mapping, Optional

from vostrel._entry import core_environment, core_executable
from vostrel.control import delivery
from vostrel.control.core import Core, CoreFailure
from vostrel.control.execute import Consumption, Delivery, apply_step, deliver
from vostrel.control.identity import content_id, pretty_json

MAX_SQL_BYTES = 65536


def _invalid(message: str) -> CoreFailure:
    return CoreFailure.of("INVALID_PIPELINE_CONFIG", message, "correct the pipeline configuration and run it again")


def validate_config(core: Core, config: Any) -> None:
    try:
        import jsonschema
    except ImportError:
        jsonschema = None
    if jsonschema is not None:
        schema = core("artifact-schema", "pipeline-config")["artifact"]["schema"]
        errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(config), key=lambda e: list(e.path))
        if errors:
            where = "/".join(map(str, errors[0].path)) or "(document)"
            raise _invalid(f"pipeline configuration is invalid at {where}: {errors[0].message}")
    elif not isinstance(config, dict) or config.get("schema_version") != 1:
        raise _invalid("pipeline configuration must be an object with schema_version 1")
    if len(config["transform"]["sql"].encode("utf-8")) > MAX_SQL_BYTES:
        raise _invalid(f"transform sql exceeds {MAX_SQL_BYTES} UTF-8 bytes")


def seal_update(core: Core, state: Path, dataset: Path, candidate: bytes, name: str) -> str:
    """Replaces the tracked dataset through one declared change, reviewed
    and sealed; an unchanged dataset keeps HEAD."""
    if dataset.is_file() and dataset.read_bytes() == candidate:
        return core("status", "--state", state)["artifact"]["head_revision_id"]
    change = core("changeset-begin", "--state", state, "--intent", f"pipeline {name}",
                  "--task-id", name)["artifact"]["change_id"]
    delivery.write_file_atomically(dataset, candidate)
    staged = core("changeset-stage", "--state", state, "--change", change)["artifact"]
    pair = ["--change", change, "--changeset", staged["changeset_id"]]
    checked = core("check", "--state", state, *pair)["artifact"]
    if checked["decision"] != "seal":
        raise CoreFailure.of("PIPELINE_REVIEW_BLOCKED",
                             f"the review of the updated dataset decided {checked['decision']!r}",
                             f"inspect the findings in {checked['report_path']} and fix the transform")
    sealed = core("seal", "--state", state, *pair, "--accept-report", checked["report_content_id"],
                  "--message", f"pipeline {name}")
    return sealed["artifact"]["revision_id"]


def run_config(path: Path, env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    """Runs one configuration and returns what was delivered; a failure
    raises CoreFailure with the error document."""
    env = core_environment(None if env is None else dict(env))
    core = Core(core_executable(), env)
    try:
        config = json.loads(Path(path).read_bytes())
    except (OSError, ValueError) as exc:
        raise _invalid(f"cannot read pipeline configuration {path}: {exc}")
    validate_config(core, config)
    base = Path(os.path.realpath(Path(path).parent))
    target, transform, export = config["target"], config["transform"], config["export"]
    dataset, state = base / target["dataset"], base / target["state"]
    output = base / config["delivery"]["output"]
    pipeline_id = content_id("pipe", "vostrel-pipeline-v1", {k: v for k, v in config.items() if k != "run"})

    output.parent.mkdir(parents=True, exist_ok=True)
    final = Path(os.path.realpath(output.parent)) / output.name
    delivery.sweep_stages(final, delivery.WORK_MARK)
    work = delivery.stage_path(final, str(os.getpid()), delivery.WORK_MARK)
    work.mkdir()
    try:
        candidate = work / "dataset.jsonl"
        args = ["transform-plan"]
        for item in config["inputs"]:
            args += ["--input", f"{item['alias']}={base / item['path']}"]
        args += ["--sql", transform["sql"], "--params", json.dumps(transform.get("params", [])),
                 "--id-field", transform["id_field"], "--output", candidate, "--plan", work / "transform-plan.json"]
        apply_step(core, core(*args))

        policy = config.get("validate", {}).get("quality_policy")
        policy_args = []
        if policy is not None:
            if "file" in policy:
                policy_args = ["--policy", base / policy["file"]]
            else:
                (work / "policy.json").write_bytes(pretty_json(policy["inline"]))
                policy_args = ["--policy", work / "policy.json"]
        if target["mode"] == "create":
            if os.path.lexists(dataset) or os.path.lexists(state):
                raise _invalid("target mode create needs a new dataset and state; use mode update")
            dataset.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(candidate, dataset)
            try:
                revision = core("init", dataset, "--id-field", transform["id_field"], "--state", state,
                                *policy_args)["artifact"]["head_revision_id"]
            except CoreFailure:
                # Leave the target as it was, so the same configuration can run again.
                dataset.unlink()
                raise
        else:
            revision = seal_update(core, state, dataset, candidate.read_bytes(), config["pipeline"]["name"])

        options = ["--seed", export.get("seed", "vostrel-v1")]
        for name in ("max_shard_records", "max_shard_bytes"):
            if name in export:
                options += ["--" + name.replace("_", "-"), str(export[name])]
        consumptions = [Consumption(c["consumer"], c["split"], c["run_id"],
                                    base / c.get("run_dir", f"runs/{c['run_id']}"))
                        for c in config["consumption_plan"]]
        members: Dict[str, Any] = {"pipeline": config["pipeline"]}
        if "run" in config:
            members["run"] = config["run"]
        d = Delivery(output=final, state=state, revision_id=revision, pipeline_id=pipeline_id,
                     splits=list(export["split"]), state_receipt=state / "pipelines" / pipeline_id / "receipt.json",
                     export_options=options, consumptions=consumptions, marker_members=members)
        return deliver(core, d, f"{os.getpid()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1 or argv[0] in ("-h", "--help"):
        sys.stderr.write("usage: python -m vostrel.pipeline CONFIG\n")
        return 2
    try:
        result = run_config(Path(argv[0]))
    except CoreFailure as failure:
        sys.stderr.buffer.write(failure.line())
        return failure.status
    envelope = {"agent_api_version": 1, "kind": "pipeline_committed", "decision": "ready",
                "artifact": result, "next_actions": []}
    sys.stdout.buffer.write(json.dumps(envelope, ensure_ascii=False, sort_keys=True,
                                       separators=(",", ":")).encode() + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
