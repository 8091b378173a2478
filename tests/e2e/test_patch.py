import fcntl
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import time
from decimal import Decimal

import blake3
import pytest

from test_workspace import dataset, err, ok_doc, workspace  # noqa: F401 (fixtures)

BASELINE = b'{"id":1,"n":1}\n{"id":2,"n":2}\n{"id":3,"n":3}\n'
# Record 2 breaks the range rule; its line ends in CR LF and keeps it.
EDITED = b'{"id":1,"n":1}\n{"n": 9, "id": 2}\r\n{"id":3,"n":3}\n'
POLICY = {"namespace": "vostrel", "schema_version": 1, "adapter": "jsonl", "mode": "full",
          "fields": {"n": {"types": ["number"], "maximum": 5, "required": True},
                     "tag": {"types": ["string"], "unique": True}}}


# ---------------------------------------------------------------- oracles

def canonical_number(text):
    sign, digits, exponent = Decimal(text).as_tuple()
    digits = "".join(map(str, digits)).lstrip("0")
    if not digits:
        return "0e0"
    stripped = digits.rstrip("0")
    exponent += len(digits) - len(stripped)
    return ("-" if sign else "") + stripped + "e" + str(exponent)


def encode(value, out):
    if value is None:
        out += b"n"
    elif value is True or value is False:
        out += b"t" if value else b"f"
    elif isinstance(value, (int, Decimal)):
        out += b"d" + canonical_number(str(value)).encode()
    elif isinstance(value, str):
        raw = value.encode()
        out += b"s" + struct.pack(">Q", len(raw)) + raw
    elif isinstance(value, list):
        out += b"a" + struct.pack(">Q", len(value))
        for item in value:
            encode(item, out)
    else:
        out += b"o" + struct.pack(">Q", len(value))
        for key in sorted(value, key=lambda k: k.encode()):
            out += struct.pack(">Q", len(key.encode())) + key.encode()
            encode(value[key], out)


def record_content_id(record):
    out = bytearray(b"vostrel-jsonl-record-v1\0")
    encode(record, out)
    return "record_" + blake3.blake3(bytes(out)).hexdigest()


def tagged(prefix, tag, *pieces):
    return prefix + "_" + blake3.blake3(tag.encode() + b"\0" + b"".join(pieces)).hexdigest()


def nul_joined(*texts):
    return b"".join(t.encode() + b"\0" for t in texts)


class NumberText(str):
    """A JSON number kept as its literal text."""


