"""Concurrent pairs of `vostrel run` onto one output: a complete delivery
of a run that committed, the other task's run of a two-task pair refused,
and no work of a failed run."""

import json
import os
import shutil
import subprocess
import threading
from pathlib import Path

from .common import beside, delivery_state, envelope, error_code, published, tail


# Concurrent pairs of `vostrel run` onto one output.
PAIRS = 10


def planned_attempts(work):
    """(intent, attempt) of every plan persisted in the project."""
    runs = work / ".vostrel" / "runs"
    found = set()
    for intent in (runs.iterdir() if runs.is_dir() else ()):
        if (intent / "attempts").is_dir():
            found.update((intent.name, a.name) for a in (intent / "attempts").iterdir())
    return found


class Watch(threading.Thread):
    """Looks at an output while runs deliver to it. Each delivery seen is
    checked whole through a handle of its directory, which an exchange does
    not move; a check that fails after the directory was replaced is dropped.
    Once a delivery was seen, the output must never be absent."""

    def __init__(self, out):
        super().__init__(daemon=True)
        self.out = out
        self.seen = {}
        self.faults = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.look()
            self.done.wait(0.03)
        self.look()

    def fault(self, text):
        if text not in self.faults:
            self.faults.append(text)

    def look(self):
        try:
            fd = os.open(self.out, os.O_RDONLY | os.O_DIRECTORY)
        except FileNotFoundError:
            if self.seen:
                self.fault("the output was absent after a delivery")
            return
        try:
            try:
                marker = delivery_state(Path(f"/proc/{os.getpid()}/fd/{fd}"))
                self.seen[json.loads(marker)["run"]["attempt_id"]] = marker
            except (OSError, ValueError, KeyError, TypeError) as exc:
                try:
                    moved = os.stat(self.out).st_ino != os.fstat(fd).st_ino
                except FileNotFoundError:
                    moved = True
                if not moved:
                    self.fault(f"the output was seen as a mixture: {exc}")
        finally:
            os.close(fd)


def pair_trials(project, rng, failures):
    """Two `vostrel run --yes` started together onto one output. Of one task
    both commit, one after the other; of two tasks onto an empty output one
    commits and the other is refused. The output only ever holds a complete
    delivery of a run that committed."""
    tasks = ["from data/rows.csv source-id-field id prepare trim name export id-field id",
             "from data/rows.csv source-id-field id prepare trim name, case name upper export id-field id"]
    work = project.work
    out = work / "out" / "pair"
    both = refused = 0
    same_intent = None
    for trial in range(PAIRS):
        two = trial % 2 == 1
        label = f"concurrent pair {trial} ({'two tasks' if two else 'one task'})"
        pair = rng.sample(tasks, 2) if two else tasks[:1] * 2
        held = published(out)
        previous = held and json.loads(held[1])["run"]
        # One task's pair may start over its own earlier delivery.
        if out.exists() and (two or rng.random() < 0.5 or previous["intent_id"] != same_intent):
            shutil.rmtree(out)
            previous = None
        previous = previous and previous["attempt_id"]
        planned = planned_attempts(work)
        watch = Watch(out)
        watch.start()
        procs = [project.start(project.run(task, "out/pair"), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for task in pair]
        results = []
        for proc in procs:
            try:
                stdout, stderr = proc.communicate(timeout=180)
            except subprocess.TimeoutExpired:
                proc.kill()
                stdout, stderr = proc.communicate()
                stderr += b"\ntimed out"
            results.append((proc.returncode, stdout, stderr))
        watch.done.set()
        watch.join()

        committed = {}
        rejected = 0
        for status, stdout, stderr in results:
            artifact = (envelope(stdout) or {}).get("artifact") or {}
            if status == 0 and artifact.get("execution_status") == "committed":
                committed[artifact["attempt_id"]] = artifact
            elif two and status == 2 and error_code(stderr) == "RUN_AUTHORIZATION_REJECTED":
                rejected += 1
            else:
                failures.append(f"{label}: a run ended with exit {status}: {tail(stderr) or tail(stdout)}")
        if two:
            if len(committed) != 1:
                failures.append(f"{label}: {len(committed)} runs committed to one empty output")
            elif rejected == 1:
                refused += 1
        elif committed:
            same_intent = next(iter(committed.values()))["intent_id"]
            if len(committed) == 2:
                both += 1

        try:
            marker = delivery_state(out)
        except (OSError, ValueError, KeyError) as exc:
            failures.append(f"{label}: the output is a mixture: {exc}")
            marker = None
        if marker is None:
            failures.append(f"{label}: no complete delivery in the output")
        else:
            doc = json.loads(marker)
            attempt = doc["run"]["attempt_id"]
            if attempt not in committed:
                failures.append(f"{label}: the output holds the delivery of {attempt}, no run that committed")
            elif doc["pipeline_receipt_id"] != committed[attempt]["execution"]["pipeline_receipt_id"]:
                failures.append(f"{label}: the output's marker is not the one its run reported")
            area = work / ".vostrel" / "runs" / doc["run"]["intent_id"] / "workspace"
            kept = sorted(os.listdir(area / "attempts"))
            if kept != [attempt]:
                failures.append(f"{label}: attempts other than the delivered one are kept {kept}")
        for attempt, artifact in committed.items():
            seen = watch.seen.get(attempt)
            execution = artifact["execution"]
            if seen is None:
                failures.append(f"{label}: the delivery of committed {attempt} was never seen complete")
            elif json.loads(seen)["pipeline_receipt_id"] != execution["pipeline_receipt_id"]:
                failures.append(f"{label}: the delivery seen for {attempt} is not the one it reported")
            receipt = work / ".vostrel" / "runs" / artifact["intent_id"] / "attempts" / attempt / "run-receipt.json"
            if not receipt.exists() or json.loads(receipt.read_bytes()) != execution["run_receipt"]:
                failures.append(f"{label}: the run receipt of {attempt} is not the one it reported")
        foreign = set(watch.seen) - set(committed) - {previous}
        if foreign:
            failures.append(f"{label}: the output held deliveries of runs that did not commit {sorted(foreign)}")
        failures.extend(f"{label}: {fault}" for fault in watch.faults)
        for intent, attempt in sorted(planned_attempts(work) - planned):
            if attempt not in committed and (work / ".vostrel" / "runs" / intent / "workspace" / "attempts" /
                                             attempt).exists():
                failures.append(f"{label}: the work of the failed {attempt} is left")
        if beside(out):
            failures.append(f"{label}: leftovers beside the output {beside(out)}")
        left = project.settled()
        if left:
            failures.append(f"{label}: processes outlived the runs: {left}")
    return both, refused
