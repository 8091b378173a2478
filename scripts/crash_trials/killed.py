"""Pipeline updates of a dataset large enough (about 8 MB) that the copy of
the candidate into its swap slot is a window a kill lands in, and `vostrel
run --yes` over an earlier delivery, killed with SIGKILL or sent SIGQUIT
(Ctrl-\\), both to the whole process group, at random moments: most updates
while the candidate is being copied, half the runs while the run's plan is
being written. Each trial is judged by a rerun: the dataset holds HEAD's
bytes or the candidate, whole, never a part of a file; the output is absent,
the previous delivery or a whole new one; the rerun delivers, converges on
the configuration's output, and leaves nothing beside the dataset, the state
and the output, no temporary in the state or under the run's state, and only
its own attempt in the intent's working area. SIGQUIT is a stop request: the
command ends with one INTERRUPTED document and 128+3, or finishes first."""

import collections
import functools
import os
import re
import resource
import shutil
import signal
import subprocess
import time

from .common import (
    EXE,
    TASK,
    TRIALS,
    CasePipeline,
    beside,
    counted_kill,
    envelope,
    many_rows,
    materialized,
    new_counts,
    published,
    rerun_delivers,
    stderr_once_ended,
    stop_verdict,
    stopped,
    working_area_faults,
    workspace_state,
)


# Rows of the updated dataset: about 8 MB, which takes 10 to 30 milliseconds
# to copy into the slot.
ROWS = 150000
# The names the system gives its temporaries, work directories, stages and
# slots; none may outlive the rerun.
TEMPORARY = re.compile(r"\.vostrel-(tmp|swap|work|stage)-|\.\d+\.\d+\.(prepare\.)?tmp$")


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def temporaries(root):
    """The temporary names below root, by relative path."""
    found = []
    for folder, dirs, names in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, n), root) for n in dirs + names if TEMPORARY.search(n)]
    return sorted(found)


def contents(data, wholes):
    """What a file holds, in words: absent, one of the whole files named in
    wholes, or a part of one."""
    if data is None:
        return "absent"
    for name, whole in wholes.items():
        if data == whole:
            return name
    if not data:
        return "empty"
    for name, whole in wholes.items():
        if whole.startswith(data):
            return f"a part of {name}: its first {len(data)} of {len(whole)} bytes"
    return f"{len(data)} bytes of something else"


def in_words(wholes, after, data):
    return f"is {contents(data, wholes)}{after}"


def watch_for(folder, prefix, seconds, proc, known=None):
    """Polls until a name of prefix appears in folder (or, given the names
    known in it, in a new directory in it); its path, None when the command
    ended or none appeared within seconds."""
    deadline = time.monotonic() + seconds
    while proc.poll() is None and time.monotonic() < deadline:
        places = [folder / n for n in os.listdir(folder) if n not in known] if known is not None else [folder]
        for place in places:
            try:
                hit = next((n for n in os.listdir(place) if n.startswith(prefix)), None)
            except OSError:
                continue
            if hit:
                return place / hit
        time.sleep(0.0002)
    return None