def compact(value):
    if isinstance(value, NumberText):
        return str(value)
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + compact(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def expected_patch_id(request, finding_code, field, line, predicted):
    payload = {"schema_version": NumberText("1"), "request": request, "finding_code": finding_code, "field": field,
               "line": NumberText(str(line)), "predicted_record_content_id": predicted}
    return tagged("patch", "vostrel-jsonl-field-patch-v1", compact(payload).encode())


# ---------------------------------------------------------------- fixture

class Staged:
    def __init__(self, run_core, root, edited=EDITED, data="data.jsonl"):
        self.run = run_core
        self.root = root
        root.mkdir(parents=True, exist_ok=True)
        self.data = root / data
        self.data.parent.mkdir(parents=True, exist_ok=True)
        self.state = root / "state"
        self.report = self.state / "latest.review.json"
        self.data.write_bytes(BASELINE)
        (root / "policy.json").write_text(json.dumps(POLICY))
        ok_doc(run_core("init", self.data, "--id-field", "id", "--policy", root / "policy.json", "--state", self.state))
        ok_doc(run_core("changeset-begin", "--state", self.state, "--intent", "fix n", "--task-id", "t-1"))
        self.data.write_bytes(edited)
        ok_doc(run_core("changeset-stage", "--state", self.state, "--change", "@active"))
        check = ok_doc(run_core("check", "--state", self.state, "--change", "@active", "--changeset", "@latest"))
        self.change = check["artifact"]["change_id"]
        self.changeset = check["artifact"]["changeset_id"]
        page = ok_doc(run_core("findings", self.report))
        self.findings = {f["code"]: f["id"] for f in page["findings"]}

    def pair(self, changeset=None):
        return ["--state", self.state, "--change", self.change, "--changeset", changeset or self.changeset]

    def draft(self, *value, output="req.json", finding="JSONL_POLICY_RANGE"):
        out = self.root / output
        doc = ok_doc(self.run("patch-draft", self.report, self.findings[finding], *self.pair(), *value,
                              "--output", out))
        return out, doc

    def preview(self, request):
        return ok_doc(self.run("patch-preview", request, self.report, *self.pair()))

    def apply(self, request, patch_id, env=None, run=None):
        return (run or self.run)("patch-apply", request, self.report, *self.pair(), "--accept-patch", patch_id,
                                 env=env)

    def undo(self, undo_id, env=None, run=None):
        return (run or self.run)("patch-undo", undo_id, "--state", self.state, env=env)

    def prepared(self, *value):
        request, _ = self.draft(*value)
        return request, self.preview(request)["artifact"]["patch_id"]


@pytest.fixture
def staged(run_core, tmp_path):
    return Staged(run_core, tmp_path)


PATCHED = b'{"id":1,"n":1}\n{"id":2,"n":4}\r\n{"id":3,"n":3}\n'


# ---------------------------------------------------------------- chain

def test_locate_draft_preview_with_identities_recomputed(staged):
    loc = ok_doc(staged.run("locate", staged.report, staged.findings["JSONL_POLICY_RANGE"], "--state", staged.state,
                            "--change", "@active", "--changeset", "@latest"))
    (location,) = loc["artifact"]["locations"]
    assert location["line"] == 2
    assert location["record_content_id"] == record_content_id({"id": 2, "n": 9})
    assert loc["artifact"]["report_content_id"] == tagged("review", "vostrel-review-v1", staged.report.read_bytes())
    assert (loc["kind"], loc["decision"]) == ("finding_locations", "edit")
    assert loc["next_actions"] == [{
        "command": "patch-draft", "required_options": ["--after-json|--remove", "--output"],
        "args": [str(staged.report), staged.findings["JSONL_POLICY_RANGE"], "--state", str(staged.state),
                 "--change", "@active", "--changeset", "@latest"]}]

    request, draft = staged.draft("--after-json", " 4.0 ")
    written = request.read_bytes()
    assert draft["artifact"]["request_content_id"] == tagged("patchreq", "vostrel-jsonl-patch-request-v1", written)
    assert draft["artifact"]["output"] == str(request.resolve())
    body = json.loads(written, parse_float=str)
    assert body["before"] == {"present": True, "value": 9} and body["after"] == {"present": True, "value": "4.0"}
    assert b'"value": 4.0' in written  # the number keeps its text

    preview = staged.preview(request)
    art = preview["artifact"]
    predicted = record_content_id({"id": 2, "n": Decimal("4.0")})
    kept = json.loads(written, parse_int=NumberText, parse_float=NumberText)
    assert art["patch_id"] == expected_patch_id(kept, "JSONL_POLICY_RANGE", "n", 2, predicted)
    assert art["predicted_record_content_id"] == predicted
    assert (art["change_id"], art["changeset_id"], art["line"], art["field"]) == (
        staged.change, staged.changeset, 2, "n")
    assert preview["next_actions"][0]["args"][-2:] == ["--accept-patch", art["patch_id"]]
    assert staged.data.read_bytes() == EDITED  # nothing was written


def test_apply_then_undo_restores_exact_bytes(staged):
    os.chmod(staged.data, 0o640)
    mtime = staged.data.stat().st_mtime_ns
    request, patch_id = staged.prepared("--after-json", "4")
    doc = ok_doc(staged.apply(request, patch_id))
    art = doc["artifact"]
    assert staged.data.read_bytes() == PATCHED
    assert staged.data.stat().st_mode & 0o7777 == 0o640 and staged.data.stat().st_mtime_ns != mtime
    assert sorted(p.name for p in staged.root.iterdir()) == ["data.jsonl", "policy.json", "req.json", "state"]
    assert art["outcome"] == "applied" and art["changeset_id"] != staged.changeset
    assert art["apply_id"] == tagged("apply", "vostrel-jsonl-patch-apply-v1", nul_joined(
        patch_id, art["source_state_id"], art["applied_state_id"], art["changeset_id"]))
    assert art["applied_dataset_content_id"] == tagged("records", "vostrel-jsonl-recordset-v1", PATCHED)
    assert (doc["decision"], doc["next_actions"]) == ("review", [{"command": "check", "args": [
        "--state", str(staged.state), "--change", staged.change, "--changeset", art["changeset_id"]]}])
    receipt = staged.state / "objects/patch-applies" / (art["apply_id"] + ".json")
    assert json.loads(receipt.read_text()) == art
    txn = staged.state / "private/patch-transactions" / art["undo_id"]
    assert (txn / "preimage.bin").read_bytes() == b'{"n": 9, "id": 2}\r\n'
    assert oct(txn.stat().st_mode & 0o777) == "0o700"

    again = ok_doc(staged.apply(request, patch_id))["artifact"]
    assert again == {**art, "outcome": "already_applied"}
    assert json.loads(receipt.read_text()) == art

    undone = ok_doc(staged.undo(art["undo_id"]))
    assert staged.data.read_bytes() == EDITED
    u = undone["artifact"]
    assert (u["outcome"], u["changeset_id"], u["restored_state_id"]) == ("undone", staged.changeset,
                                                                          art["source_state_id"])
    assert u["undo_receipt_id"] == tagged("revert", "vostrel-jsonl-patch-undo-receipt-v1", nul_joined(
        art["apply_id"], art["source_state_id"], art["source_dataset_content_id"]))
    assert undone["next_actions"] == [{"command": "check", "args": [
        "--state", str(staged.state), "--change", staged.change, "--changeset", staged.changeset]}]
    assert ok_doc(staged.undo(art["undo_id"]))["artifact"] == {**u, "outcome": "already_undone"}
    e = err(staged.apply(request, patch_id))
    assert (e["code"], e["message"]) == ("PATCH_CONFLICT", "live dataset does not match the recoverable patch transaction")
    # The restored candidate is the staged one again.
    ok_doc(staged.run("check", *staged.pair()))


def test_patch_back_to_head_is_clean(run_core, tmp_path):
    staged = Staged(run_core, tmp_path, edited=BASELINE.replace(b'"n":2', b'"n":9'))
    request, patch_id = staged.prepared("--after-json", "2")
    doc = ok_doc(staged.apply(request, patch_id))
    assert (doc["decision"], doc["next_actions"]) == ("clean", [])
    assert "changeset_id" not in doc["artifact"]
    art = doc["artifact"]
    assert art["apply_id"] == tagged("apply", "vostrel-jsonl-patch-apply-v1", nul_joined(
        patch_id, art["source_state_id"], art["applied_state_id"], "clean"))
    assert staged.data.read_bytes() == BASELINE


# ---------------------------------------------------------------- refusals

def test_draft_argument_refusals(staged):
    fid = staged.findings["JSONL_POLICY_RANGE"]
    (staged.root / "taken.json").write_text("x")
    cases = [
        (["--after-json", "[1]"], "req1.json", "--after-json must encode a JSON scalar"),
        (["--after-json", "{}"], "req2.json", "--after-json must encode a JSON scalar"),
        (["--after-json", "word"], "req3.json", "--after-json is invalid: "),
        (["--remove"], "req4.json", "proposed JSONL patch does not satisfy the pinned field policy"),
        (["--after-json", "7"], "req5.json", "proposed JSONL patch does not satisfy the pinned field policy"),
        (["--after-json", "4"], "taken.json", "JSONL patch request output must name a new file"),
        (["--after-json", "4", "--record", "rid_" + "0" * 64], "req6.json",
         "requested record is not sampled by the verified finding"),
    ]
    for value, output, message in cases:
        e = err(staged.run("patch-draft", staged.report, fid, *staged.pair(), *value, "--output", staged.root / output))
        assert e["code"] == "INVALID_ARGUMENT" and e["message"].startswith(message), (value, e)
        assert not (staged.root / output).exists() or output == "taken.json"
    e = err(staged.run("patch-draft", staged.report, staged.findings["RECORD_MODIFIED"], *staged.pair(),
                       "--after-json", "4", "--output", staged.root / "req7.json"))
    assert e["message"] == "finding is not eligible for a JSONL field patch"
    e = err(staged.run("patch-draft", staged.report, "fnd_" + "0" * 20 + "_0001", *staged.pair(),
                       "--after-json", "4", "--output", staged.root / "req8.json"), status=4)
    assert e["code"] == "FINDING_NOT_FOUND"


def test_two_sampled_records_need_a_record_choice(run_core, tmp_path):
    staged = Staged(run_core, tmp_path, edited=b'{"id":1,"n":8}\n{"id":2,"n":9}\n{"id":3,"n":3}\n')
    fid = staged.findings["JSONL_POLICY_RANGE"]
    loc = ok_doc(staged.run("locate", staged.report, fid, *staged.pair()))
    assert loc["next_actions"][0]["required_options"] == ["--record", "--after-json|--remove", "--output"]
    e = err(staged.run("patch-draft", staged.report, fid, *staged.pair(), "--after-json", "4", "--output",
                       tmp_path / "a.json"))
    assert e["message"] == ("finding resolves to multiple or truncated records; pass --record with a sampled "
                            "rid_... identity")
    second = loc["artifact"]["locations"][1]
    ok_doc(staged.run("patch-draft", staged.report, fid, *staged.pair(), "--after-json", "4", "--record",
                      second["record_id"], "--output", tmp_path / "b.json"))
    body = json.loads((tmp_path / "b.json").read_text())
    assert (body["record_id"], body["record_content_id"]) == (second["record_id"], second["record_content_id"])


@pytest.mark.parametrize("args,code,message", [
    (["--offset", "-1"], "INVALID_ARGUMENT", "offset must be non-negative and limit must be between 1 and 200"),
    (["--limit", "0"], "INVALID_ARGUMENT", "offset must be non-negative and limit must be between 1 and 200"),
    (["--limit", "201"], "INVALID_ARGUMENT", "offset must be non-negative and limit must be between 1 and 200"),
])
def test_locate_page_bounds(staged, args, code, message):
    e = err(staged.run("locate", staged.report, staged.findings["JSONL_POLICY_RANGE"], *staged.pair(), *args))
    assert (e["code"], e["message"]) == (code, message)


def test_locate_refuses_a_report_that_is_not_the_deterministic_review(staged):
    fid = staged.findings["JSONL_POLICY_RANGE"]
    other = staged.root / "review.json"
    other.write_bytes(staged.report.read_bytes() + b"\n")
    e = err(staged.run("locate", other, fid, *staged.pair()))
    assert (e["code"], e["message"]) == ("UNSTAGED_CHANGES",
                                         "workspace review is not the deterministic review for the staged candidate")
    os.symlink(staged.report, staged.root / "link.json")
    e = err(staged.run("locate", staged.root / "link.json", fid, *staged.pair()))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "workspace review must be a direct regular file")
    # A non-patchable finding on its last page points back to staging.
    loc = ok_doc(staged.run("locate", staged.report, staged.findings["RECORD_MODIFIED"], *staged.pair()))
    assert loc["next_actions"] == [{"command": "changeset-stage",
                                    "args": ["--state", str(staged.state), "--change", staged.change]}]


