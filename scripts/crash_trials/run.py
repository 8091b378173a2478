"""`vostrel run TASK --yes` killed with SIGKILL (at least 20 times), its
whole process group or the entry alone: the output is absent, the previous
delivery or a complete new one, no process of the killed command outlives
it by more than a few seconds, and a rerun delivers and leaves nothing
beside the output and only its own attempt in the intent's working area."""

import shutil
import time

from .common import TASK, TRIALS, counted_kill, new_counts, published, rerun_delivers, working_area_faults


def run_trials(project, rng, failures):
    """`vostrel run --yes` killed anywhere in its execution (planning,
    preparation, the transform, init, export or the delivery exchange), every
    other time with its whole process group, else the entry alone, whose
    core commands must die with it."""
    command = project.run(TASK, "out/bundle")
    out = project.work / "out" / "bundle"
    started = time.monotonic()
    if project.execute(command).returncode != 0:
        raise SystemExit("crash-trials: the undisturbed run failed")
    duration = time.monotonic() - started
    tally = {"control run": new_counts(), "control run leader": new_counts()}
    for trial in range(max(TRIALS, 20)):
        group = trial % 2 == 0
        name = "control run" if group else "control run leader"
        label = f"{name} trial {trial}"
        if trial // 2 % 2 == 0 and out.exists():
            shutil.rmtree(out)
        before = published(out)
        finished = project.killed(command, duration, rng, group)
        counted_kill(out, before, finished, tally[name], label, failures)
        left = project.settled()
        if left:
            failures.append(f"{label}: processes outlived the kill: {left}")
        artifact = rerun_delivers(project, command, out, label, failures)
        if artifact:
            failures.extend(f"{label}: {fault}" for fault in working_area_faults(project, artifact))
    return tally
