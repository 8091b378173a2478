import json
import subprocess
import sys

import pytest

from test_workspace import HOLDER, dataset, err, head, noise, ok_doc, store_snapshot, workspace  # noqa: F401


def begin(run_core, state, task="t-1", *extra):
    return ok_doc(run_core("changeset-begin", "--state", state, "--intent", "add a cat", "--task-id", task, *extra))


def stage(run_core, state, change="@active"):
    return ok_doc(run_core("changeset-stage", "--state", state, "--change", change))


def objects(state, kind):
    directory = state / "objects" / kind
    return sorted(p.name for p in directory.iterdir()) if directory.exists() else []


def test_declare_stage_check_plan_seal(run_core, workspace):
    dataset, state = workspace
    root = head(state)
    declared = begin(run_core, state)
    decl = declared["artifact"]
    assert (declared["kind"], declared["decision"]) == ("change_declared", "edit")
    assert (decl["schema_version"], decl["actor_kind"], decl["base_revision_id"]) == (1, "agent", root)
    assert "base_state_id" not in decl and decl["change_id"].startswith("chg_")
    assert declared["next_actions"] == [
        {"args": ["--state", str(state), "--change", decl["change_id"]], "command": "changeset-stage"}]

    noise(dataset / "train/cat/new.png", 4242)
    staged = stage(run_core, state)
    cs = staged["artifact"]
    assert (staged["kind"], staged["decision"]) == ("changeset_staged", "review")
    assert cs["change_id"] == decl["change_id"] and cs["summary"] == {
        "added": 1, "removed": 0, "replaced": 0, "moved": 0}
    # The alias never reaches the next action: the exact pair does.
    assert staged["next_actions"] == [{"args": ["--state", str(state), "--change", cs["change_id"],
                                                "--changeset", cs["changeset_id"]], "command": "check"}]
    pair = ["--change", cs["change_id"], "--changeset", cs["changeset_id"]]

    status = ok_doc(run_core("status", "--state", state, *pair))["artifact"]
    assert (status["decision"], status["unstaged_changes"], status["clean"], status["changed_files"]) == (
        "review", False, False, 1)
    assert status["staged_inventory_id"] == status["current_inventory_id"] == cs["candidate_inventory_id"]
    assert (status["head_revision_id"], status["change_id"]) == (root, cs["change_id"])

    check = ok_doc(run_core("check", "--state", state, "--change", "@latest", "--changeset", "@active"))
    art = check["artifact"]
    assert (art["decision"], art["change_id"], art["changeset_id"]) == ("seal", cs["change_id"], cs["changeset_id"])
    report = json.loads((state / "latest.review.json").read_text())
    assert (report["metadata"]["change_id"], report["metadata"]["changeset_id"]) == (
        cs["change_id"], cs["changeset_id"])
    assert check["next_actions"][-1] == {
        "args": ["--state", str(state), *pair, "--accept-report", art["report_content_id"]], "command": "seal"}

    plan = ok_doc(run_core("review-plan", "--state", state, *pair))
    assert plan["kind"] == "remediation_plan_created"
    assert plan["artifact"]["report_content_id"] == art["report_content_id"]

    e = err(run_core("seal", "--state", state, *pair))
    assert e["message"] == "a passing review with findings requires --accept-report " + art["report_content_id"]
    sealed = ok_doc(run_core("seal", "--state", state, *pair, "--accept-report", art["report_content_id"]))
    s = sealed["artifact"]
    assert (s["change_id"], s["changeset_id"], s["parent_revision_id"]) == (cs["change_id"], cs["changeset_id"], root)
    assert head(state) == s["revision_id"]
    revision = json.loads((state / "objects/revisions" / (s["revision_id"] + ".json")).read_text())
    assert revision["provenance"]["task_id"] == cs["changeset_id"]

    # HEAD moved on: the declaration no longer counts, and its base is not HEAD's.
    e = err(run_core("changeset-stage", "--state", state, "--change", "@active"))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "cannot resolve --change @active: found 0 compatible "
                                         "active change declarations; pass one explicit chg_... ID")
    e = err(run_core("changeset-stage", "--state", state, "--change", cs["change_id"]))
    assert e["message"] == "change declaration does not belong to this dataset workspace"