def copy_window(pipe, which):
    """Runs an undisturbed update and measures how long the copy of its
    candidate took: from the first sight of a new name beside the dataset
    (the slot, or a name it is filled under) to a file of the candidate's
    size there, in seconds."""
    folder, side, full = pipe.dataset.parent, f".{pipe.dataset.name}.", len(pipe.outputs[which])
    first = copied = None
    proc = pipe.project.start(pipe.commands[which], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while proc.poll() is None and copied is None:
        sizes = []
        for name in os.listdir(folder):
            try:
                sizes += [(folder / name).stat().st_size] if name.startswith(side) else []
            except FileNotFoundError:
                continue
        first = first or (time.monotonic() if sizes else None)
        copied = time.monotonic() if any(size >= full for size in sizes) else None
        time.sleep(0.0002)
    if proc.wait() != 0 or copied is None:
        raise SystemExit("crash-trials: the undisturbed update failed, or its candidate was never seen copied")
    return copied - first


def signalled(project, proc, sig, delay, label, failures):
    """Sends sig to the command's group after delay and waits for it and
    every process of the project to end; the verdict: "finished", "killed"
    or, for SIGQUIT, what the stop left (None when it is wrong)."""
    time.sleep(delay)
    stopped(proc, sig, True)
    stderr, in_time = stderr_once_ended(proc, label, failures)
    left = project.settled()
    if left:
        failures.append(f"{label}: processes outlived the signal: {left}")
    if not in_time:
        return None
    if sig == signal.SIGKILL:
        return "finished" if proc.returncode == 0 else "killed"
    return stop_verdict(label, proc.returncode, stderr, sig, failures)


def killed_update_trials(project, rng, failures):
    """Updates killed or sent SIGQUIT in the copy of the candidate (two trials
    of three) or anywhere in the update."""
    many_rows(project.work / "data" / "killed.csv", ROWS)
    pipe = CasePipeline(project, "killed", "data/killed.csv", "killed", "killed-updates/bundle")
    dataset, state, out = pipe.dataset, pipe.state, pipe.out
    sealed_copy = project.work.parent / "killed-sealed.jsonl"
    _, which = pipe.next_update(sealed_copy)
    window = copy_window(pipe, which)
    # The slot, and any name the candidate is copied under before it.
    side = f".{dataset.name}."
    counts = collections.Counter()
    for trial in range(max(TRIALS // 2, 8)):
        _, which = pipe.next_update(sealed_copy)
        wholes = {"HEAD's bytes": sealed_copy.read_bytes(), "the candidate": pipe.outputs[which]}
        sig = (signal.SIGKILL, signal.SIGQUIT)[trial % 2]
        at_copy = trial // 2 % 3 != 2
        delay = rng.uniform(0, window) if at_copy else rng.uniform(0.2 * pipe.duration, 1.05 * pipe.duration)
        label = (f"control update killed trial {trial} ({signal.Signals(sig).name} to the group {delay:.3f} s "
                 f"after the {'copy began' if at_copy else 'start'}, copy window {window:.3f} s)")
        before = published(out)
        faults = len(failures)
        proc = project.start(pipe.commands[which], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=no_core_dump)
        if at_copy and watch_for(dataset.parent, side, 120, proc) is None:
            failures.append(f"{label}: the update ended before the copy of its candidate began")
        verdict = signalled(project, proc, sig, delay, label, failures)
        shape = new_counts()
        counted_kill(out, before, verdict == "finished", shape, label, failures, run_receipt=False)
        live = dataset.read_bytes() if dataset.exists() else None
        if live not in wholes.values():
            failures.append(f"{label}: after the signal the dataset is {contents(live, wholes)}")
        copies = {n: (dataset.parent / n).read_bytes() for n in beside(dataset) if (dataset.parent / n).is_file()}
        partial = [f"{n} ({contents(data, wholes)})" for n, data in copies.items() if data not in wholes.values()]
        kind = f"{signal.Signals(sig).name} {'in the copy' if at_copy else 'anywhere'}: {verdict or 'wrong'}"
        counts[kind + (", a part of a file left" if partial else "")] += 1
        remains = f"; the signal left beside it {', '.join(partial)}" if partial else ""
        pipe.rerun(which, label, failures, what=functools.partial(in_words, wholes, remains))
        for root in (state, out.parent):
            if temporaries(root):
                failures.append(f"{label}: temporaries left after the rerun below {root.name}: {temporaries(root)}")
        if len(failures) > faults:
            tidy(pipe, side, sealed_copy)
    sealed_copy.unlink(missing_ok=True)
    return dict(sorted(counts.items()))


def tidy(pipe, side, sealed_copy):
    """After a failed trial, the project as a user would mend it: what the
    update left goes, HEAD's bytes are put back and an update delivers, so
    that the next trial starts clean."""
    for folder in (pipe.dataset.parent, pipe.out.parent):
        for name in os.listdir(folder):
            if TEMPORARY.search(name) or name.startswith(side):
                path = folder / name
                if path.is_dir():
                    shutil.rmtree(path)
                else:
                    path.unlink()
    head, _ = workspace_state(EXE, pipe.state)
    if materialized(pipe.state, head, sealed_copy) != (pipe.dataset.read_bytes() if pipe.dataset.exists() else None):
        pipe.put_back(head)
    _, which = pipe.next_update(sealed_copy)
    if pipe.project.execute(pipe.commands[which]).returncode != 0:
        raise SystemExit("crash-trials: a killed update's project could not be mended for the next trial")


def killed_run_trials(project, rng, failures):
    """`vostrel run --yes` over its earlier delivery, killed or sent SIGQUIT
    just as its plan's temporary appears (half the trials) or anywhere."""
    command = project.run(TASK, "killed-runs/bundle")
    out = project.work / "killed-runs" / "bundle"
    first = project.execute(command)
    started = time.monotonic()
    again = project.execute(command)
    duration = time.monotonic() - started
    if first.returncode != 0 or again.returncode != 0:
        raise SystemExit("crash-trials: the undisturbed run failed")
    intent = project.work / ".vostrel" / "runs" / envelope(first.stdout)["artifact"]["intent_id"]
    counts = collections.Counter()
    for trial in range(max(TRIALS * 4 // 5, 12)):
        sig = (signal.SIGKILL, signal.SIGQUIT)[trial % 2]
        at_plan = trial // 2 % 2 == 0
        delay = 0.0 if at_plan else rng.uniform(0, duration * 1.05)
        label = (f"control run killed trial {trial} ({signal.Signals(sig).name} to the group "
                 f"{'as the plan temporary appeared' if at_plan else f'{delay:.3f} s after the start'})")
        if not out.exists() and project.execute(command).returncode != 0:
            raise SystemExit("crash-trials: the undisturbed run failed")
        before = published(out)
        known = set(os.listdir(intent / "attempts"))
        faults = len(failures)
        proc = project.start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=no_core_dump)
        seen = None
        if at_plan:
            # The run's new attempt holds the plan.
            seen = watch_for(intent / "attempts", ".plan.json.", 120, proc, known)
            label += "" if seen else ", though it was not seen"
        verdict = signalled(project, proc, sig, delay, label, failures)
        counted_kill(out, before, verdict == "finished", new_counts(), label, failures)
        kind = f"{signal.Signals(sig).name} {'at the plan' if at_plan and seen else 'anywhere'}: {verdict or 'wrong'}"
        counts[kind] += 1
        artifact = rerun_delivers(project, command, out, label, failures)
        if artifact:
            failures.extend(f"{label}: {fault}" for fault in working_area_faults(project, artifact))
        if temporaries(intent):
            failures.append(f"{label}: temporaries left in the run's state after the rerun: "
                            f"{[f'.vostrel/runs/{intent.name}/{p}' for p in temporaries(intent)]}")
        if len(failures) > faults:
            # Each trial's leftovers are its own.
            for path in temporaries(intent):
                (intent / path).unlink(missing_ok=True)
    return dict(sorted(counts.items()))
