"""The JSONL seal, export and patch-apply killed with SIGKILL anywhere: the
dataset and the store are the old or the new, never a mixture; an export is
absent or the complete bundle of an undisturbed run; every rerun
converges."""

import json
import shutil
import time

from .common import EXE, TRIALS, hidden, killed_at_random, run, workspace_state


def jsonl_rows(count, edited=None, n=9):
    """Keyed records of about 200 bytes; the record at `edited` gets this `n` (above 5 breaks the policy's range)."""
    return b"".join(json.dumps({"id": f"rec-{i:06d}", "n": n if i == edited else i % 5, "label": ["cat", "dog"][i % 2],
                                "text": "abcdefghij klmnop" * 9}).encode() + b"\n" for i in range(count))


def tree_bytes(root):
    """Every file under root by relative path; None when root is absent."""
    if not root.exists():
        return None
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def timed(command):
    started = time.monotonic()
    out = run(command)
    return time.monotonic() - started, out


class CheckedWorkspace:
    """A JSONL workspace with a policy and one staged, checked edit; `restore`
    puts back a saved copy of its state and the edited bytes."""

    def __init__(self, root, edited):
        root.mkdir(parents=True)
        self.root, self.data, self.state, self.edited = root, root / "data.jsonl", root / "state", edited
        self.report = self.state / "latest.review.json"
        policy = root / "policy.json"
        policy.write_text(json.dumps({"namespace": "vostrel", "schema_version": 1, "adapter": "jsonl",
                                      "mode": "full", "fields": {"n": {"types": ["number"], "maximum": 5}}}))
        self.data.write_bytes(jsonl_rows(20000))
        run([EXE, "init", str(self.data), "--id-field", "id", "--policy", str(policy), "--state", str(self.state)])
        self.old_head, _ = workspace_state(EXE, self.state)
        run([EXE, "changeset-begin", "--state", str(self.state), "--intent", "fix n", "--task-id", "t-1"])
        self.data.write_bytes(edited)
        run([EXE, "changeset-stage", "--state", str(self.state), "--change", "@active"])
        self.check = json.loads(run([EXE, "check", "--state", str(self.state), "--change", "@active",
                                     "--changeset", "@latest"]).stdout)["artifact"]
        self.pair = ["--state", str(self.state), "--change", self.check["change_id"],
                     "--changeset", self.check["changeset_id"]]

    def save(self, name):
        shutil.copytree(self.state, self.root / name)
        return self.root / name

    def restore(self, saved):
        shutil.rmtree(self.state)
        shutil.copytree(saved, self.state)
        self.data.write_bytes(self.edited)


