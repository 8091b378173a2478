import json
import os
import subprocess
import sys
import time

import blake3
import pytest

from test_workspace import HOLDER, err, head, ok_doc

BASELINE = b'{"id":1,"text":"a","n":1}\n{"id":2,"text":"b","n":2}\n{"id":"2","text":"c","n":3}\n'
POLICY = {"namespace": "vostrel", "schema_version": 1, "adapter": "jsonl", "mode": "changed_only",
          "fields": {"n": {"types": ["number"], "maximum": 2}}}


def records_id(data):
    return "records_" + blake3.blake3(b"vostrel-jsonl-recordset-v1\0" + data).hexdigest()


def store_snapshot(state):
    objects = state / "objects"
    return sorted((str(p.relative_to(objects)), p.read_bytes()) for p in objects.rglob("*") if p.is_file()), head(state)


@pytest.fixture
def workspace(run_core, tmp_path):
    data = tmp_path / "data.jsonl"
    data.write_bytes(BASELINE)
    state = tmp_path / "state"
    init = ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    return data, state, init


def test_jsonl_life_cycle_with_a_pinned_policy(run_core, tmp_path):
    data = tmp_path / "data.jsonl"
    data.write_bytes(BASELINE)
    (tmp_path / "policy.json").write_text(json.dumps(POLICY))
    state = tmp_path / "state"
    init = ok_doc(run_core("init", data, "--id-field", "id", "--policy", tmp_path / "policy.json", "--state", state))
    art = init["artifact"]
    assert (init["kind"], init["decision"]) == ("workspace_initialized", "ready")
    assert set(art) == {"adapter", "baseline_state_id", "dataset_coverage", "dataset_id", "dataset_path",
                        "head_revision_id", "quality_policy_id", "state_dir", "workspace_schema_version"}
    assert (art["adapter"], art["dataset_coverage"], art["workspace_schema_version"]) == ("jsonl", "records_all_v1", 4)
    assert art["dataset_path"] == str(data.resolve()) and art["state_dir"] == str(state.resolve())
    assert init["next_actions"] == [{"args": ["--state", art["state_dir"]], "command": "changeset-begin",
                                     "required_options": ["--intent", "--task-id"]}]
    descriptor = json.loads((state / "workspace.json").read_text())
    assert list(descriptor) == ["namespace", "adapter", "dataset_id", "dataset_path", "adapter_config", "refs",
                                "schema_version"]
    assert descriptor["adapter_config"] == {"id_field": "id", "quality_policy_id": art["quality_policy_id"]}
    assert (state / "objects/jsonl-policies" / f"{art['quality_policy_id']}.json").is_file()
    # The stored blob is named by the independently computed identity of the bytes.
    assert (state / "objects/jsonl-blobs" / f"{records_id(BASELINE)}.jsonl").read_bytes() == BASELINE

    status = ok_doc(run_core("status", "--state", state))
    assert (status["kind"], status["decision"], status["next_actions"]) == ("workspace_status", "clean", [])
    assert set(status["artifact"]) == {"adapter", "changed_files", "changed_records", "clean", "current_state_id",
                                       "dataset_coverage", "dataset_id", "dataset_path", "decision",
                                       "head_revision_id", "head_state_id", "state_dir", "validation_findings"}
    assert status["artifact"]["current_state_id"] == art["baseline_state_id"] == status["artifact"]["head_state_id"]
    assert (status["artifact"]["changed_records"], status["artifact"]["validation_findings"]) == (0, 0)

    log = ok_doc(run_core("log", "--state", state))
    assert (log["kind"], log["decision"], log["next_actions"]) == ("revision_page", "inspect", [])
    (root,) = log["artifact"]["revisions"]
    assert root["revision_id"] == art["head_revision_id"] and root["dataset_content_id"] == records_id(BASELINE)
    assert root["provenance"]["message"] == "Initialize JSONL dataset workspace"

    # The policy object is part of the workspace: without it nothing loads.
    (state / "objects/jsonl-policies" / f"{art['quality_policy_id']}.json").unlink()
    err(run_core("status", "--state", state))