def test_declarations_are_content_addressed_and_aliases_refuse_to_choose(run_core, workspace):
    dataset, state = workspace
    first = begin(run_core, state)["artifact"]["change_id"]
    assert begin(run_core, state)["artifact"]["change_id"] == first
    assert objects(state, "change-declarations") == [first + ".json"]
    second = begin(run_core, state, "t-2", "--actor-kind", "human")["artifact"]
    assert second["actor_kind"] == "human"
    noise(dataset / "train/cat/new.png", 4242)
    e = err(run_core("changeset-stage", "--state", state, "--change", "@latest"))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "cannot resolve --change @latest: found 2 compatible "
                                         "active change declarations; pass one explicit chg_... ID")
    e = err(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))
    assert e["message"] == ("cannot resolve --change @active: found 2 compatible active change declarations; "
                            "pass one explicit chg_... ID")
    # Only one of them staged: the pair is unique.
    staged = stage(run_core, state, first)["artifact"]
    check = ok_doc(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))
    assert check["artifact"]["changeset_id"] == staged["changeset_id"]


def test_two_stagings_of_one_declaration(run_core, workspace):
    dataset, state = workspace
    change = begin(run_core, state)["artifact"]["change_id"]
    e = err(run_core("changeset-stage", "--state", state, "--change", change))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "cannot stage an empty dataset changeset")
    e = err(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))
    assert e["message"] == ("cannot resolve --changeset @latest: found 0 compatible staged changesets for "
                            f"{change}; run changeset-stage first")

    noise(dataset / "train/cat/new.png", 4242)
    first = stage(run_core, state)["artifact"]["changeset_id"]
    assert stage(run_core, state)["artifact"]["changeset_id"] == first
    (dataset / "train/dog/0.png").rename(dataset / "train/dog/moved.png")
    second = stage(run_core, state)["artifact"]
    assert second["changeset_id"] != first and second["summary"]["moved"] == 1
    e = err(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))
    assert e["message"] == ("cannot resolve @active/@latest: found 2 compatible staged change pairs; pass explicit "
                            "chg_... and changeset_... IDs")
    e = err(run_core("check", "--state", state, "--change", change, "--changeset", "@latest"))
    assert e["message"] == (f"cannot resolve --changeset @latest: found 2 compatible staged changesets for {change}; "
                            "pass one explicit changeset_... ID")
    check = ok_doc(run_core("check", "--state", state, "--change", "@active", "--changeset", second["changeset_id"]))
    assert check["artifact"]["changeset_id"] == second["changeset_id"]
    # The review now belongs to the second changeset; the first one must be checked again.
    e = err(run_core("review-plan", "--state", state, "--change", change, "--changeset", first))
    assert e["code"] == "UNSTAGED_CHANGES"


def test_unstaged_edits_are_refused_and_change_nothing(run_core, workspace):
    dataset, state = workspace
    change = begin(run_core, state)["artifact"]["change_id"]
    noise(dataset / "train/cat/new.png", 4242)
    cs = stage(run_core, state)["artifact"]
    pair = ["--change", change, "--changeset", cs["changeset_id"]]
    check = ok_doc(run_core("check", "--state", state, *pair))["artifact"]
    noise(dataset / "train/dog/1.png", 999)

    status = ok_doc(run_core("status", "--state", state, *pair))
    assert (status["decision"], status["artifact"]["unstaged_changes"]) == ("stage", True)
    assert status["next_actions"] == [
        {"args": ["--state", str(state), "--change", change], "command": "changeset-stage"}]
    before = store_snapshot(state)
    for command, message in [
        ("check", "live dataset differs from the staged changeset; stage it again before check"),
        ("review-plan", "live dataset differs from the staged changeset; stage and check it again before plan"),
        ("seal", "live dataset differs from the staged changeset; stage and check it again"),
    ]:
        extra = ["--accept-report", check["report_content_id"]] if command == "seal" else []
        e = err(run_core(command, "--state", state, *pair, *extra))
        assert (e["code"], e["message"]) == ("UNSTAGED_CHANGES", message)
    assert store_snapshot(state) == before
    e = err(run_core("changeset-begin", "--state", state, "--intent", "i", "--task-id", "t"))
    assert (e["code"], e["message"]) == (
        "INVALID_ARGUMENT", "changeset begin requires a clean workspace; seal or restore current edits first")