def jsonl_trials(root, rng, failures):
    """JSONL seal, export and patch-apply killed anywhere: the dataset and the
    store are the old or the new, never a mixture; an export is absent or the
    complete bundle of an undisturbed run; every rerun converges."""
    trials = min(TRIALS, 10)
    edited = jsonl_rows(20000, edited=10000, n=4)
    ws = CheckedWorkspace(root / "seal", edited)
    data, state, old_head = ws.data, ws.state, ws.old_head
    checked = ws.save("checked-state")
    accept = ["--accept-report", ws.check["report_content_id"]] if ws.check["findings"] else []
    seal = [EXE, "seal", *ws.pair, "--message", "fix n", *accept]
    tally = {}
    counts = {"absent": 0, "previous": 0, "new": 0, "finished": 0}
    duration, _ = timed(seal)
    for trial in range(trials):
        ws.restore(checked)
        finished = killed_at_random(seal, duration, rng)
        try:
            head, _ = workspace_state(EXE, state)
        except SystemExit as exc:
            failures.append(f"jsonl seal trial {trial}: the store does not open: {exc}")
            continue
        if data.read_bytes() != edited:
            failures.append(f"jsonl seal trial {trial}: the dataset changed")
        if head == old_head:
            counts["previous"] += 1
            run(seal)
        else:
            counts["finished" if finished else "new"] += 1
        head, _ = workspace_state(EXE, state)
        materialized = ws.root / f"seal-{trial}.jsonl"
        run([EXE, "materialize", head, "--state", str(state), "--output", str(materialized)])
        status = json.loads(run([EXE, "status", "--state", str(state)]).stdout)["artifact"]
        if head == old_head or materialized.read_bytes() != edited or not status["clean"]:
            failures.append(f"jsonl seal trial {trial}: the rerun did not converge")
        materialized.unlink()
    tally["jsonl seal"] = counts

    # Export from the sealed workspace of the last seal trial.
    out = ws.root / "bundle"
    export = [EXE, "export", "--state", str(state), "--output", str(out), "--split", "train=8", "--split", "test=2"]
    duration, reference_doc = timed(export)
    reference = tree_bytes(out)
    counts = {"absent": 0, "previous": 0, "new": 0, "finished": 0}
    for trial in range(trials):
        shutil.rmtree(out)
        finished = killed_at_random(export, duration, rng)
        bundle = tree_bytes(out)
        if bundle is None:
            counts["absent"] += 1
        elif bundle == reference:
            counts["finished" if finished else "new"] += 1
        else:
            failures.append(f"jsonl export trial {trial}: the output is neither absent nor complete")
        if bundle is not None:
            shutil.rmtree(out)
        if run(export).stdout != reference_doc.stdout or tree_bytes(out) != reference:
            failures.append(f"jsonl export trial {trial}: the rerun did not converge")
        if [n for n in hidden(ws.root) if n.startswith(".bundle")]:
            failures.append(f"jsonl export trial {trial}: leftovers after the rerun {hidden(ws.root)}")
    tally["jsonl export"] = counts

    # patch-apply of a range finding, on its own checked workspace.
    ws = CheckedWorkspace(root / "patch", jsonl_rows(20000, edited=10000, n=9))
    data, state, pair, report = ws.data, ws.state, ws.pair, ws.report
    finding = next(f["id"] for f in json.loads(run([EXE, "findings", str(report)]).stdout)["findings"]
                   if f["code"] == "JSONL_POLICY_RANGE")
    request = ws.root / "request.json"
    run([EXE, "patch-draft", str(report), finding, *pair, "--after-json", "4", "--output", str(request)])
    patch_id = json.loads(run([EXE, "patch-preview", str(request), str(report), *pair]).stdout)["artifact"]["patch_id"]
    drafted = ws.save("drafted-state")
    edited = ws.edited
    apply = [EXE, "patch-apply", str(request), str(report), *pair, "--accept-patch", patch_id]
    duration, _ = timed(apply)
    patched = data.read_bytes()
    if patched == edited:
        raise SystemExit("crash-trials: the undisturbed patch-apply changed nothing")
    counts = {"absent": 0, "previous": 0, "new": 0, "finished": 0}
    for trial in range(trials):
        ws.restore(drafted)
        finished = killed_at_random(apply, duration, rng)
        state_after = data.read_bytes()
        if state_after == edited:
            counts["previous"] += 1
        elif state_after == patched:
            counts["finished" if finished else "new"] += 1
        else:
            failures.append(f"jsonl patch-apply trial {trial}: the dataset is a mixture")
        applied = json.loads(run(apply).stdout)["artifact"]
        if applied["outcome"] not in ("applied", "already_applied") or data.read_bytes() != patched:
            failures.append(f"jsonl patch-apply trial {trial}: the rerun did not converge")
        undone = json.loads(run([EXE, "patch-undo", applied["undo_id"], "--state", str(state)]).stdout)["artifact"]
        if undone["outcome"] not in ("undone", "already_undone") or data.read_bytes() != edited:
            failures.append(f"jsonl patch-apply trial {trial}: the undo did not restore the dataset")
        run([EXE, "check", *pair])
        if [n for n in hidden(ws.root) if n.startswith(".data.jsonl")]:
            failures.append(f"jsonl patch-apply trial {trial}: leftovers beside the dataset {hidden(ws.root)}")
    tally["jsonl patch-apply"] = counts
    return tally
