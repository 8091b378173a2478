"""Pipeline updates (at least 20) while another process saves the tracked
dataset at random moments as an editor does (a temporary file renamed over
it), every other one killed and run again once the saves are over. The last
save is the dataset at the end (HEAD's bytes when nothing was saved), never
overwritten, sealed or delivered: HEAD and every delivery hold exactly one
of the two transforms' outputs, a refusal is UNSTAGED_CHANGES and seals and
delivers nothing, and nothing is left beside the dataset, the state or the
output."""

import json
import subprocess
import sys

from .common import (
    EXE,
    SAVER,
    TRIALS,
    CasePipeline,
    beside,
    delivery_state,
    described,
    envelope,
    kill_group,
    materialized,
    published,
    read_back,
    refusal,
    tail,
)


def shard_lines(out):
    return sorted(line for part in sorted((out / "bundle").rglob("*.jsonl")) for line in part.read_bytes().splitlines())


def second_writer_trials(project, rng, failures):
    """Updates of a pipeline's dataset while another process saves it at
    random moments as an editor does, every other update killed at random and
    run again once the saves are over. The last save is never lost: the
    dataset ends as that save, or as HEAD's bytes when nothing was saved. HEAD
    and every delivery hold exactly one of the two transforms' outputs, never
    a row typed by hand; an update is refused only for a save, with
    UNSTAGED_CHANGES, and then seals and delivers nothing."""
    scratch = project.work.parent

    pipe = CasePipeline(project, "hand-edits", "data/rows.csv", "edits", "deliveries/hand-edits")
    commands, outputs, duration = pipe.commands, pipe.outputs, pipe.duration
    dataset, state, out = pipe.dataset, pipe.state, pipe.out
    record, sealed_copy = scratch / "last-save", scratch / "sealed.jsonl"

    def delivery_faults(label):
        """What is wrong with the delivery at out: a mixture, a revision that
        is no transform output, rows other than its revision's."""
        try:
            marker = delivery_state(out, run_receipt=False)
            doc = json.loads(marker)
            content = materialized(state, doc["final_revision"], sealed_copy)
            rows = shard_lines(out)
        except (OSError, ValueError, KeyError, SystemExit) as exc:
            return [f"{label}: the delivery is a mixture or names no revision of the state: {exc}"]
        faults = []
        if any(b'"hand-' in row for row in rows):
            faults.append(f"{label}: the delivery holds rows typed by hand")
        if content not in outputs:
            faults.append(f"{label}: the delivery's revision {doc['final_revision']} is no transform output")
        elif rows != sorted(content.splitlines()):
            faults.append(f"{label}: the delivery's rows are not those of its revision")
        return faults

    names = ("committed, nothing saved", "committed, saved meanwhile", "refused: edits not sealed",
             "refused: changed during the update", "killed, rerun delivered", "killed, rerun refused")
    counts = dict.fromkeys(names, 0)
    reported = set()
    for trial in range(max(TRIALS, 20)):
        head, which = pipe.next_update(sealed_copy)
        kill = trial % 2 == 1
        group = trial // 2 % 2 == 0
        saves = rng.choice((0, 1, 1, 2, 4))
        # Past the update's first third, where a save meets the transform, the
        # exchange, the seal or the export; in every other block of four
        # trials counted from the moment the candidate is about to be
        # exchanged in, the first save within the exchange or the seal.
        origin = "slot" if trial // 4 % 2 else "start"
        if origin == "slot":
            moments = sorted([rng.uniform(0, rng.choice((0.005, 0.3)))] +
                             [rng.uniform(0, duration * 0.6) for _ in range(saves - 1)])[:saves]
        else:
            moments = sorted(rng.uniform(duration * 0.3, duration * 1.1) for _ in range(saves))
        kill_at = rng.uniform(duration * 0.3, duration * 1.1) if kill else 180
        label = (f"control update with a second writer trial {trial} (configuration {which}, "
                 f"saves at {', '.join(f'{m:.3f}' for m in moments) or 'none'} s after the {origin}, "
                 f"{f'killed at {kill_at:.2f} s' if kill else 'not killed'}{'' if group or not kill else ', leader'})")
        record.unlink(missing_ok=True)
        before = published(out)
        proc = project.start(commands[which], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        saver = subprocess.Popen([sys.executable, "-c", SAVER, str(dataset), str(record), str(trial), origin,
                                  str(proc.pid), f"{duration * 1.2:.3f}", *(f"{m:.4f}" for m in moments)],
                                 cwd=scratch, stderr=subprocess.PIPE)
        killed = False
        try:
            stdout, stderr = proc.communicate(timeout=kill_at)
        except subprocess.TimeoutExpired:
            killed = kill
            (kill_group if group else subprocess.Popen.kill)(proc)
            stdout, stderr = proc.communicate()
            if not kill:
                failures.append(f"{label}: the update did not end within {kill_at} s")
        try:
            _, saver_err = saver.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            saver.kill()
            _, saver_err = saver.communicate()
        if saver.returncode != 0:
            failures.append(f"{label}: the second writer failed (the dataset was not there to read?): "
                            f"{tail(saver_err)}")
        left = project.settled()
        if left:
            failures.append(f"{label}: processes outlived the update: {left}")
        if killed:
            failures.extend(delivery_faults(f"{label}, after the kill") if out.exists() else [])
            rerun = project.execute(commands[which])
            status, stdout, stderr = rerun.returncode, rerun.stdout, rerun.stderr
        else:
            status = proc.returncode
        left_behind = read_back(state, dataset, record, sealed_copy, outputs, label, failures)
        if left_behind is None:
            break
        last, live, head_after, sealed, what = left_behind

        artifact = (envelope(stdout) or {}).get("artifact") if status == 0 else None
        refused = refusal(stderr) if status != 0 else None
        outcome = ("committed" if artifact else f"exit {status} {refused['error']['code'] if refused else ''}: "
                   f"{refused['error']['message'] if refused else tail(stderr)}")
        if sealed not in outputs:
            failures.append(f"{label}: HEAD {head_after} holds {described(sealed, last, None, outputs)}, "
                            f"no transform output ({outcome})")
        if last is not None and live != last:
            failures.append(f"{label}: the last save is lost: the dataset is {what(live)} ({outcome})")
        elif last is None and live != sealed:
            failures.append(f"{label}: nothing was saved, yet the dataset is {what(live)} ({outcome})")
        if artifact:
            marker = json.loads((out / ".vostrel-commit.json").read_bytes()) if out.exists() else {}
            if artifact.get("revision_id") != head_after or sealed != outputs[which]:
                failures.append(f"{label}: the update committed without sealing its transform's output as HEAD")
            if marker.get("pipeline_receipt_id") != artifact.get("pipeline_receipt_id") or \
                    marker.get("final_revision") != head_after:
                failures.append(f"{label}: the output does not hold the delivery the update reported")
            if killed and last is not None:
                failures.append(f"{label}: the rerun committed over a dataset holding unsealed edits")
            counts["killed, rerun delivered" if killed else
                   "committed, saved meanwhile" if last is not None else "committed, nothing saved"] += 1
        elif refused and refused["error"]["code"] == "UNSTAGED_CHANGES":
            if last is None:
                failures.append(f"{label}: refused with UNSTAGED_CHANGES though nothing was saved: "
                                f"{refused['error']['message']}")
            if not killed and (head_after != head or published(out) != before):
                failures.append(f"{label}: the refused update sealed or delivered")
            during = "changed during the update" in refused["error"]["message"]
            counts["killed, rerun refused" if killed else
                   "refused: changed during the update" if during else "refused: edits not sealed"] += 1
        else:
            failures.append(f"{label}: the {'rerun' if killed else 'update'} ended with exit {status}: "
                            f"{tail(stderr) or tail(stdout)}")
        if out.exists():
            failures.extend(delivery_faults(label))
        for path in (dataset, state, out):
            # Each leftover once: a later update may be what removes it.
            new = [n for n in beside(path) if n not in reported]
            reported.update(new)
            if new:
                held = [f"{n} ({what((path.parent / n).read_bytes())})" if (path.parent / n).is_file() else n
                        for n in new]
                failures.append(f"{label}: leftovers beside {path.name} after the {'rerun' if killed else 'update'} "
                                f"({outcome[:40]}) {held}")

        # The edits go: the dataset is HEAD's bytes again, through a rename as an editor saves.
        if live != sealed:
            pipe.put_back(head_after)
        clean = subprocess.run([EXE, "status", "--state", str(state)], capture_output=True)
        if clean.returncode != 0 or not json.loads(clean.stdout)["artifact"]["clean"]:
            failures.append(f"{label}: the workspace is not clean once HEAD's bytes are back: {tail(clean.stderr)}")
            break
    sealed_copy.unlink(missing_ok=True)
    record.unlink(missing_ok=True)
    return counts
