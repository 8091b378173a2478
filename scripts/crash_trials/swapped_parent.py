"""Runs (at least 10) that deliver while another process moves the output's
parent away and puts a link to another directory holding a stage of the
run's name, or a new directory, in its place: a committed run's delivery is
complete where its marker's path leads and nothing reaches the link's
target; a refused run gives one error document on stderr and publishes
nothing anywhere."""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from .common import TASK, TRIALS, beside, delivery_state, envelope, hidden, kill_group, published, refusal, tail, visible


# Moves the output's parent away after a delay (counted from the moment the
# run's stage appears, with "stage", at the latest from give_up) and puts in
# its place a link to other/, which holds a stage of the run's name, or a new
# directory holding that stage; prints what it made, when, and the stamps of
# other/ and its stage, which change when anything is written into them.
SWAPPER = r"""
import json, os, sys, time
work, pid, variant, delay, start, give_up = sys.argv[1:]
out, other, stage = os.path.join(work, "out"), os.path.join(work, "other"), ".agg.vostrel-stage-" + pid
waited = time.monotonic() + float(give_up)
while start == "stage" and not os.path.exists(os.path.join(out, stage)) and time.monotonic() < waited:
    time.sleep(0.0005)
time.sleep(float(delay))
os.rename(out, os.path.join(work, "out.real"))
made, stamps = variant, {}
try:
    if variant == "link":
        os.makedirs(os.path.join(other, stage))
        stamps = {p: [os.stat(p).st_ino, os.stat(p).st_mtime_ns] for p in (other, os.path.join(other, stage))}
        os.symlink("other", out)
    else:
        os.makedirs(os.path.join(out, stage))
except FileExistsError:
    made = "taken"
print(json.dumps({"made": made, "at": time.monotonic(), "stamps": stamps}))
"""


def stamp(path):
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    return [info.st_ino, info.st_mtime_ns]


def files_below(root):
    """The files below a directory, by relative path; none below None or a non-directory."""
    if root is None or not root.is_dir():
        return []
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


