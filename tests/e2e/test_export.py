import json
import os
import subprocess
import sys

import blake3
import pytest

from test_records import cpu_sets, long_jsonl, run_on_cpus
from test_views import canonical_int
from test_workspace import HOLDER, err, head, ok_doc

SPLITS = ["--split", "train=7", "--split", "val=2", "--split", "test=1"]


def records(n):
    rows = []
    for i in range(n):
        key = i * 10 if i % 3 else f"k{i}"
        rows.append(json.dumps({"id": key, "text": "row %d" % i, "n": 1.50}, separators=(",", ":")).encode())
    return b"\n".join(rows) + b"\n"


def id_digest(key):
    if isinstance(key, int):
        payload = b"number\0" + canonical_int(key).encode()
    else:
        payload = b"string\0" + key.encode()
    return blake3.blake3(b"vostrel-jsonl-record-id-v1\0" + payload).digest()


def rebuild(source, seed, weights, max_records):
    """The bundle's shard files, built from the source alone."""
    names = sorted(weights)
    total = sum(weights.values())
    points = {n: weights[n] * 10000 // total for n in names}
    ranking = sorted(names, key=lambda n: (-(weights[n] * 10000 % total), n))
    for n in ranking[:10000 - sum(points.values())]:
        points[n] += 1
    keyed = []
    for line in source.splitlines():
        digest = id_digest(json.loads(line)["id"])
        key = blake3.blake3(b"vostrel-training-split-v1\0" + len(seed).to_bytes(8, "big") + seed.encode()
                            + digest).digest()
        slot = (int.from_bytes(key[:8], "big") * 10000) >> 64
        running = 0
        for index, name in enumerate(names):  # noqa: B007 (index is the split found)
            running += points[name]
            if running > slot:
                break
        keyed.append((index, key, digest, line))
    keyed.sort()
    files = {}
    for index, name in enumerate(names):
        lines = [k[3] + b"\n" for k in keyed if k[0] == index]
        for part in range(0, len(lines), max_records):
            files[f"{name}/part-{part // max_records:05}.jsonl"] = b"".join(lines[part:part + max_records])
    return files


def bundle_files(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in root.rglob("*") if p.is_file()}


@pytest.fixture
def workspace(run_core, tmp_path):
    data = tmp_path / "data.jsonl"
    data.write_bytes(records(40))
    state = tmp_path / "state"
    init = ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    return data, state, init["artifact"]


def test_export_matches_an_independent_rebuild(run_core, workspace, tmp_path):
    data, state, init = workspace
    out = tmp_path / "a/b/c/bundle"
    doc = ok_doc(run_core("export", "--state", state, "--output", out, *SPLITS, "--max-shard-records", "4"))
    art = doc["artifact"]
    manifest = out / "vostrel.bundle.json"
    assert (doc["kind"], doc["decision"]) == ("training_bundle_created", "verify")
    assert doc["next_actions"] == [{"command": "export-info", "args": [
        str(manifest.resolve()), "--verify", "--expect-revision", init["head_revision_id"]]}]
    assert set(art) == {"assurance", "bundle_id", "bytes", "manifest", "records", "source_revision_id",
                        "source_state_id", "splits"}
    assert (art["records"], art["assurance"], art["source_state_id"]) == (40, "structural", init["baseline_state_id"])

    files = bundle_files(out)
    written = json.loads(files.pop("vostrel.bundle.json"))
    expected = rebuild(data.read_bytes(), "vostrel-v1", {"train": 7, "val": 2, "test": 1}, 4)
    assert files == expected
    assert [s["path"] for s in written["shards"]] == sorted(expected)
    for shard in written["shards"]:
        body = expected[shard["path"]]
        assert shard["shard_id"] == "shard_" + blake3.blake3(b"vostrel-training-shard-v1\0" + body).hexdigest()
        assert (shard["bytes"], shard["records"]) == (len(body), body.count(b"\n"))
    assert written["config"]["splits"] == [{"name": "test", "weight": 1000}, {"name": "train", "weight": 7000},
                                           {"name": "val", "weight": 2000}]
    assert "view" not in written and written["bundle_id"] == art["bundle_id"]
    assert sorted(p.name for p in out.parent.iterdir()) == ["bundle"]

    # Same configuration written another way: the same bundle, byte for byte.
    again = ok_doc(run_core("export", "--state", state, "--output", tmp_path / "again", "--split", "val=20",
                            "--split", "test=10", "--split", "train=70", "--max-shard-records", "4"))
    assert again["artifact"]["bundle_id"] == art["bundle_id"]
    assert bundle_files(tmp_path / "again") == bundle_files(out)

    info = ok_doc(run_core("export-info", manifest))
    assert (info["kind"], info["decision"], info["artifact"]["verified"]) == ("training_bundle_info", "verify", False)
    assert info["next_actions"] == [{"command": "export-info", "args": [str(manifest), "--verify"]}]
    verified = ok_doc(run_core("export-info", manifest, "--verify", "--consumer-plan", "--split", "train",
                               "--expect-revision", init["head_revision_id"]))
    assert (verified["decision"], verified["next_actions"]) == ("ready", [])
    plan = verified["artifact"]["consumer_plan"]
    assert [s["name"] for s in plan["splits"]] == ["train"]
    assert plan["records"] == art["splits"]["train"]["records"]
    assert [s["relative_path"] for s in plan["splits"][0]["shards"]] == [p for p in sorted(expected)
                                                                         if p.startswith("train/")]


def test_export_threads_follow_the_cpus_it_may_use(run_core, core_exe, tmp_path):
    data = tmp_path / "data.jsonl"
    long_jsonl(data)
    state = tmp_path / "state"
    ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    bundles = []
    for k, cpus in enumerate(cpu_sets()):
        out = tmp_path / f"bundle-{k}"
        doc, most = run_on_cpus([core_exe, "export", "--state", state, "--output", out, *SPLITS,
                                 "--max-shard-records", "5000"], cpus)
        assert most <= len(cpus), (sorted(cpus), most)
        if len(cpus) <= 2:
            assert most == len(cpus), (sorted(cpus), most)
        verified, most = run_on_cpus([core_exe, "export-info", out / "vostrel.bundle.json", "--verify"], cpus)
        assert most <= len(cpus), (sorted(cpus), most)
        bundles.append((json.loads(doc)["artifact"]["bundle_id"], bundle_files(out),
                        verified.replace(str(out).encode(), b"BUNDLE")))
    assert len(bundles[0][1]) > 12
    assert bundles[1] == bundles[0] and bundles[2] == bundles[0]


def test_export_sweeps_the_staging_of_killed_exports(run_core, workspace, tmp_path, ended_pid):
    data, state, init = workspace
    stale = tmp_path / f".vostrel-export-{ended_pid}-other-bundle-1700000000000000000"
    (stale / "bundle" / "train").mkdir(parents=True)
    (stale / "bundle" / "train" / "shard-00000.jsonl").write_bytes(b"{}\n")
    live = tmp_path / f".vostrel-export-{os.getpid()}-bundle-1700000000000000000"
    live.mkdir()
    ok_doc(run_core("export", "--state", state, "--output", tmp_path / "bundle", *SPLITS))
    assert not stale.exists() and live.is_dir()


def test_export_refusals_leave_no_bundle(run_core, workspace, tmp_path):
    data, state, init = workspace
    # The split configuration is checked before the store is opened.
    out = run_core("export", "--state", tmp_path / "missing", "--output", tmp_path / "o", "--split", "Train=1")
    e = err(out)
    assert e["code"] == "INVALID_ARGUMENT" and e["message"].startswith('invalid training split name "Train"; use NAME=')
    assert json.loads(out.stderr)["next_actions"] == [{"args": ["--split", "train=7", "--split", "val=2",
                                                                "--split", "test=1"], "command": "export"}]
    (tmp_path / "exists").mkdir()
    cases = [
        (["--output", state / "inside"], "INVALID_ARGUMENT",
         "training export output must stay outside the workspace state directory"),
        (["--output", tmp_path], "INVALID_ARGUMENT",
         "training export output must stay outside the workspace state directory"),
        (["--output", tmp_path / "exists"], "INVALID_ARGUMENT", "training export output already exists"),
        (["--output", tmp_path / "o", "--revision", "rev_" + "0" * 64], "INVALID_ARGUMENT",
         "revision is not reachable from this workspace HEAD"),
    ]
    for args, code, message in cases:
        e = err(run_core("export", "--state", state, *SPLITS, *args))
        assert (e["code"], e["message"]) == (code, message), args
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.jsonl", "exists", "state"]

    data.write_bytes(records(40) + b'{"id":"new"}\n')
    e = err(run_core("export", "--state", state, *SPLITS, "--output", tmp_path / "o"))
    assert (e["code"], e["message"]) == ("UNSTAGED_CHANGES", "live JSONL dataset differs from sealed HEAD; seal it "
                                         "before export")
    assert not (tmp_path / "o").exists()
    # Whatever else is wrong, an edited dataset is refused as such, and the
    # private copy it was caught on is gone.
    recipe = tmp_path / "recipe.json"
    recipe.write_text(json.dumps(VIEW_RECIPE))
    for args in (["--output", tmp_path / "exists"], ["--output", tmp_path / "o", "--view", recipe]):
        e = err(run_core("export", "--state", state, *SPLITS, *args))
        assert e["message"] == "live JSONL dataset differs from sealed HEAD; seal it before export", args
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.jsonl", "exists", "recipe.json", "state"]
    # The stored revision needs no live file at all.
    data.unlink()
    ok_doc(run_core("export", "--state", state, *SPLITS, "--output", tmp_path / "o",
                    "--revision", init["head_revision_id"]))
    blob = next((state / "objects/jsonl-blobs").iterdir())
    blob.unlink()
    e = err(run_core("export", "--state", state, *SPLITS, "--output", tmp_path / "p",
                     "--revision", init["head_revision_id"]), status=4)
    assert e["code"] == "REVISION_CONTENT_UNAVAILABLE" and not (tmp_path / "p").exists()


def test_detached_export_needs_a_direct_child_of_head(run_core, workspace, tmp_path):
    data, state, init = workspace
    root = init["head_revision_id"]
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "edit", "--task-id", "t-1"))
    data.write_bytes(records(40).replace(b'"row 1"', b'"row one"'))
    ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))
    check = ok_doc(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))["artifact"]
    accept = ["--accept-report", check["report_content_id"]] if check["findings"] else []
    child = ok_doc(run_core("seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                            "--detached", "--message", "m", *accept))["artifact"]["revision_id"]
    assert head(state) == root

    e = err(run_core("export", "--state", state, *SPLITS, "--output", tmp_path / "o", "--revision", child))
    assert e["message"] == "revision is not reachable from this workspace HEAD"
    e = err(run_core("export", "--state", state, *SPLITS, "--output", tmp_path / "o", "--revision", root,
                     "--allow-detached"))
    assert (e["code"], e["message"]) == (
        "INVALID_ARGUMENT", "detached export requires a keyed JSONL revision directly based on current HEAD")
    doc = ok_doc(run_core("export", "--state", state, *SPLITS, "--output", tmp_path / "o", "--revision", child,
                          "--allow-detached"))
    assert doc["artifact"]["source_revision_id"] == child and "view_id" not in doc["artifact"]
    # A subset view never rides along with a detached export.
    (tmp_path / "recipe.json").write_text("{}")
    e = err(run_core("export", "--state", state, *SPLITS, "--output", tmp_path / "v", "--revision", child,
                     "--allow-detached", "--view", tmp_path / "recipe.json"))
    assert e["code"] == "INVALID_ARGUMENT" and not (tmp_path / "v").exists()


@pytest.mark.parametrize("mode,busy", [("ex", True), ("sh", False)])
def test_export_takes_the_shared_lock(run_core, workspace, tmp_path, mode, busy):
    state = workspace[1]
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(state / ".workspace.lock"), mode],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        out = run_core("export", "--state", state, *SPLITS, "--output", tmp_path / "o")
    finally:
        holder.stdin.close()
        holder.wait()
    if busy:
        assert err(out)["code"] == "WORKSPACE_BUSY" and not (tmp_path / "o").exists()
    else:
        assert ok_doc(out)["artifact"]["records"] == 40


def test_export_info_codes(run_core, workspace, tmp_path):
    state = workspace[1]
    out = tmp_path / "bundle"
    ok_doc(run_core("export", "--state", state, "--output", out, "--split", "all=1"))
    manifest = out / "vostrel.bundle.json"
    shard = out / "all/part-00000.jsonl"

    e = err(run_core("export-info", manifest, "--consumer-plan"))
    assert e["code"] == "INVALID_ARGUMENT"
    e = err(run_core("export-info", manifest, "--verify", "--require-assurance", "quality_policy"))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "training bundle does not meet the required assurance")

    body = shard.read_bytes()
    shard.chmod(0o600)
    shard.write_bytes(body.replace(b'"row 1"', b'"row 9"'))
    e = err(run_core("export-info", manifest, "--verify"))
    assert (e["code"], e["message"]) == ("INVALID_BUNDLE", "training shard does not match its manifest descriptor")
    shard.unlink()
    (tmp_path / "outside.jsonl").write_bytes(body)
    shard.symlink_to(tmp_path / "outside.jsonl")
    e = err(run_core("export-info", manifest, "--verify"))
    assert e["code"] == "BUNDLE_IO_ERROR" and e["message"].startswith("cannot open training shard: ")
    # Without --verify no shard is opened.
    assert ok_doc(run_core("export-info", manifest))["artifact"]["verified"] is False

    text = manifest.read_text()
    manifest.chmod(0o600)
    manifest.write_text(text.replace('"records": 40', '"records": 41', 1))
    e = err(run_core("export-info", manifest))
    assert e["code"] == "INVALID_BUNDLE"


