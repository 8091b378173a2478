"""Executes a run plan through the core's own commands and delivers it.

The task's source is prepared into JSONL (prepare-plan/prepare-apply), the
transform runs over it (transform-plan/transform-apply), the result becomes a
sealed dataset revision (init) in a fresh directory of the intent's working
area, and the export, the commit marker, its receipt copies, the consumption
plan and the run receipt are staged beside the output and renamed into it in
one step."""

from __future__ import annotations

import json
import os
import shutil
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional

from vostrel.control import delivery
from vostrel.control.core import Core, CoreFailure
from vostrel.control.identity import content_id, pipeline_receipt_id, pretty_json, run_receipt_id

COMMIT_MARKER = ".vostrel-commit.json"
RECEIPT_COPY = "pipeline-receipt.json"
RUN_RECEIPT = "run-receipt.json"
# The bundle has a directory of its own: its verification admits nothing but
# the manifest and the split directories beside each other.
BUNDLE_DIR = "bundle"
CONSUMED_SPLIT = "train"


@dataclass
class Consumption:
    consumer: str
    split: str
    run_id: str
    run_dir: Path


@dataclass
class Delivery:
    """What a delivery is made of, whoever built the dataset revision."""
    output: Path  # absolute, below an existing canonical parent
    state: Path  # the dataset state the export reads
    revision_id: str
    pipeline_id: str
    splits: List[str]
    state_receipt: Path
    export_options: List[str] = field(default_factory=list)
    consumptions: List[Consumption] = field(default_factory=list)
    marker_members: dict = field(default_factory=dict)
    run_receipt: Optional[dict] = None  # members before the delivery's identities


def apply_step(core: Core, planned: dict) -> dict:
    """Runs the apply command a plan envelope names as its next action."""
    action = planned["next_actions"][0]
    return core(action["command"], *action["args"])


def deliver(core: Core, d: Delivery, stage_tag: str) -> dict:
    d.output.parent.mkdir(parents=True, exist_ok=True)
    final = Path(os.path.realpath(d.output.parent)) / d.output.name
    delivery.sweep_stages(final)
    stage = delivery.stage_path(final, stage_tag)
    stage.mkdir()
    args = ["export", "--state", d.state, "--output", stage / BUNDLE_DIR]
    for split in d.splits:
        args += ["--split", split]
    exported = core(*args, *d.export_options)["artifact"]
    bundle_id = exported["bundle_id"]

    plan_ids = []
    plans = {}
    for c in d.consumptions:
        name = f"consumption-{c.run_id}.json"
        planned = core("consume-plan", stage / BUNDLE_DIR / "vostrel.bundle.json", "--split", c.split,
                       "--consumer", c.consumer, "--run-id", c.run_id, "--output", c.run_dir, "--plan", stage / name,
                       "--published-manifest", final / BUNDLE_DIR / "vostrel.bundle.json",
                       "--published-run-dir", c.run_dir)
        plan_ids.append(planned["artifact"]["consumption_plan_id"])
        plans[name] = planned["artifact"]["consumption_plan_id"]

    marker = {
        "namespace": "vostrel",
        "kind": "pipeline_receipt",
        "pipeline_receipt_schema_version": 1,
        "status": "committed",
        "pipeline_id": d.pipeline_id,
        "final_revision": d.revision_id,
        "bundle_id": bundle_id,
        "consumption_plan_ids": plan_ids,
        "delivery": str(final),
        **d.marker_members,
    }
    marker["pipeline_receipt_id"] = pipeline_receipt_id(marker)
    marker_bytes = pretty_json(marker)
    (stage / COMMIT_MARKER).write_bytes(marker_bytes)
    (stage / RECEIPT_COPY).write_bytes(marker_bytes)

    receipt = None
    if d.run_receipt is not None:
        receipt = {
            "namespace": "vostrel",
            "kind": "run_receipt",
            "run_receipt_schema_version": 1,
            "status": "committed",
            **d.run_receipt,
            "pipeline_id": d.pipeline_id,
            "pipeline_receipt_id": marker["pipeline_receipt_id"],
            "revision_id": d.revision_id,
            "bundle_id": bundle_id,
            "consumption_plan_ids": plan_ids,
        }
        receipt["run_receipt_id"] = run_receipt_id(receipt)
        (stage / RUN_RECEIPT).write_bytes(pretty_json(receipt))

    # The state receipt first: a delivery counts as committed only with it,
    # and it names this delivery alone, so the previous one stays valid.
    delivery.write_file_atomically(d.state_receipt, marker_bytes)
    delivery.publish_directory(stage, final)
    return {"delivery": str(final), "manifest": str(final / BUNDLE_DIR / "vostrel.bundle.json"),
            "bundle_id": bundle_id, "revision_id": d.revision_id,
            "pipeline_id": d.pipeline_id, "pipeline_receipt_id": marker["pipeline_receipt_id"],
            "consumption_plans": {str(final / k): v for k, v in plans.items()}, "run_receipt": receipt}


# ------------------------------------------------------------------ run plans

_AGGREGATES = {"count": "COUNT", "sum": "SUM", "avg": "AVG", "min": "MIN", "max": "MAX"}