@pytest.mark.parametrize("edit,code,message", [
    ("findings", "WORKSPACE_ERROR", "latest workspace review does not match the review of HEAD and the live dataset"),
    ("binding", "UNSTAGED_CHANGES", "latest workspace review is not bound to the requested staged changeset"),
])
def test_seal_refuses_an_edited_review(run_core, workspace, edit, code, message):
    dataset, state = workspace
    change = begin(run_core, state)["artifact"]["change_id"]
    noise(dataset / "train/cat/new.png", 4242)
    cs = stage(run_core, state)["artifact"]
    pair = ["--change", change, "--changeset", cs["changeset_id"]]
    ok_doc(run_core("check", "--state", state, *pair))
    review = state / "latest.review.json"
    doc = json.loads(review.read_text())
    if edit == "findings":
        doc["findings"] = []
    else:
        doc["metadata"]["changeset_id"] = "changeset_" + "0" * 64
    review.write_text(json.dumps(doc, indent=2))
    before = store_snapshot(state)
    e = err(run_core("seal", "--state", state, *pair))
    assert (e["code"], e["message"]) == (code, message)
    assert store_snapshot(state) == before


@pytest.mark.parametrize("args,code,message", [
    (["--detached"], "INVALID_ARGUMENT", "detached sealing requires a keyed JSONL workspace"),
    (["--message", ""], "INVALID_ARGUMENT", "message must contain 1 to 4096 UTF-8 bytes"),
    (["--threads", "9"], "INVALID_ARGUMENT", "threads must be between 1 and 8"),
])
def test_changeset_seal_argument_refusals(run_core, workspace, args, code, message):
    dataset, state = workspace
    change = begin(run_core, state)["artifact"]["change_id"]
    noise(dataset / "train/cat/new.png", 4242)
    cs = stage(run_core, state)["artifact"]
    before = store_snapshot(state)
    e = err(run_core("seal", "--state", state, "--change", change, "--changeset", cs["changeset_id"], *args))
    assert (e["code"], e["message"]) == (code, message)
    assert store_snapshot(state) == before


def test_explicit_pair_that_does_not_belong_together(run_core, workspace):
    dataset, state = workspace
    first = begin(run_core, state)["artifact"]["change_id"]
    other = begin(run_core, state, "t-2")["artifact"]["change_id"]
    noise(dataset / "train/cat/new.png", 4242)
    cs = stage(run_core, state, first)["artifact"]["changeset_id"]
    e = err(run_core("check", "--state", state, "--change", other, "--changeset", cs))
    assert e["message"] == "staged changeset does not match its declaration or workspace base"
    # An alias spelt otherwise is an identity, which the store refuses.
    e = err(run_core("check", "--state", state, "--change", "@ACTIVE", "--changeset", cs))
    assert e["code"] == "WORKSPACE_ERROR"


@pytest.mark.parametrize("command", ["changeset-begin", "changeset-stage"])
def test_changeset_commands_need_the_exclusive_lock(run_core, workspace, command):
    state = workspace[1]
    args = ["--intent", "i", "--task-id", "t"] if command == "changeset-begin" else ["--change", "@active"]
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(state / ".workspace.lock"), "sh"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        out = run_core(command, "--state", state, *args)
    finally:
        holder.stdin.close()
        holder.wait()
    assert err(out)["code"] == "WORKSPACE_BUSY"