def test_locate_pages_structural_issues(run_core, tmp_path):
    data, state = tmp_path / "data.jsonl", tmp_path / "state"
    data.write_bytes(BASELINE)
    ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "i", "--task-id", "t"))
    data.write_bytes(b'{"id":1,"n":1}\nx\n[1]\n{"id":2}\n\xff\n"s"\n{"id":1}\n')
    ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))
    ok_doc(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))
    report = state / "latest.review.json"
    (finding,) = [f["id"] for f in ok_doc(run_core("findings", report))["findings"]
                  if f["code"] == "JSONL_INVALID_RECORD"]
    sel = ["--state", state, "--change", "@active", "--changeset", "@latest"]
    first = ok_doc(run_core("locate", report, finding, *sel, "--limit", "2"))
    assert first["artifact"]["locations"] == [{"issue_code": "INVALID_JSON", "line": 2},
                                              {"issue_code": "NON_OBJECT_RECORD", "line": 3}]
    assert first["artifact"]["page"] == {"has_more": True, "limit": 2, "offset": 0, "returned": 2, "total": 4}
    assert first["next_actions"][0]["command"] == "locate"
    assert first["next_actions"][0]["args"][-4:] == ["--offset", "2", "--limit", "2"]
    last = ok_doc(run_core("locate", report, finding, *sel, "--offset", "2", "--limit", "2"))
    assert [l["issue_code"] for l in last["artifact"]["locations"]] == ["INVALID_UTF8", "NON_OBJECT_RECORD"]
    assert last["next_actions"][0]["command"] == "changeset-stage"
    beyond = ok_doc(run_core("locate", report, finding, *sel, "--offset", "9"))["artifact"]["page"]
    assert (beyond["returned"], beyond["total"], beyond["has_more"]) == (0, 4, False)


