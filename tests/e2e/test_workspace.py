import json
import os
import subprocess
import sys

import pytest


def ok_doc(out):
    assert out.returncode == 0, out.stderr
    assert out.stderr == b""
    return json.loads(out.stdout)


def err(out, status=2):
    assert out.returncode == status, (out.stdout, out.stderr)
    assert out.stdout == b""
    return json.loads(out.stderr)["error"]


def noise(path, seed):
    import numpy as np
    from PIL import Image
    rng = np.random.default_rng(seed)
    Image.fromarray((rng.random((16, 16, 3)) * 255).astype("uint8")).save(path)


@pytest.fixture
def dataset(tmp_path):
    # Fixed seeds, apart from the ones the tests write later: no two images alike in any run.
    root = tmp_path / "ds"
    for offset, label in ((1000, "cat"), (2000, "dog")):
        (root / "train" / label).mkdir(parents=True)
        for i in range(10):
            noise(root / "train" / label / f"{i}.png", offset + i)
    return root


@pytest.fixture
def workspace(run_core, dataset, tmp_path):
    state = tmp_path / "state"
    ok_doc(run_core("init", dataset, "--state", state))
    return dataset, state


def head(state):
    return json.loads((state / "refs.json").read_text())["head"]


def store_snapshot(state):
    objects = state / "objects"
    return sorted(str(p.relative_to(objects)) for p in objects.rglob("*") if p.is_file()), head(state)


def test_imagefolder_life_cycle(run_core, dataset, tmp_path):
    state = tmp_path / "state"
    init = ok_doc(run_core("init", dataset, "--state", state))
    art = init["artifact"]
    assert init["kind"] == "workspace_initialized" and init["decision"] == "ready"
    assert set(art) == {"adapter", "baseline_inventory_id", "dataset_coverage", "dataset_id", "dataset_root",
                        "head_revision_id", "state_dir", "workspace_schema_version"}
    assert art["state_dir"] == str(state.resolve()) and art["workspace_schema_version"] == 2
    assert init["next_actions"] == [{"args": ["--state", art["state_dir"]], "command": "check"}]
    assert (state / ".gitignore").read_bytes() == b"*\n"
    assert list(json.loads((state / "workspace.json").read_text())) == [
        "namespace", "adapter", "dataset_id", "dataset_root", "refs", "schema_version"]

    status = ok_doc(run_core("status", "--state", state))
    assert status["decision"] == "clean" and status["next_actions"] == []
    assert status["artifact"]["current_inventory_id"] == status["artifact"]["head_inventory_id"]
    assert len(status["artifact"]) == 11

    # A new distinct sample: a passing review with one finding.
    noise(dataset / "train/cat/new.png", 4242)
    status = ok_doc(run_core("status", "--state", state))
    assert (status["decision"], status["artifact"]["changed_files"]) == ("review", 1)
    assert status["next_actions"] == [{"args": ["--state", str(state)], "command": "check"}]

    check = ok_doc(run_core("check", "--state", state))
    art = check["artifact"]
    assert set(art) == {"dataset_coverage", "decision", "findings", "report_content_id", "report_path", "status"}
    assert (art["status"], art["decision"], check["decision"]) == ("pass", "seal", "seal")
    assert art["findings"] > 0
    assert check["next_actions"] == [
        {"args": [art["report_path"], "--offset", "0", "--limit", "50"], "command": "findings"},
        {"args": ["--state", str(state), "--accept-report", art["report_content_id"]], "command": "seal"}]

    before = store_snapshot(state)
    e = err(run_core("seal", "--state", state))
    assert e["message"] == "a passing review with findings requires --accept-report " + art["report_content_id"]
    e = err(run_core("seal", "--state", state, "--accept-report", "review_" + "0" * 64))
    assert e["message"] == "accepted report does not match the latest workspace review"
    assert store_snapshot(state) == before

    root = head(state)
    seal = ok_doc(run_core("seal", "--state", state, "--accept-report", art["report_content_id"], "--message", "m"))
    sealed = seal["artifact"]
    assert (seal["kind"], seal["decision"]) == ("dataset_sealed", "revision_created")
    assert set(sealed) == {"accepted_report_id", "baseline_inventory_id", "dataset_coverage", "dataset_id",
                           "dataset_root", "parent_revision_id", "revision_id", "state_dir"}
    assert sealed["accepted_report_id"] == art["report_content_id"] and sealed["parent_revision_id"] == root
    assert head(state) == sealed["revision_id"]
    # The accepted bytes live on in the store, whatever the next check writes.
    stored = state / "objects/reviews" / (art["report_content_id"] + ".json")
    assert stored.read_bytes() == (state / "latest.review.json").read_bytes()
    assert ok_doc(run_core("status", "--state", state))["decision"] == "clean"

    log = ok_doc(run_core("log", "--state", state, "--limit", "1"))
    assert (log["kind"], log["decision"], log["next_actions"]) == ("revision_page", "inspect", [])
    page = log["artifact"]
    assert (page["returned"], page["has_more"]) == (1, True)
    assert page["revisions"][0]["revision_id"] == sealed["revision_id"]
    page = ok_doc(run_core("log", "--state", state, "--offset", "1"))["artifact"]
    assert ([r["revision_id"] for r in page["revisions"]], page["has_more"]) == ([root], False)
    page = ok_doc(run_core("log", "--state", state, "--offset", "5"))["artifact"]
    assert (page["returned"], page["has_more"]) == (0, False)