def swapped_parent_trials(project, rng, failures):
    """`vostrel run TASK --yes --output out/agg` while another process moves
    out/ away and puts a link to other/ (or a new directory) in its place.
    A committed run's delivery is complete where its marker's path leads,
    other/ never holds a file; a refused run gives one error document and
    publishes nothing anywhere."""
    command = project.run(TASK, "out/agg")
    work = project.work
    top, real, other = work / "out", work / "out.real", work / "other"
    final = top / "agg"
    if top.exists():
        shutil.rmtree(top)
    top.mkdir()
    started = time.monotonic()
    if project.execute(command).returncode != 0:
        raise SystemExit("crash-trials: the undisturbed run failed")
    duration = time.monotonic() - started
    counts = {"swapped after the run": 0, "committed where the parent was": 0, "committed into the new parent": 0}
    for trial in range(max(TRIALS, 10)):
        variant = "dir" if trial % 3 == 2 else "link"
        if trial % 4 == 1 and final.exists():
            shutil.rmtree(final)
        # Every other swap lands within the export into the stage and the publication.
        start = "stage" if trial % 2 else "start"
        delay = rng.uniform(0, 0.05) if trial % 2 else rng.uniform(0, duration)
        label = f"control run against a swapped parent trial {trial} ({variant} {delay:.3f} s after the {start})"
        before = published(final)
        proc = project.start(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(work), str(proc.pid), variant, f"{delay:.4f}",
                                    start, f"{duration * 2:.3f}"], cwd=work.parent, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            stdout, stderr = proc.communicate(timeout=180)
        except subprocess.TimeoutExpired:
            kill_group(proc)
            stdout, stderr = proc.communicate()
            stderr += b"\ntimed out"
        ended = time.monotonic()
        swapped, swap_err = swapper.communicate(timeout=60)
        left = project.settled()
        if left:
            failures.append(f"{label}: processes outlived the run: {left}")
        if swapper.returncode != 0 or not real.is_dir():
            raise SystemExit(f"crash-trials: {label}: the swap failed: {tail(swap_err)}")
        swap = json.loads(swapped)
        artifact = (envelope(stdout) or {}).get("artifact") or {}
        link = top.is_symlink()
        fresh = top if top.is_dir() and not link else None
        stage = f".agg.vostrel-stage-{proc.pid}"

        committed = proc.returncode == 0 and artifact.get("execution_status") == "committed"
        doc = None if committed else refusal(stderr)
        outcome = "committed" if committed else doc["error"]["message"][:300] if doc else tail(stderr)
        if files_below(other):
            failures.append(f"{label}: other/ holds files {files_below(other)} ({outcome})")
        touched = [Path(p).name for p, was in swap["stamps"].items() if stamp(p) != was]
        if touched:
            failures.append(f"{label}: something was written through the link into {touched} ({outcome})")
        if beside(real / "agg") or visible(real) not in ([], ["agg"]):
            failures.append(f"{label}: leftovers in the moved parent {beside(real / 'agg') + visible(real)}")
        strays = [n for n in hidden(fresh) if n != stage] if fresh else []
        if strays:
            failures.append(f"{label}: leftovers in the new parent {strays}")
        into = None
        if committed:
            attempt = artifact["attempt_id"]
            holders = []
            for parent in (real, fresh):
                marker = parent and published(parent / "agg")
                if marker and json.loads(marker[1]).get("run", {}).get("attempt_id") == attempt:
                    holders.append(parent)
            if len(holders) != 1:
                failures.append(f"{label}: the committed run's delivery is in {len(holders)} places")
            into = holders[0] if len(holders) == 1 else None
            if into is fresh and published(real / "agg") != before:
                failures.append(f"{label}: the earlier delivery in the moved parent changed")
            if into is real and files_below(fresh):
                failures.append(f"{label}: the new parent holds files {files_below(fresh)}")
            if swap["at"] > ended:
                counts["swapped after the run"] += 1
            else:
                counts["committed into the new parent" if fresh and into is fresh else "committed where the parent was"] += 1
        else:
            if doc is None or proc.returncode == 0 or stdout.strip():
                failures.append(f"{label}: the run ended with exit {proc.returncode} without one error document: "
                                f"{tail(stderr) or tail(stdout)}")
            else:
                key = f"refused {doc['error']['code']}"
                counts[key] = counts.get(key, 0) + 1
            if swap["at"] > ended:
                failures.append(f"{label}: the run was refused before anything was moved")
            try:
                if published(real / "agg") != before or (before and delivery_state(real / "agg") != before[1]):
                    failures.append(f"{label}: the refused run changed the earlier delivery")
            except (OSError, ValueError, KeyError) as exc:
                failures.append(f"{label}: the earlier delivery is no longer complete: {exc}")
            if files_below(fresh):
                failures.append(f"{label}: the refused run published into the new parent {files_below(fresh)} "
                                f"({outcome})")

        # Back as before the swap, unless the delivery went into the new parent.
        if other.exists():
            shutil.rmtree(other)
        if fresh and into is fresh:
            shutil.rmtree(real)
        else:
            if link:
                top.unlink()
            elif fresh:
                shutil.rmtree(fresh)
            real.rename(top)
        if into is not None:
            try:
                marker = delivery_state(final)
                doc = json.loads(marker)
            except (OSError, ValueError, KeyError, TypeError) as exc:
                failures.append(f"{label}: the delivery is not complete where its path leads: {exc}")
                continue
            execution = artifact["execution"]
            if doc.get("delivery") != str(final) or execution.get("delivery") != str(final):
                failures.append(f"{label}: the delivery names the path {doc.get('delivery')}")
            if doc.get("pipeline_receipt_id") != execution.get("pipeline_receipt_id"):
                failures.append(f"{label}: the delivery's marker is not the one the run reported")
            receipt = work / ".vostrel" / "runs" / artifact["intent_id"] / "attempts" / attempt / "run-receipt.json"
            if not receipt.exists() or json.loads(receipt.read_bytes()) != execution.get("run_receipt"):
                failures.append(f"{label}: the run receipt is not the one the run reported")
    return counts