def test_apply_refusals_write_nothing(staged):
    request, patch_id = staged.prepared("--after-json", "4")
    e = err(staged.apply(request, "patch_" + "0" * 63))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "accepted patch ID is invalid")
    e = err(staged.apply(request, "patch_" + "0" * 64))
    assert e["code"] == "PATCH_NOT_AUTHORIZED"
    e = err(staged.undo("undo_" + "0" * 64), status=4)
    assert e["code"] == "UNDO_NOT_FOUND"

    # Another record edited after the preview: the live file is no longer the candidate.
    staged.data.write_bytes(EDITED.replace(b'"n":3', b'"n":2'))
    e = err(staged.apply(request, patch_id))
    assert e["code"] == "UNSTAGED_CHANGES"
    assert not (staged.state / "objects/patch-applies").exists() or not any(
        (staged.state / "objects/patch-applies").iterdir())
    staged.data.write_bytes(EDITED)

    # The dataset locked by someone else: busy, untouched.
    with open(staged.data, "rb") as holder:
        fcntl.flock(holder, fcntl.LOCK_SH)
        e = err(staged.apply(request, patch_id))
    assert e["code"] == "WORKSPACE_BUSY" and staged.data.read_bytes() == EDITED


def test_patch_commands_need_a_keyed_workspace(run_core, workspace, tmp_path):
    _, state = workspace
    (tmp_path / "r.json").write_text("{}")
    report = tmp_path / "r.json"
    fid, chg, cs = "fnd_" + "0" * 20 + "_0001", "chg_" + "0" * 64, "changeset_" + "0" * 64
    sel = ["--state", state, "--change", chg, "--changeset", cs]
    cases = [
        (["locate", report, fid, *sel], "finding location requires a keyed JSONL workspace"),
        (["patch-undo", "undo_" + "0" * 64, "--state", state], "JSONL patch undo requires a keyed JSONL workspace"),
        (["patch-apply", report, report, *sel, "--accept-patch", "patch_" + "0" * 64],
         "JSONL patch apply requires a keyed workspace with a pinned quality policy"),
    ]
    for args, message in cases:
        e = err(run_core(*args))
        assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", message), args