def test_materialize_is_byte_exact_and_never_replaces(run_core, workspace, tmp_path):
    data, state, init = workspace
    rev = init["artifact"]["head_revision_id"]
    data.write_bytes(b'{"id":9}\n')  # materialize reads the store, not the live file
    out = tmp_path / "new/dir/copy.jsonl"
    doc = ok_doc(run_core("materialize", rev, "--output", out, "--state", state))
    art = doc["artifact"]
    assert (doc["kind"], doc["decision"]) == ("revision_materialized", "ready")
    assert out.read_bytes() == BASELINE
    assert art == {"adapter": "jsonl", "bytes": len(BASELINE), "content_verified": True,
                   "dataset_content_id": records_id(BASELINE), "id_field": "id", "output": str(out.resolve()),
                   "records": 3, "revision_id": rev, "schema_version": 1,
                   "state_id": init["artifact"]["baseline_state_id"], "status": "created"}
    assert doc["next_actions"] == [{"args": [str(out.resolve()), "--id-field", "id"], "command": "inspect"}]
    again = ok_doc(run_core("materialize", rev, "--output", out, "--state", state))
    assert again["artifact"]["status"] == "already_present"

    other = tmp_path / "other.jsonl"
    other.write_bytes(b"other\n")
    e = err(run_core("materialize", rev, "--output", other, "--state", state))
    assert e["code"] == "OUTPUT_EXISTS" and other.read_bytes() == b"other\n"


@pytest.mark.parametrize("output,code,message", [
    ("state/x.jsonl", "INVALID_ARGUMENT", "materialized output must be outside the workspace state directory"),
    ("data.jsonl", "INVALID_ARGUMENT", "materialized output must differ from the tracked dataset"),
])
def test_materialize_output_refusals(run_core, workspace, tmp_path, output, code, message):
    data, state, init = workspace
    e = err(run_core("materialize", init["artifact"]["head_revision_id"], "--output", tmp_path / output,
                     "--state", state))
    assert (e["code"], e["message"]) == (code, message)
    assert data.read_bytes() == BASELINE and not (state / "x.jsonl").exists()


def test_materialize_refusals_by_revision(run_core, workspace, tmp_path):
    data, state, init = workspace
    rev = init["artifact"]["head_revision_id"]
    e = err(run_core("materialize", "rev_" + "0" * 64, "--output", tmp_path / "a.jsonl", "--state", state))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "revision is not reachable from this workspace HEAD")

    (state / "objects/jsonl-blobs" / f"{records_id(BASELINE)}.jsonl").unlink()
    e = err(run_core("materialize", rev, "--output", tmp_path / "b.jsonl", "--state", state), status=4)
    assert e["code"] == "REVISION_CONTENT_UNAVAILABLE" and not (tmp_path / "b.jsonl").exists()

    # The log proves every record state it passes; a missing page fails it.
    assert ok_doc(run_core("log", "--state", state))["artifact"]["returned"] == 1
    for page in (state / "objects/record-pages").iterdir():
        page.unlink()
    err(run_core("log", "--state", state))


def test_materialize_needs_a_jsonl_workspace(run_core, tmp_path):
    (tmp_path / "ds/train/cat").mkdir(parents=True)
    (tmp_path / "ds/train/cat/a.txt").write_text("a")
    rev = ok_doc(run_core("init", tmp_path / "ds", "--state", tmp_path / "s"))["artifact"]["head_revision_id"]
    e = err(run_core("materialize", rev, "--output", tmp_path / "o.jsonl", "--state", tmp_path / "s"))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "revision materialization requires a keyed JSONL workspace")


@pytest.mark.parametrize("data,policy,message", [
    (b'{"id":1}\n{"id":1}\n', None, "JSONL workspace baseline must pass inspection without findings"),
    (b'{"id":1}\n{"id":null}\n', None, "JSONL workspace baseline must pass inspection without findings"),
    (BASELINE, "full", "JSONL workspace baseline fails its full quality policy"),
])
def test_init_refusals_write_nothing(run_core, tmp_path, data, policy, message):
    (tmp_path / "data.jsonl").write_bytes(data)
    args = []
    if policy:
        (tmp_path / "policy.json").write_text(json.dumps(dict(POLICY, mode=policy)))
        args = ["--policy", tmp_path / "policy.json"]
    e = err(run_core("init", tmp_path / "data.jsonl", "--id-field", "id", "--state", tmp_path / "s", *args))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", message)
    assert not (tmp_path / "s").exists()


def test_status_of_live_edits(run_core, workspace):
    data, state, init = workspace
    data.write_bytes(BASELINE.replace(b'"b"', b'"B"'))
    # A dirty JSONL status without a staged change cannot be reported.
    e = err(run_core("status", "--state", state))
    assert e["code"] == "INVALID_ARGUMENT" and "@active" in e["message"]
    data.unlink()
    data.symlink_to(data.parent / "elsewhere.jsonl")
    (data.parent / "elsewhere.jsonl").write_bytes(BASELINE)
    e = err(run_core("status", "--state", state))
    assert (e["code"], e["message"]) == ("STALE_INPUT", "workspace JSONL dataset path must remain a direct regular file")


