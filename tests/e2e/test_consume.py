import json
import os

import pytest

from test_workspace import err, ok_doc

SOURCE = b"".join(json.dumps({"id": i, "text": "t" * (i % 5)}).encode() + b"\n" for i in range(40))


def export_bundle(run_core, tmp_path):
    """A workspace of SOURCE and its exported bundle: (state, manifest path)."""
    data = tmp_path / "data.jsonl"
    data.write_bytes(SOURCE)
    state = tmp_path / "state"
    ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    out = tmp_path / "bundle"
    ok_doc(run_core("export", "--state", state, "--output", out, "--seed", "s", "--split", "train=3",
                    "--split", "val=1", "--max-shard-records", "7"))
    return state, out / "vostrel.bundle.json"


@pytest.fixture
def bundle(run_core, tmp_path):
    return export_bundle(run_core, tmp_path)


def plan(run_core, manifest, tmp_path, *extra, split="train", run="r1", plan_name="plan.json"):
    return run_core("consume-plan", manifest, "--split", split, "--consumer", "pytorch", "--run-id", "run 1",
                    "--output", tmp_path / "runs" / run, "--plan", tmp_path / "plans" / plan_name, *extra)


def test_plan_then_info_binds_one_verified_split(run_core, bundle, tmp_path):
    state, manifest = bundle
    doc = ok_doc(plan(run_core, manifest, tmp_path))
    art = doc["artifact"]
    assert (doc["kind"], doc["decision"]) == ("training_consumption_planned", "consume")
    plan_path = tmp_path.resolve() / "plans/plan.json"
    assert doc["next_actions"] == [{"command": "consume-info",
                                    "args": [str(plan_path), "--verify", "--accept-plan", art["consumption_plan_id"]]}]
    written = json.loads(plan_path.read_text())
    assert list(written) == ["namespace", "kind", "schema_version", "consumption_plan_id", "run_id", "consumer",
                             "manifest_path", "run_dir", "bundle_id", "source", "split", "records", "bytes", "shards"]
    assert written["manifest_path"] == str(manifest.resolve())
    assert written["run_dir"] == str(tmp_path.resolve() / "runs/r1") == art["run_dir"]
    assert not (tmp_path / "runs/r1").exists() and (tmp_path / "runs").is_dir()
    assert art["records"] == sum(s["records"] for s in written["shards"]) and art["shards"] == len(written["shards"])
    assert all(s["split"] == "train" for s in written["shards"]) and art["shards"] > 1

    action = doc["next_actions"][0]
    info = ok_doc(run_core(action["command"], *action["args"]))
    assert (info["kind"], info["decision"], info["next_actions"]) == ("training_consumption_info", "consume", [])
    runtime = info["artifact"]
    assert runtime["verified"] is True and runtime["plan_path"] == str(plan_path)
    assert {k: runtime[k] for k in written if k not in ("namespace", "kind")} == \
        {k: written[k] for k in written if k not in ("namespace", "kind")}

    # A moved plan keeps its identity and reports where it was read.
    moved = tmp_path / "moved.json"
    moved.write_bytes(plan_path.read_bytes())
    again = ok_doc(run_core("consume-info", moved, "--verify", "--accept-plan", art["consumption_plan_id"]))
    assert again["artifact"]["plan_path"] == str(moved.resolve())

    # Any other identity, even the right one in upper case, is refused after the plan was checked.
    e = err(run_core("consume-info", plan_path, "--verify", "--accept-plan", art["consumption_plan_id"].upper()))
    assert (e["code"], e["message"]) == ("CONSUMPTION_NOT_AUTHORIZED",
                                         "accepted training consumption plan identity does not match")


def test_plans_are_stale_once_the_bundle_changes(run_core, bundle, tmp_path):
    state, manifest = bundle
    art = ok_doc(plan(run_core, manifest, tmp_path))["artifact"]
    accept = ["--verify", "--accept-plan", art["consumption_plan_id"]]
    shard = sorted((manifest.parent / "val").iterdir())[0]
    shard.write_bytes(shard.read_bytes().replace(b"t", b"u", 1))
    e = err(run_core("consume-info", art["plan"], *accept))
    assert (e["code"], e["message"]) == ("STALE_CONSUMPTION_INPUT",
                                         "training consumption bundle or split changed after planning")

    # An edited plan fails its own integrity check first.
    written = json.loads(open(art["plan"]).read())
    written["run_dir"] = "/elsewhere"
    open(art["plan"], "w").write(json.dumps(written))
    e = err(run_core("consume-info", art["plan"], *accept))
    assert (e["code"], e["message"]) == ("INVALID_CONSUMPTION_PLAN",
                                         "training consumption plan identity does not match its content")