def test_transaction_bound_to_its_candidate_and_undo_blocked_by_seal(staged):
    request, patch_id = staged.prepared("--after-json", "4")
    art = ok_doc(staged.apply(request, patch_id))["artifact"]
    e = err(staged.run("patch-apply", request, staged.report, *staged.pair(art["changeset_id"]),
                       "--accept-patch", patch_id))
    assert (e["code"], e["message"]) == ("PATCH_CONFLICT", "patch transaction is bound to a different staged candidate")

    check = ok_doc(staged.run("check", *staged.pair(art["changeset_id"])))["artifact"]
    assert check["status"] == "pass"
    ok_doc(staged.run("seal", *staged.pair(art["changeset_id"]), "--accept-report", check["report_content_id"]))
    e = err(staged.undo(art["undo_id"]))
    assert (e["code"], e["message"]) == ("PATCH_CONFLICT", "workspace HEAD changed after the patch was applied")
    assert staged.data.read_bytes() == PATCHED


def files_below(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file() and not p.is_symlink()}


# Each directory patch-apply writes below, put back after the preview as a link
# to a look-alike copy: the apply is an I/O error naming it, and the copy keeps
# its bytes. The receipt comes last, so that refusal finds the dataset patched.
@pytest.mark.parametrize("linked", ["ds", "state/objects", "state/objects/record-states",
                                    "state/private/patch-transactions", "state/objects/patch-applies"])