# What the staged-change tests stage: one record changed, one added.
STAGED = BASELINE.replace(b'"b"', b'"B"') + b'{"id":3,"text":"d","n":4}\n'


@pytest.mark.parametrize("live, decision, command, changed_records", [
    # The file is the staged changeset: check it.
    (STAGED, "review", "check", 2),
    # Edited since staging: stage it again.
    (BASELINE.replace(b'"b"', b'"C"'), "stage", "changeset-stage", 1),
    # Back at HEAD's bytes, which are not what was staged.
    (BASELINE, "stage", "changeset-stage", 0),
])
def test_status_of_a_staged_change(run_core, workspace, live, decision, command, changed_records):
    data, state, init = workspace
    change = ok_doc(run_core("changeset-begin", "--state", state, "--intent", "x", "--task-id", "t"))["artifact"]
    data.write_bytes(STAGED)
    staged = ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))["artifact"]
    data.write_bytes(live)
    named = ok_doc(run_core("status", "--state", state, "--change", change["change_id"],
                            "--changeset", staged["changeset_id"]))
    bare = ok_doc(run_core("status", "--state", state))
    if live == BASELINE:
        # Without selectors a clean file is HEAD's status, whatever was staged.
        assert (bare["decision"], bare["next_actions"]) == ("clean", [])
        assert "changeset_id" not in bare["artifact"]
    else:
        # Without selectors a changed file is the status of the one staged pair.
        assert bare == named
    art = named["artifact"]
    assert (named["decision"], art["decision"]) == (decision, decision)
    assert (art["change_id"], art["changeset_id"]) == (change["change_id"], staged["changeset_id"])
    assert art["head_revision_id"] == init["artifact"]["head_revision_id"]
    assert art["staged_state_id"] == staged["candidate_state_id"]
    assert art["unstaged_changes"] == (art["current_state_id"] != art["staged_state_id"]) == (decision == "stage")
    assert art["clean"] == (live == BASELINE) == (art["current_state_id"] == art["head_state_id"])
    assert art["changed_records"] == changed_records
    [action] = named["next_actions"]
    assert action["command"] == command and change["change_id"] in action["args"]
    assert (staged["changeset_id"] in action["args"]) == (command == "check")


def test_refusals_leave_head_and_store_untouched(run_core, workspace):
    data, state, init = workspace
    root = init["artifact"]["head_revision_id"]
    before = store_snapshot(state)
    commands = [
        ("seal", "--commit-revision", root, "--expected-head", "rev_" + "1" * 64),
        ("seal", "--commit-revision", root, "--expected-head", root),
        ("seal", "--message", "m"),
        ("seal", "--detached", "--message", "m"),
        ("check",),
        ("review-plan",),
    ]
    for command in commands:
        out = run_core(*command, "--state", state)
        assert out.returncode != 0, command
        assert store_snapshot(state) == before, command
    e = err(run_core("seal", "--commit-revision", root, "--expected-head", root, "--state", state))
    assert (e["code"], e["message"]) == (
        "INVALID_ARGUMENT", "new pipeline revision is not a direct child of the expected workspace HEAD")


@pytest.mark.parametrize("mode,busy", [("ex", True), ("sh", False)])
def test_materialize_takes_the_shared_lock(run_core, workspace, tmp_path, mode, busy):
    data, state, init = workspace
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(state / ".workspace.lock"), mode],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        out = run_core("materialize", init["artifact"]["head_revision_id"], "--output", tmp_path / "m.jsonl",
                       "--state", state)
    finally:
        holder.stdin.close()
        holder.wait()
    if busy:
        assert err(out)["code"] == "WORKSPACE_BUSY"
    else:
        assert ok_doc(out)["artifact"]["status"] == "created"


