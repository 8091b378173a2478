"""`vostrel run --yes` and pipeline updates sent SIGINT or SIGTERM, to the
group or the entry alone, at a random moment: each ends with one error
document and the signal's status (or finishes first), loses no save and no
delivery, and a rerun delivers."""

import collections
import os
import shutil
import signal
import subprocess
import sys
import time

from .common import (
    SAVER,
    TASK,
    TRIALS,
    CasePipeline,
    counted_kill,
    many_rows,
    new_counts,
    published,
    read_back,
    rerun_delivers,
    started_work,
    stderr_once_ended,
    stop_verdict,
    stopped,
)


def stopped_run_trials(project, rng, failures):
    """`vostrel run --yes` sent SIGINT or SIGTERM, to its group or its entry
    alone, at a random moment: it ends with one error document and the
    signal's status (or finishes first), the output is absent, the previous
    delivery or a whole new one, no process outlives it, and a rerun
    delivers."""
    command = project.run(TASK, "stopped-runs/bundle")
    out = project.work / "stopped-runs" / "bundle"
    started = time.monotonic()
    if project.execute(command).returncode != 0:
        raise SystemExit("crash-trials: the undisturbed run failed")
    duration = time.monotonic() - started
    counts = collections.Counter()
    for trial in range(max(TRIALS, 20)):
        sig = (signal.SIGINT, signal.SIGTERM)[trial % 2]
        group = trial // 2 % 2 == 0
        label = f"control run stopped trial {trial} ({signal.Signals(sig).name} to the {'group' if group else 'entry'})"
        if trial // 4 % 2 == 0 and out.exists():
            shutil.rmtree(out)
        before = published(out)
        proc = project.start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        started_work(proc)
        time.sleep(rng.uniform(0.0, duration))
        stopped(proc, sig, group)
        stderr, in_time = stderr_once_ended(proc, label, failures)
        if not in_time:
            continue
        verdict = stop_verdict(label, proc.returncode, stderr, sig, failures)
        if verdict:
            counts[verdict] += 1
        shape = new_counts()
        counted_kill(out, before, verdict == "finished", shape, label, failures)
        if verdict != "finished" and not (shape["absent"] or shape["previous"]):
            failures.append(f"{label}: interrupted, yet a new delivery stands at the output")
        left = project.settled()
        if left:
            failures.append(f"{label}: processes outlived the signal: {left}")
        rerun_delivers(project, command, out, label, failures)
    return dict(sorted(counts.items()))


def stopped_update_trials(project, rng, failures):
    """Pipeline updates of a dataset large enough that its exchange takes a
    while, sent SIGINT or SIGTERM (to the group or the entry) at a random
    moment, half of them just after the swap slot appears, while another
    process saves the dataset in some: the last save is the dataset, else it
    holds HEAD's bytes (the sealed candidate when the seal went through);
    the command ends with one error document (INTERRUPTED, or
    UNSTAGED_CHANGES for a save) or finishes; the output is absent, the
    previous delivery or a whole new one; no process outlives it; once
    HEAD's bytes are back the rerun delivers HEAD."""
    work, scratch = project.work, project.work.parent
    many_rows(work / "data" / "many.csv", 100000)

    pipe = CasePipeline(project, "stopped", "data/many.csv", "stopped", "stopped-updates/bundle")
    commands, outputs, duration = pipe.commands, pipe.outputs, pipe.duration
    dataset, state, out = pipe.dataset, pipe.state, pipe.out
    record, sealed_copy = scratch / "stopped-save", scratch / "stopped-sealed.jsonl"
    slot = f".{dataset.name}.vostrel-swap-"
    counts = collections.Counter()
    for trial in range(max(TRIALS, 20)):
        _, which = pipe.next_update(sealed_copy)
        sig = (signal.SIGINT, signal.SIGTERM)[trial % 2]
        group = trial // 2 % 2 == 0
        at_slot = trial // 4 % 2 == 1
        saves = rng.choice((0, 0, 1, 2))
        delay = rng.uniform(0.0, 0.05) if at_slot else rng.uniform(duration * 0.4, duration * 1.05)
        moments = sorted(rng.uniform(0, duration) for _ in range(saves))
        label = (f"control update stopped trial {trial} ({signal.Signals(sig).name} to the "
                 f"{'group' if group else 'entry'} {delay:.3f} s after the {'slot appeared' if at_slot else 'start'}, "
                 f"saves at {', '.join(f'{m:.3f}' for m in moments) or 'none'} s)")
        record.unlink(missing_ok=True)
        before = published(out)
        proc = project.start(commands[which], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        saver = subprocess.Popen([sys.executable, "-c", SAVER, str(dataset), str(record), str(trial), "start",
                                  str(proc.pid), "0", *(f"{m:.4f}" for m in moments)], cwd=scratch,
                                 stderr=subprocess.PIPE)
        started_work(proc)
        began = time.monotonic()
        if at_slot:
            while proc.poll() is None and time.monotonic() - began < duration * 1.5 and \
                    not any(n.startswith(slot) for n in os.listdir(dataset.parent)):
                time.sleep(0.0005)
        time.sleep(delay)
        stopped(proc, sig, group)
        stderr, _ = stderr_once_ended(proc, label, failures)
        try:
            saver.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            saver.kill()
            saver.communicate()
        verdict = stop_verdict(label, proc.returncode, stderr, sig, failures, refusals=("UNSTAGED_CHANGES",))
        if verdict:
            counts[verdict] += 1
        left = project.settled()
        if left:
            failures.append(f"{label}: processes outlived the signal: {left}")
        shape = new_counts()
        counted_kill(out, before, verdict == "finished", shape, label, failures, run_receipt=False)
        if verdict != "finished" and not (shape["absent"] or shape["previous"]):
            failures.append(f"{label}: not finished, yet a new delivery stands at the output")
        left_behind = read_back(state, dataset, record, sealed_copy, outputs, label, failures)
        if left_behind is None:
            break
        last, live, head_after, sealed, what = left_behind
        if sealed not in outputs:
            failures.append(f"{label}: HEAD holds {what(sealed)}, no transform output")
        if last is not None and live != last:
            failures.append(f"{label}: the last save is lost: the dataset is {what(live)}")
        elif last is None and live != sealed:
            failures.append(f"{label}: nothing was saved, yet the dataset is {what(live)}, not HEAD's bytes")
        if verdict == "UNSTAGED_CHANGES" and last is None:
            failures.append(f"{label}: refused for edits though nothing was saved")
        # The edits go, as the user would put HEAD's bytes back; then the rerun converges.
        if live != sealed:
            pipe.put_back(head_after)
        pipe.rerun(which, label, failures)
    sealed_copy.unlink(missing_ok=True)
    record.unlink(missing_ok=True)
    return dict(sorted(counts.items()))