def test_apply_refuses_a_link_in_place_of_a_directory(run_core, tmp_path, linked):
    staged = Staged(run_core, tmp_path / "w", data="ds/data.jsonl")
    request, patch_id = staged.prepared("--after-json", "4")
    directory = tmp_path / "w" / linked
    decoy = tmp_path / "decoy"
    if directory.exists():
        shutil.copytree(directory, decoy, symlinks=True)
        directory.rename(tmp_path / "moved")
    else:
        directory.parent.mkdir(parents=True, exist_ok=True)
        decoy.mkdir()
    directory.symlink_to(decoy, target_is_directory=True)
    before = files_below(decoy)

    e = err(staged.apply(request, patch_id))
    assert e["code"] == "PATCH_IO_ERROR"
    shown = os.path.join(os.path.realpath(directory.parent), directory.name)
    assert "symbolic link where a directory is expected: " + shown + ": " in e["message"]
    assert files_below(decoy) == before
    dataset = tmp_path / "moved/data.jsonl" if linked == "ds" else staged.data
    assert dataset.read_bytes() == (PATCHED if linked.endswith("patch-applies") else EDITED)


def test_undo_refuses_a_link_in_place_of_the_datasets_directory(run_core, tmp_path):
    staged = Staged(run_core, tmp_path / "w", data="ds/data.jsonl")
    request, patch_id = staged.prepared("--after-json", "4")
    undo_id = ok_doc(staged.apply(request, patch_id))["artifact"]["undo_id"]
    shutil.copytree(staged.data.parent, tmp_path / "decoy")
    staged.data.parent.rename(tmp_path / "moved")
    staged.data.parent.symlink_to(tmp_path / "decoy", target_is_directory=True)
    e = err(staged.undo(undo_id))
    assert e["code"] == "PATCH_IO_ERROR" and "symbolic link where a directory is expected" in e["message"]
    assert files_below(tmp_path / "decoy") == {"data.jsonl": PATCHED}
    assert files_below(tmp_path / "moved") == {"data.jsonl": PATCHED}


# ---------------------------------------------------------------- crashes

def crash_env(point):
    return {**os.environ, "_VOSTREL_PATCH_CRASH_AT": point}


@pytest.fixture
def crashing(crash_points_exe):
    """Runs the executable whose crash points stop it where the environment says."""
    return lambda *args, env=None: subprocess.run([str(crash_points_exe), *map(str, args)], capture_output=True,
                                                  env=env)


def test_the_released_executable_has_no_crash_points(staged):
    request, patch_id = staged.prepared("--after-json", "4")
    art = ok_doc(staged.apply(request, patch_id, env=crash_env("apply-publish")))["artifact"]
    assert art["outcome"] == "applied" and staged.data.read_bytes() == PATCHED
    assert ok_doc(staged.undo(art["undo_id"], env=crash_env("undo-publish")))["artifact"]["outcome"] == "undone"


def converge(staged, request, patch_id):
    """A retried apply and an undo always end at the new and then the old bytes."""
    art = ok_doc(staged.apply(request, patch_id))["artifact"]
    assert art["outcome"] in ("applied", "already_applied")
    assert staged.data.read_bytes() == PATCHED
    assert ok_doc(staged.undo(art["undo_id"]))["artifact"]["outcome"] in ("undone", "already_undone")
    assert staged.data.read_bytes() == EDITED
    ok_doc(staged.run("check", *staged.pair()))
    return art


@pytest.mark.parametrize("point", ["apply-preimage", "apply-journal", "apply-publish", "apply-phase"])
def test_killed_apply_converges_on_retry(staged, crashing, point):
    request, patch_id = staged.prepared("--after-json", "4")
    killed = staged.apply(request, patch_id, env=crash_env(point), run=crashing)
    assert killed.returncode == -signal.SIGKILL
    assert staged.data.read_bytes() == (EDITED if point in ("apply-preimage", "apply-journal") else PATCHED)
    converge(staged, request, patch_id)