def test_publication_paths_are_recorded_verbatim(run_core, bundle, tmp_path):
    state, manifest = bundle
    local = ok_doc(plan(run_core, manifest, tmp_path))
    published = ok_doc(plan(run_core, manifest, tmp_path, "--published-manifest", "/pub//b/vostrel.bundle.json",
                            "--published-run-dir", "/pub/runs/r2", run="r2", plan_name="p2.json"))
    assert published["kind"] == local["kind"] and published["decision"] == local["decision"]
    assert [a["command"] for a in published["next_actions"]] == ["consume-info"]
    assert published["artifact"]["run_dir"] == "/pub/runs/r2"
    written = json.loads((tmp_path / "plans/p2.json").read_text())
    assert written["manifest_path"] == "/pub//b/vostrel.bundle.json"
    assert published["artifact"]["consumption_plan_id"] != local["artifact"]["consumption_plan_id"]
    # The published manifest does not exist here, so the plan cannot be verified here.
    e = err(run_core("consume-info", tmp_path / "plans/p2.json", "--verify", "--accept-plan",
                     published["artifact"]["consumption_plan_id"]))
    assert e["code"] == "STALE_CONSUMPTION_INPUT"
    # Only the manifest is published: the local run directory is recorded.
    only = ok_doc(plan(run_core, manifest, tmp_path, "--published-manifest", "/pub/b/vostrel.bundle.json",
                       run="r3", plan_name="p3.json"))
    assert only["artifact"]["run_dir"] == str(tmp_path.resolve() / "runs/r3")


def test_refusals_leave_no_plan(run_core, bundle, tmp_path):
    state, manifest = bundle
    (tmp_path / "runs/exists").mkdir(parents=True)
    (tmp_path / "plans").mkdir()
    (tmp_path / "plans/taken.json").write_text("{}")
    os.symlink(tmp_path / "nowhere", tmp_path / "runs/dangling")
    base = ["--consumer", "pytorch", "--run-id", "r"]
    cases = [
        (["--split", "train", "--consumer", "pytorch", "--run-id", "r" * 257], "runs/a", "plans/a.json",
         "INVALID_ARGUMENT", "training consumption run ID must contain 1 to 256 non-control UTF-8 bytes"),
        (["--split", "train", "--consumer", "PyTorch", "--run-id", "r"], "runs/a", "plans/a.json",
         "INVALID_ARGUMENT", "training consumption consumer must be python, pytorch, or huggingface"),
        (["--split", "test", *base], "runs/a", "plans/a.json", "INVALID_ARGUMENT", "training bundle split was not found"),
        (["--split", "train", *base], "runs/exists", "plans/a.json",
         "INVALID_ARGUMENT", "training consumption run directory must not already exist"),
        (["--split", "train", *base], "runs/dangling", "plans/a.json",
         "INVALID_ARGUMENT", "training consumption run directory must not already exist"),
        (["--split", "train", *base], "runs/a", "plans/taken.json",
         "INVALID_ARGUMENT", "training consumption plan must name a new file"),
        (["--split", "train", *base], "same", "same",
         "INVALID_ARGUMENT", "training consumption manifest, run, and plan paths must be distinct"),
        (["--split", "train", *base], "runs/a", "plans/..",
         "INVALID_ARGUMENT", "training consumption plan has no file name"),
    ]
    for options, run_dir, plan_path, code, message in cases:
        e = err(run_core("consume-plan", manifest, *options, "--output", tmp_path / run_dir, "--plan",
                         tmp_path / plan_path))
        assert (e["code"], e["message"]) == (code, message), options
    assert not (tmp_path / "plans/a.json").exists() and not (tmp_path / "same").exists()
    assert (tmp_path / "plans/taken.json").read_text() == "{}"
    e = err(run_core("consume-plan", manifest, "--split", "train", *base, "--output", tmp_path / "runs/b",
                     "--plan", manifest))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT",
                                         "training consumption manifest, run, and plan paths must be distinct")

    e = err(run_core("consume-info", tmp_path / "plans", "--verify", "--accept-plan", "consume_x"))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "training consumption plan must be a regular file")
    e = err(run_core("consume-info", tmp_path / "missing.json", "--verify", "--accept-plan", "consume_x"))
    assert e["code"] == "CONSUMPTION_IO_ERROR"
    assert e["message"].startswith("cannot inspect training consumption plan: ")
