"""`python -m vostrel.pipeline CONFIG` killed with SIGKILL (at least 20
times), its whole process group or the entry alone: the output is absent,
the previous delivery or a complete new one, the dataset absent or complete,
no process outlives the kill, and a rerun delivers and leaves nothing beside
the output, the dataset and the state."""

import json
import shutil
import time

from .common import (
    EXE,
    TRIALS,
    beside,
    counted_kill,
    delivery_state,
    envelope,
    new_counts,
    published,
    run,
    tail,
    workspace_state,
)


def pipeline_trials(project, rng, failures):
    """`python -m vostrel.pipeline CONFIG` killed anywhere: first runs of a
    create onto nothing, and reruns over an output holding the pipeline's
    delivery, of this configuration or of one exporting with another seed.
    Each rerun must finish the create, deliver and leave nothing beside the
    output, the dataset and the state."""
    example = json.loads(run([EXE, "artifact-schema", "pipeline-config"]).stdout)["artifact"]["example"]
    # The example's inline policy {} is no policy.
    example["validate"] = {}
    configs = []
    for i, seed in enumerate(("vostrel-v1", "crash-trials")):
        path = project.work / f"pipeline-{i}.json"
        path.write_text(json.dumps(dict(example, export=dict(example["export"], seed=seed))))
        configs.append(project.pipeline(path))
    work = project.work
    out = work / example["delivery"]["output"]
    dataset = work / example["target"]["dataset"]
    state = work / example["target"]["state"]

    def wipe():
        for path in (out, state):
            if path.exists():
                shutil.rmtree(path)
        dataset.unlink(missing_ok=True)

    def timed_execute(command):
        started = time.monotonic()
        if project.execute(command).returncode != 0:
            raise SystemExit("crash-trials: the undisturbed pipeline failed")
        return time.monotonic() - started

    wipe()
    first_duration = timed_execute(configs[0])
    reference = dataset.read_bytes()
    rerun_duration = timed_execute(configs[0])
    tally = {"control pipeline": new_counts(), "control pipeline leader": new_counts()}
    delivered = 0
    for trial in range(max(TRIALS, 20)):
        group = trial // 4 % 2 == 0
        name = "control pipeline" if group else "control pipeline leader"
        first = trial % 2 == 0
        if first:
            wipe()
            which, duration = 0, first_duration
        else:
            which, duration = (delivered if trial % 4 == 1 else 1 - delivered), rerun_duration
        label = f"{name} trial {trial} ({'first run' if first else 'rerun'} of configuration {which})"
        before = published(out)
        finished = project.killed(configs[which], duration, rng, group)
        counted_kill(out, before, finished, tally[name], label, failures, run_receipt=False)
        if dataset.exists() and dataset.read_bytes() != reference:
            failures.append(f"{label}: the dataset is neither absent nor complete")
        elif not first and not dataset.exists():
            failures.append(f"{label}: the dataset of the earlier create is gone")
        left = project.settled()
        if left:
            failures.append(f"{label}: processes outlived the kill: {left}")
        rerun = project.execute(configs[which])
        artifact = (envelope(rerun.stdout) or {}).get("artifact")
        if rerun.returncode != 0 or not artifact:
            failures.append(f"{label}: the rerun failed (exit {rerun.returncode}): {tail(rerun.stderr)}")
            continue
        delivered = which
        try:
            marker = delivery_state(out, run_receipt=False)
            head, _ = workspace_state(EXE, state)
        except (OSError, ValueError, KeyError, SystemExit) as exc:
            failures.append(f"{label}: the rerun left a mixture or a store that does not open: {exc}")
            continue
        doc = json.loads(marker) if marker else {}
        if doc.get("pipeline_receipt_id") != artifact["pipeline_receipt_id"]:
            failures.append(f"{label}: the output does not hold the rerun's delivery")
        if doc.get("final_revision") != head:
            failures.append(f"{label}: the delivery is not of the state's head {head}")
        if dataset.read_bytes() != reference:
            failures.append(f"{label}: the rerun did not converge on the dataset")
        for path in (out, dataset, state):
            if beside(path):
                failures.append(f"{label}: leftovers beside {path.name} after the rerun {beside(path)}")
    return tally