def test_undo_of_an_interrupted_apply_closes_it(staged, crashing):
    request, patch_id = staged.prepared("--after-json", "4")
    assert staged.apply(request, patch_id, env=crash_env("apply-journal"), run=crashing).returncode == -signal.SIGKILL
    (txn,) = (staged.state / "private/patch-transactions").iterdir()
    assert json.loads((txn / "journal.json").read_text())["phase"] == "prepared_apply"
    # The killed apply's copy of the dataset, swept by the undo that closes it.
    copies = lambda: [p.name for p in staged.root.iterdir() if p.name.startswith(".data.jsonl.vostrel-")]
    assert len(copies()) == 1
    undone = ok_doc(staged.undo(txn.name))["artifact"]
    assert undone["outcome"] == "already_undone" and staged.data.read_bytes() == EDITED
    assert copies() == []
    e = err(staged.apply(request, patch_id))
    assert e["code"] == "PATCH_CONFLICT"


@pytest.mark.parametrize("point", ["undo-journal", "undo-publish", "undo-phase"])
def test_killed_undo_converges_on_retry(staged, crashing, point):
    request, patch_id = staged.prepared("--after-json", "4")
    art = ok_doc(staged.apply(request, patch_id))["artifact"]
    killed = staged.undo(art["undo_id"], env=crash_env(point), run=crashing)
    assert killed.returncode == -signal.SIGKILL
    assert staged.data.read_bytes() == (PATCHED if point == "undo-journal" else EDITED)
    assert ok_doc(staged.undo(art["undo_id"]))["artifact"]["outcome"] in ("undone", "already_undone")
    assert staged.data.read_bytes() == EDITED


def test_timed_kills_never_leave_a_mixture(run_core, core_exe, tmp_path):
    rng = random.Random(int(os.environ.get("CRASH_TRIALS_SEED", "13")))
    trials = int(os.environ.get("PATCH_CRASH_TRIALS", "12"))
    calibration = Staged(run_core, tmp_path / "calibration")
    request, patch_id = calibration.prepared("--after-json", "4")
    began = time.monotonic()
    ok_doc(calibration.apply(request, patch_id))
    window = (time.monotonic() - began) * 1.2
    outcomes = {}
    for trial in range(trials):
        staged = Staged(run_core, tmp_path / f"t{trial}")
        request, patch_id = staged.prepared("--after-json", "4")
        start = time.monotonic()
        args = [str(core_exe), "patch-apply", str(request), str(staged.report), *map(str, staged.pair()),
                "--accept-patch", patch_id]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, window))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        assert staged.data.read_bytes() in (EDITED, PATCHED), trial
        outcome = "finished" if proc.returncode == 0 else (
            "killed-new" if staged.data.read_bytes() == PATCHED else "killed-old")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        converge(staged, request, patch_id)
        assert time.monotonic() - start < 30
    print("patch-apply timed kills:", trials, "window", round(window, 3), outcomes)


def test_rerun_sweeps_temporaries_a_killed_writer_left(staged, ended_pid):
    """A writer killed between creating its temporary and publishing it leaves
    the temporary; the rerun finds the file written and sweeps what is dead."""
    request, patch_id = staged.prepared("--after-json", "4")
    art = ok_doc(staged.apply(request, patch_id))["artifact"]
    txn = staged.state / "private/patch-transactions" / art["undo_id"]
    dead = [f".preimage.bin.{ended_pid}.0.tmp", f".journal.json.{ended_pid}.3.tmp"]
    kept = [f".preimage.bin.{os.getpid()}.0.tmp", f".preimage.bin.{ended_pid}.0.tmp.x"]
    for name in dead + kept:
        (txn / name).write_bytes(b"{")
    assert ok_doc(staged.apply(request, patch_id))["artifact"]["outcome"] == "already_applied"
    assert sorted(p.name for p in txn.iterdir()) == sorted(kept + ["journal.json", "preimage.bin"])
    (txn / dead[0]).write_bytes(b"{")
    ok_doc(staged.undo(art["undo_id"]))
    assert dead[0] not in {p.name for p in txn.iterdir()}