def quote_identifier(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def transform_sql(transform: dict, id_field: str) -> str:
    if "sql" in transform:
        return transform["sql"]
    by = quote_identifier(transform["by"])
    columns = [by] + [f"{_AGGREGATES[a['function']]}({quote_identifier(a['field'])}) AS {quote_identifier(a['alias'])}"
                      for a in transform["aggregations"]]
    order = transform.get("order_by") or id_field
    return (f"SELECT {', '.join(columns)} FROM source GROUP BY {by} ORDER BY {quote_identifier(order)}")


def split_arguments(splits: dict) -> List[str]:
    return [f"{name}={splits[name]}" for name in ("train", "val", "test") if splits.get(name)]


def execute_plan(core: Core, root: Path, plan: dict) -> dict:
    """Executes one admitted plan (its value form, as the run envelope holds it)."""
    ast, binding = plan["canonical_ast"], plan["binding"]
    intent, attempt = plan["intent_id"], plan["attempt_id"]
    area = root / ".vostrel" / "runs" / intent / "workspace"
    work = area / "attempts" / attempt
    # A killed execution of this attempt starts again from nothing.
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)

    source = ast["source"]
    prepare = ast["prepare"]
    recipe = {"namespace": "vostrel", "kind": "prepare", "schema_version": 1,
              "source": {"format": source["format"]}, "output": {"format": "jsonl"},
              "id_field": source["source_id_field"]["field"], "steps": prepare["steps"]}
    if prepare.get("generated_source_id") is not None:
        recipe["generated_source_id"] = prepare["generated_source_id"]
    (work / "prepare-recipe.json").write_bytes(pretty_json(recipe))
    prepared = work / "prepared.jsonl"
    apply_step(core, core("prepare-plan", root / source["path"], "--recipe", work / "prepare-recipe.json",
                          "--output", prepared, "--plan", work / "prepare-plan.json"))

    id_field = ast["export"]["id_field"]
    dataset = work / "dataset.jsonl"
    transformed = apply_step(core, core("transform-plan", "--input", f"source={prepared}",
                                        "--sql", transform_sql(ast["transform"], id_field), "--id-field", id_field,
                                        "--output", dataset, "--plan", work / "transform-plan.json"))
    init_args = ["init", dataset, "--id-field", id_field, "--state", work / "state"]
    receipt_path = transformed.get("artifact", {}).get("receipt")
    if receipt_path:
        init_args += ["--source-receipt", receipt_path]
    revision_id = core(*init_args)["artifact"]["head_revision_id"]

    consumptions = []
    bound = binding.get("consumption")
    if bound:
        consumptions.append(Consumption(bound["consumer"], CONSUMED_SPLIT, bound["run_id"],
                                        root / bound["run_dir"]))
    pipeline_id = content_id("pipe", "vostrel-pipeline-v1",
                             {"schema_version": 1, "plan_id": plan["plan_id"], "attempt_id": attempt})
    run = {"intent_id": intent, "plan_id": plan["plan_id"], "attempt_id": attempt}
    d = Delivery(
        output=root / binding["output"], state=work / "state", revision_id=revision_id, pipeline_id=pipeline_id,
        splits=split_arguments(ast["export"]["splits"]),
        state_receipt=area / "state" / "pipelines" / pipeline_id / "receipt.json",
        consumptions=consumptions,
        marker_members={"run": run, "source_content_id": binding["source_content_id"]},
        run_receipt={**run, "source_content_id": binding["source_content_id"], "output": binding["output"]},
    )
    result = deliver(core, d, attempt)
    attempts = root / ".vostrel" / "runs" / intent / "attempts"
    delivery.write_file_atomically(attempts / attempt / RUN_RECEIPT, pretty_json(result["run_receipt"]))
    # What killed executions of other attempts left behind.
    for other in (area / "attempts").iterdir():
        if other.name != attempt and not (attempts / other.name / RUN_RECEIPT).exists():
            shutil.rmtree(other, ignore_errors=True)
    return result


def run_command(exe: Path, args: List[str], env: dict) -> int:
    """`vostrel run`: plan (or resume) in the core, then execute what may run."""
    from vostrel._entry import bind_run_arguments

    core = Core(exe, env)
    planned = core.raw(["run", *bind_run_arguments(args, env)])
    if planned.returncode != 0 or not _may_execute(planned.stdout):
        sys.stdout.buffer.write(planned.stdout)
        sys.stderr.buffer.write(planned.stderr)
        return planned.returncode
    envelope = json.loads(planned.stdout)
    try:
        result = execute_plan(core, Path(os.path.realpath(os.getcwd())), envelope["artifact"])
    except CoreFailure as failure:
        sys.stderr.buffer.write(failure.line())
        return failure.status
    except OSError as exc:
        sys.stderr.buffer.write(CoreFailure.of(
            "RUN_EXECUTION_FAILED", f"cannot deliver the run: {exc}",
            "fix the cause and run the task again; the previous delivery is unchanged").line())
        return 2
    artifact = envelope["artifact"]
    artifact["execution_status"] = "committed"
    artifact["execution"] = result
    sys.stdout.buffer.write(json.dumps(envelope, ensure_ascii=False, sort_keys=True,
                                       separators=(",", ":")).encode() + b"\n")
    return 0


def _may_execute(stdout: bytes) -> bool:
    try:
        envelope = json.loads(stdout)
    except ValueError:
        return False
    return isinstance(envelope, dict) and envelope.get("decision") == "ready" and "artifact" in envelope