def test_detached_revision_is_committed_only_when_intact(run_core, workspace, tmp_path):
    data, state, init = workspace
    root = init["artifact"]["head_revision_id"]
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "fix b", "--task-id", "t-1"))
    edited = BASELINE.replace(b'"b"', b'"B"')
    data.write_bytes(edited)
    ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))
    check = ok_doc(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))["artifact"]
    accept = ["--accept-report", check["report_content_id"]] if check["findings"] else []
    sealed = ok_doc(run_core("seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                             "--detached", "--message", "fix b", *accept))["artifact"]
    child = sealed["revision_id"]
    assert head(state) == root and sealed["parent_revision_id"] == root

    # Not yet reachable: a detached revision cannot be materialized.
    e = err(run_core("materialize", child, "--output", tmp_path / "early.jsonl", "--state", state))
    assert e["message"] == "revision is not reachable from this workspace HEAD"

    # A revision whose stored content is damaged never becomes HEAD.
    blob = state / "objects/jsonl-blobs" / f"{records_id(edited)}.jsonl"
    saved = blob.read_bytes()
    blob.chmod(0o600)
    blob.write_bytes(saved.replace(b'"B"', b'"X"'))
    before = head(state)
    e = err(run_core("seal", "--state", state, "--commit-revision", child, "--expected-head", root))
    assert e["message"] == "stored revision content does not match its immutable identity"
    assert head(state) == before == root
    blob.unlink()
    err(run_core("seal", "--state", state, "--commit-revision", child, "--expected-head", root))
    assert head(state) == root
    blob.write_bytes(saved)

    out = ok_doc(run_core("seal", "--state", state, "--commit-revision", child, "--expected-head", root))
    assert out["kind"] == "workspace_head_committed"
    assert out["artifact"] == {"previous_revision_id": root, "revision_id": child, "state_dir": str(state.resolve())}
    assert head(state) == child

    page = ok_doc(run_core("log", "--state", state, "--limit", "1"))["artifact"]
    assert (page["returned"], page["has_more"], page["revisions"][0]["revision_id"]) == (1, True, child)
    for rev, expected in ((root, BASELINE), (child, edited)):
        out_file = tmp_path / f"{rev}.jsonl"
        ok_doc(run_core("materialize", rev, "--output", out_file, "--state", state))
        assert out_file.read_bytes() == expected


NOT_CLEAN = "changeset begin requires a clean workspace; seal or restore current edits first"


def index_inode(state):
    return (state / "status-index.json").stat().st_ino


def test_status_index_answers_an_unchanged_file_with_the_same_document(run_core, workspace):
    data, state, init = workspace
    time.sleep(0.05)  # past the timestamp tick of the write, so the file is not racily clean
    first = run_core("status", "--state", state)
    indexed = index_inode(state)
    second = run_core("status", "--state", state)
    assert ok_doc(second)["artifact"]["clean"] is True
    assert second.stdout == first.stdout
    # The index answered: a full status would have replaced it.
    assert index_inode(state) == indexed

    # Only a hint: a damaged index is rebuilt by the next full status.
    (state / "status-index.json").write_bytes(b"{")
    assert run_core("status", "--state", state).stdout == first.stdout
    assert json.loads((state / "status-index.json").read_text())["head_revision_id"] == head(state)


@pytest.mark.parametrize("edit", ["same_size", "same_size_same_mtime", "replaced"])
def test_status_index_never_hides_an_edit(run_core, workspace, edit):
    data, state, init = workspace
    time.sleep(0.05)
    ok_doc(run_core("status", "--state", state))
    assert (state / "status-index.json").is_file()
    before = data.stat()
    edited = BASELINE.replace(b'"b"', b'"B"')
    if edit == "replaced":
        other = data.parent / "new.jsonl"
        other.write_bytes(edited)
        os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
        other.rename(data)
    else:
        with open(data, "r+b") as f:
            f.write(edited)
        if edit == "same_size_same_mtime":
            os.utime(data, ns=(before.st_atime_ns, before.st_mtime_ns))
    e = err(run_core("status", "--state", state))
    assert e["code"] == "INVALID_ARGUMENT" and "@active" in e["message"]
    e = err(run_core("changeset-begin", "--state", state, "--intent", "i", "--task-id", "t"))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", NOT_CLEAN)


def test_seal_indexes_the_file_it_proved(run_core, workspace):
    data, state, init = workspace
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "fix b", "--task-id", "t-1"))
    data.write_bytes(BASELINE.replace(b'"b"', b'"B"'))
    time.sleep(0.05)
    ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))
    time.sleep(0.05)  # the same for the staged state's files, which become HEAD's
    check = ok_doc(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))["artifact"]
    accept = ["--accept-report", check["report_content_id"]] if check["findings"] else []
    sealed = ok_doc(run_core("seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                             "--message", "fix b", *accept))["artifact"]
    assert json.loads((state / "status-index.json").read_text())["head_revision_id"] == sealed["revision_id"]
    indexed = index_inode(state)
    status = ok_doc(run_core("status", "--state", state))["artifact"]
    assert (status["clean"], status["head_revision_id"], status["current_state_id"]) == (
        True, sealed["revision_id"], sealed["baseline_state_id"])
    assert index_inode(state) == indexed


def test_init_indexes_a_settled_file(run_core, tmp_path):
    data = tmp_path / "data.jsonl"
    data.write_bytes(BASELINE)
    # Possibly within the timestamp tick of the write: indexed or not, the same answers.
    racy = ok_doc(run_core("init", data, "--id-field", "id", "--state", tmp_path / "racy"))["artifact"]
    time.sleep(0.05)
    settled = ok_doc(run_core("init", data, "--id-field", "id", "--state", tmp_path / "s"))["artifact"]
    assert racy["baseline_state_id"] == settled["baseline_state_id"]
    index = json.loads((tmp_path / "s/status-index.json").read_text())
    assert (index["head_revision_id"], index["record_state_id"]) == (settled["head_revision_id"],
                                                                    settled["baseline_state_id"])
    assert index["size"] == len(BASELINE) and index["inode"] == data.stat().st_ino
    status = ok_doc(run_core("status", "--state", tmp_path / "s"))["artifact"]
    assert status["clean"] and status["current_state_id"] == settled["baseline_state_id"]


@pytest.mark.parametrize("owner, swept", [("ended", True), ("zombie", True), ("live", False)])
def test_opening_the_workspace_sweeps_what_a_killed_init_left(run_core, workspace, ended_pid, zombie_pid,
                                                              owner, swept):
    # The descriptor is written once: its temporary, left by a killed init
    # whose owner has ended (or is a zombie), goes with the next command.
    data, state, init = workspace
    pid = {"ended": ended_pid, "zombie": zombie_pid, "live": os.getpid()}[owner]
    left = state / f".workspace.json.{pid}.0.tmp"
    left.write_bytes(b'{"partial":')
    ok_doc(run_core("status", "--state", state))
    assert left.exists() != swept


def test_the_first_status_after_init_answers_from_what_init_proved(run_core, tmp_path):
    data = tmp_path / "data.jsonl"
    data.write_bytes(BASELINE)
    time.sleep(0.05)  # the live file settled; the files init writes are not
    state = tmp_path / "s"
    init = ok_doc(run_core("init", data, "--id-field", "id", "--state", state))["artifact"]
    hints = [state / "status-index.json", state / "history-proof.bin",
             state / f"cache/record-states/{init['baseline_state_id']}.bin"]
    written = [hint.stat().st_ino for hint in hints]
    # At once: neither HEAD's history nor its record state is read again, so no hint is written again.
    status = ok_doc(run_core("status", "--state", state))["artifact"]
    assert status["clean"] and status["current_state_id"] == init["baseline_state_id"]
    assert [hint.stat().st_ino for hint in hints] == written


def test_pages_stamped_ahead_of_the_clock_never_stall_a_command(core_exe, run_core, tmp_path):
    """A workspace restored from a machine whose clock ran an hour ahead: a
    one-record stage reuses an unchanged page stamped in the future. It is
    left unproven rather than waited for, and every later command reads the
    right records."""
    rows = [b'{"id":%d,"n":%d}\n' % (i, i % 1000) for i in range(60000)]  # two pages
    data, state = tmp_path / "data.jsonl", tmp_path / "state"
    data.write_bytes(b"".join(rows))
    ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    ahead = time.time() + 3600
    pages = list((state / "objects/record-pages").iterdir())
    assert len(pages) == 2
    for page in pages:
        os.utime(page, (ahead, ahead))
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "x", "--task-id", "t1"))
    rows[5] = b'{"id":5,"n":6}\n'
    data.write_bytes(b"".join(rows))

    def timed(*args):
        return subprocess.run([str(core_exe), *map(str, args)], capture_output=True, timeout=30)

    staged = ok_doc(timed("changeset-stage", "--state", state, "--change", "@active"))["artifact"]
    assert (staged["record_summary"]["modified"], staged["record_summary"]["unchanged"]) == (1, 59999)
    for _ in range(2):  # read again each time, while the pages stay ahead
        check = ok_doc(timed("check", "--state", state, "--change", "@active", "--changeset", "@latest"))
    ok_doc(timed("seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                 "--accept-report", check["artifact"]["report_content_id"], "--message", "m"))
    assert ok_doc(timed("status", "--state", state))["artifact"]["clean"] is True
    out = tmp_path / "head.jsonl"
    ok_doc(timed("materialize", head(state), "--output", out, "--state", state))
    assert out.read_bytes() == data.read_bytes()