def test_seal_without_findings_accepts_no_report(run_core, workspace):
    dataset, state = workspace
    check = ok_doc(run_core("check", "--state", state, "--threads", "8", "--phash-threshold", "64"))
    assert (check["artifact"]["findings"], check["next_actions"]) == (0, [{"args": ["--state", str(state)],
                                                                           "command": "seal"}])
    seal = ok_doc(run_core("seal", "--state", state))
    assert seal["artifact"]["accepted_report_id"] is None
    assert seal["next_actions"] == [{"args": ["--state", str(state.resolve())], "command": "check"}]


@pytest.mark.parametrize("edit,message", [
    ("tamper", "latest workspace review does not match the review of HEAD and the live dataset"),
    ("image", "workspace candidate changed after the latest review"),
    ("status", "latest workspace review must pass before it can be sealed"),
])
def test_seal_refusals_leave_head_and_store(run_core, workspace, edit, message):
    dataset, state = workspace
    noise(dataset / "train/cat/new.png", 4242)
    ok_doc(run_core("check", "--state", state))
    review = state / "latest.review.json"
    doc = json.loads(review.read_text())
    if edit == "tamper":
        # Dropping the findings would let the seal through without --accept-report.
        doc["findings"] = []
        review.write_text(json.dumps(doc, indent=2))
    elif edit == "status":
        doc["policy"]["status"] = "warn"
        review.write_text(json.dumps(doc, indent=2))
    else:
        noise(dataset / "train/dog/0.png", 777)
    before = store_snapshot(state)
    e = err(run_core("seal", "--state", state, "--accept-report",
                     "review_" + __import__("blake3").blake3(b"vostrel-review-v1\0" + review.read_bytes()).hexdigest()))
    assert e["message"] == message
    assert store_snapshot(state) == before


def test_seal_accepts_a_touched_dataset(run_core, workspace):
    dataset, state = workspace
    ok_doc(run_core("check", "--state", state))
    os.utime(dataset / "train/cat/0.png", ns=(10**18, 10**18))
    ok_doc(run_core("seal", "--state", state))


def test_rename_counts_two_paths(run_core, workspace):
    dataset, state = workspace
    (dataset / "train/cat/0.png").rename(dataset / "train/cat/renamed.png")
    assert ok_doc(run_core("status", "--state", state))["artifact"]["changed_files"] == 2


@pytest.mark.parametrize("args,code,message", [
    (["--threads", "0"], "INVALID_ARGUMENT", "threads must be between 1 and 8"),
    (["--threads", "9"], "INVALID_ARGUMENT", "threads must be between 1 and 8"),
    (["--policy", "p.json"], "INVALID_ARGUMENT", "--policy and --source-receipt are only valid for JSONL workspaces"),
])
def test_init_argument_refusals(run_core, dataset, tmp_path, args, code, message):
    e = err(run_core("init", dataset, "--state", tmp_path / "state", *args))
    assert (e["code"], e["message"]) == (code, message)
    assert not (tmp_path / "state").exists()


def test_init_refusals_and_repeat(run_core, dataset, tmp_path):
    (tmp_path / "data.jsonl").write_text('{"id": 1}\n')
    e = err(run_core("init", tmp_path / "data.jsonl", "--state", tmp_path / "s"))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "JSONL workspace initialization requires --id-field")
    e = err(run_core("init", dataset, "--state", dataset / "inner"))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "workspace state must stay outside the dataset root")
    assert not (dataset / "inner").exists()
    # A link whose ".." would lead a lexical resolver out of the dataset.
    (tmp_path / "link").symlink_to(dataset / "train")
    e = err(run_core("init", dataset, "--state", tmp_path / "link/../s"))
    assert e["message"] == "workspace state must stay outside the dataset root"
    assert not (dataset / "s").exists()

    state = tmp_path / "state"
    first = ok_doc(run_core("init", dataset, "--state", state))["artifact"]
    e = err(run_core("init", dataset, "--state", state))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "workspace is already initialized")
    # An interrupted run (no descriptor yet) is picked up without a second root.
    (state / "workspace.json").unlink()
    assert ok_doc(run_core("init", dataset, "--state", state))["artifact"] == first
    (state / "workspace.json").unlink()
    noise(dataset / "train/dog/0.png", 99)
    e = err(run_core("init", dataset, "--state", state))
    assert e["message"] == "incomplete workspace initialization does not match the current dataset"