VIEW_RECIPE = {"namespace": "vostrel", "kind": "subset_view", "schema_version": 1,
               "where": [{"field": "id", "op": "exists"}], "sample": {"rate_bps": 5000, "seed": "s"}}


def bundle_id(manifest):
    """The bundle identity recomputed from the manifest's members in file order."""
    body = {k: v for k, v in manifest.items() if k != "bundle_id"}
    compact = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
    return "bundle_" + blake3.blake3(b"vostrel-training-bundle-v1\0" + compact).hexdigest()


def test_view_export_binds_the_selected_records(run_core, workspace, tmp_path):
    data, state, init = workspace
    recipe = tmp_path / "recipe.json"
    recipe.write_text(json.dumps(VIEW_RECIPE))
    view = ok_doc(run_core("view-check", "--state", state, "--recipe", recipe))["artifact"]
    assert 0 < view["selected_records"] < 40
    out = tmp_path / "bundle"
    art = ok_doc(run_core("export", "--state", state, "--output", out, "--split", "all=1", "--view", recipe))["artifact"]
    assert (art["recipe_id"], art["view_id"], art["records"]) == (
        view["recipe_id"], view["view_id"], view["selected_records"])
    manifest_path = out / "vostrel.bundle.json"
    manifest = json.loads(manifest_path.read_text())
    assert list(manifest) == ["namespace", "kind", "schema_version", "source", "view", "config", "records", "bytes",
                              "splits", "shards", "bundle_id"]
    assert bundle_id(manifest) == manifest["bundle_id"] == art["bundle_id"]
    info = ok_doc(run_core("export-info", manifest_path, "--verify"))["artifact"]
    assert (info["recipe_id"], info["view_id"]) == (view["recipe_id"], view["view_id"])

    # A record edited in place, every count and identity rewritten to agree:
    # only the view identity, which covers each record's content, tells.
    shard = out / "all/part-00000.jsonl"
    body = shard.read_bytes().replace(b'"row ', b'"ROW ', 1)
    shard.chmod(0o600)
    shard.write_bytes(body)
    manifest["shards"][0]["shard_id"] = "shard_" + blake3.blake3(b"vostrel-training-shard-v1\0" + body).hexdigest()
    manifest["bundle_id"] = bundle_id(manifest)
    manifest_path.chmod(0o600)
    manifest_path.write_text(json.dumps(manifest, indent=2))
    e = err(run_core("export-info", manifest_path, "--verify"))
    assert (e["code"], e["message"]) == ("INVALID_BUNDLE", "training bundle records do not match its subset view")


@pytest.mark.parametrize("recipe,code,message", [
    (dict(VIEW_RECIPE, where=[{"field": "id", "op": "missing"}]), "VIEW_EMPTY",
     "subset view selects no records; no training bundle was created"),
    ({"namespace": "vostrel"}, "INVALID_RECIPE", None),
])
def test_view_refusals_create_nothing(run_core, workspace, tmp_path, recipe, code, message):
    state = workspace[1]
    (tmp_path / "r.json").write_text(json.dumps(recipe))
    e = err(run_core("export", "--state", state, "--output", tmp_path / "o", "--split", "all=1",
                     "--view", tmp_path / "r.json"))
    assert e["code"] == code and (message is None or e["message"] == message)
    assert not (tmp_path / "o").exists()
    # The view is refused before an existing output is.
    (tmp_path / "o").mkdir()
    e = err(run_core("export", "--state", state, "--output", tmp_path / "o", "--split", "all=1",
                     "--view", tmp_path / "r.json"))
    assert e["code"] == code and (message is None or e["message"] == message)