def test_review_plan_follows_the_latest_review(run_core, workspace):
    dataset, state = workspace
    e = err(run_core("review-plan", "--state", state))
    assert e["message"].startswith("cannot inspect workspace review")
    (dataset / "train/dog/extra.png").write_bytes((dataset / "train/cat/0.png").read_bytes())
    assert ok_doc(run_core("check", "--state", state))["decision"] == "inspect"
    plan = ok_doc(run_core("review-plan", "--state", state))
    report = str(state.resolve()) + "/latest.review.json"
    assert set(plan["artifact"]) == {"actions", "content_id", "decision", "output", "report_content_id",
                                     "schema_version"}
    assert plan["decision"] == plan["artifact"]["decision"] == "inspect"
    assert plan["next_actions"] == [{"args": [report, "<finding_id>"], "command": "finding"},
                                    {"args": ["--state", str(state)], "command": "check"}]
    assert (state / "latest.plan.json").is_file()


def test_head_commit(run_core, workspace):
    dataset, state = workspace
    root = head(state)
    noise(dataset / "train/cat/new.png", 4242)
    check = ok_doc(run_core("check", "--state", state))["artifact"]
    child = ok_doc(run_core("seal", "--state", state, "--accept-report", check["report_content_id"]))
    child = child["artifact"]["revision_id"]

    e = err(run_core("seal", "--state", state, "--commit-revision", child, "--expected-head", root))
    assert (e["code"], e["message"]) == ("STALE_INPUT", f"workspace HEAD changed; expected {root}, found {child}")
    e = err(run_core("seal", "--state", state, "--commit-revision", root, "--expected-head", child))
    assert (e["code"], e["message"]) == (
        "INVALID_ARGUMENT", "new pipeline revision is not a direct child of the expected workspace HEAD")

    # Rewind HEAD as if the child had been sealed elsewhere.
    refs = state / "refs.json"
    refs.write_text(json.dumps({"schema_version": 1, "head": root}, indent=2))
    inventory = json.loads((state / "objects/revisions" / f"{child}.json").read_text())["inventory_id"]
    stored = state / "objects/inventories" / f"{inventory}.json"
    saved = stored.read_bytes()
    stored.unlink()
    err(run_core("seal", "--state", state, "--commit-revision", child, "--expected-head", root))
    assert head(state) == root
    stored.write_bytes(saved)

    out = ok_doc(run_core("seal", "--state", state, "--commit-revision", child, "--expected-head", root,
                          "--accept-report", "ignored", "--message", ""))
    assert (out["kind"], out["decision"], out["next_actions"]) == ("workspace_head_committed", "ready", [])
    assert out["artifact"] == {"previous_revision_id": root, "revision_id": child, "state_dir": str(state.resolve())}
    assert head(state) == child


def test_detached_seal_needs_a_changeset(run_core, workspace):
    dataset, state = workspace
    ok_doc(run_core("check", "--state", state))
    before = head(state)
    e = err(run_core("seal", "--state", state, "--detached"))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "detached sealing requires a keyed JSONL workspace")
    assert head(state) == before


@pytest.mark.parametrize("args,message", [
    (["--limit", "0"], "limit must be between 1 and 200"),
    (["--limit", "201"], "limit must be between 1 and 200"),
    (["--limit", "-1"], "limit must be between 1 and 200"),
    (["--offset", "-1"], "offset must be non-negative"),
])
def test_log_ranges(run_core, workspace, args, message):
    e = err(run_core("log", "--state", workspace[1], *args))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", message)


def test_log_refuses_a_damaged_history(run_core, workspace):
    dataset, state = workspace
    assert ok_doc(run_core("log", "--state", state, "--limit", "200"))["artifact"]["returned"] == 1
    for inventory in (state / "objects/inventories").iterdir():
        inventory.unlink()
    err(run_core("log", "--state", state))


HOLDER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX if sys.argv[2] == "ex" else fcntl.LOCK_SH)
print("held", flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("mode,command,busy", [
    ("ex", "status", True), ("ex", "log", True), ("sh", "status", False), ("sh", "log", False),
    ("sh", "check", True), ("sh", "seal", True), ("sh", "review-plan", True),
])
def test_lock_modes_against_another_process(run_core, workspace, mode, command, busy):
    state = workspace[1]
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(state / ".workspace.lock"), mode],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        out = run_core(command, "--state", state)
    finally:
        holder.stdin.close()
        holder.wait()
    if busy:
        e = err(out)
        assert (e["code"], e["retryable"]) == ("WORKSPACE_BUSY", True)
    else:
        assert b"WORKSPACE_BUSY" not in out.stderr
