import json
import os
import struct

import blake3
import pytest

from test_workspace import err, noise, ok_doc

U64 = struct.Struct(">Q")


def canonical_int(n):
    if n == 0:
        return "0e0"
    digits = str(abs(n))
    stripped = digits.rstrip("0")
    return ("-" if n < 0 else "") + stripped + "e" + str(len(digits) - len(stripped))


def encode(v):
    """The typed canonical encoding of a record value (ints, strings, objects)."""
    if isinstance(v, int):
        return b"d" + canonical_int(v).encode()
    if isinstance(v, str):
        return b"s" + U64.pack(len(v.encode())) + v.encode()
    items = sorted((k.encode(), x) for k, x in v.items())
    return b"o" + U64.pack(len(items)) + b"".join(U64.pack(len(k)) + k + encode(x) for k, x in items)


def id_digest(key):
    return blake3.blake3(b"vostrel-jsonl-record-id-v1\0number\0" + canonical_int(key).encode()).digest()


def content_digest(record):
    return blake3.blake3(b"vostrel-jsonl-record-v1\0" + encode(record)).digest()


def sampled(seed, rate, digest):
    h = blake3.blake3(b"vostrel-subset-sample-v1\0" + U64.pack(len(seed)) + seed.encode() + digest).digest()
    return (int.from_bytes(h[:8], "big") * 10000) >> 64 < rate


RECORDS = [{"id": i, "split": "a" if i % 3 else "b", "n": i % 10} for i in range(60)]
# Blank lines and CRLF ends count toward the source identity, not toward records.
SOURCE = b"".join(json.dumps(r).encode() + (b"\r\n" if i % 7 == 0 else b"\n") + (b"  \n" if i == 5 else b"")
                  for i, r in enumerate(RECORDS))
# Written out of canonical form on purpose: number notation and clause order.
RECIPE = {"namespace": "vostrel", "kind": "subset_view", "schema_version": 1,
          "where": [{"field": "split", "op": "eq", "value": "a"}, {"field": "n", "op": "gte", "value": 0.5e1}],
          "sample": {"rate_bps": 5000, "seed": "s"}}
CANONICAL_RECIPE = (b'{"namespace":"vostrel","kind":"subset_view","schema_version":1,"where":['
                    b'{"field":"n","op":"gte","value":5e0},{"field":"split","op":"eq","value":"a"}],'
                    b'"sample":{"rate_bps":5000,"seed":"s"}}')


@pytest.fixture
def workspace(run_core, tmp_path):
    data = tmp_path / "data.jsonl"
    data.write_bytes(SOURCE)
    state = tmp_path / "state"
    init = ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    return data, state, init["artifact"]


def write_recipe(path, recipe=RECIPE):
    path.write_text(json.dumps(recipe))
    return path


def test_view_check_matches_an_independent_resolution(run_core, workspace, tmp_path):
    data, state, init = workspace
    write_recipe(tmp_path / "recipe.json")
    doc = ok_doc(run_core("view-check", "--state", "state", "--recipe", "recipe.json", cwd=tmp_path))
    art = doc["artifact"]

    selected = sorted((id_digest(r["id"]), content_digest(r)) for r in RECORDS
                      if r["split"] == "a" and r["n"] >= 5 and sampled("s", 5000, id_digest(r["id"])))
    assert 0 < len(selected) < 30
    revision = json.loads((state / "objects/revisions" / f"{init['head_revision_id']}.json").read_text())
    source = {"dataset_id": init["dataset_id"], "revision_id": init["head_revision_id"],
              "state_id": init["baseline_state_id"],
              "dataset_content_id": "records_" + blake3.blake3(b"vostrel-jsonl-recordset-v1\0" + SOURCE).hexdigest(),
              "id_field": "id", "assurance": "structural"}
    if revision.get("accepted_report_id"):
        source["accepted_report_id"] = revision["accepted_report_id"]
    recipe_id = "recipe_" + blake3.blake3(b"vostrel-subset-recipe-v1\0" + CANONICAL_RECIPE).hexdigest()
    view = blake3.blake3(b"vostrel-subset-view-v1\0" + json.dumps(source, separators=(",", ":")).encode()
                         + U64.pack(len(recipe_id)) + recipe_id.encode() + U64.pack(len(RECORDS))
                         + U64.pack(len(selected)) + b"".join(i + c for i, c in selected))
    assert art == {"dataset_id": init["dataset_id"], "revision_id": init["head_revision_id"],
                   "state_id": init["baseline_state_id"], "assurance": "structural", "recipe_id": recipe_id,
                   "view_id": "view_" + view.hexdigest(), "source_records": len(RECORDS),
                   "selected_records": len(selected), "exportable": True, "state_dir": str(state.resolve())}
    assert (doc["kind"], doc["decision"]) == ("subset_view_checked", "export")
    # The export action carries the resolved state directory and the recipe exactly as typed.
    assert doc["next_actions"] == [{"command": "export",
                                    "args": ["--state", str(state.resolve()), "--view", "recipe.json"],
                                    "required_options": ["--output", "--split"]}]
    assert not list(tmp_path.glob("state/*.tmp"))


def test_empty_view_is_a_result(run_core, workspace, tmp_path):
    data, state, init = workspace
    recipe = dict(RECIPE, where=[{"field": "n", "op": "gt", "value": 100}])
    doc = ok_doc(run_core("view-check", "--state", state, "--recipe", write_recipe(tmp_path / "r.json", recipe)))
    assert (doc["decision"], doc["next_actions"]) == ("empty", [])
    assert (doc["artifact"]["selected_records"], doc["artifact"]["exportable"]) == (0, False)
    assert doc["artifact"]["source_records"] == len(RECORDS)


def test_equivalent_recipes_resolve_to_one_view(run_core, workspace, tmp_path):
    data, state, init = workspace
    a = dict(RECIPE, sample=None, where=[{"field": "n", "op": "in", "values": [3, 1, 1.0]}])
    b = dict(RECIPE, sample={"rate_bps": 10000, "seed": "x"}, where=[{"field": "n", "op": "in", "values": [1e0, 3]}])
    ids = {(d["artifact"]["recipe_id"], d["artifact"]["view_id"])
           for d in (ok_doc(run_core("view-check", "--state", state, "--recipe", write_recipe(tmp_path / n, r)))
                     for n, r in (("a.json", a), ("b.json", b)))}
    assert len(ids) == 1


def recipe_symlink(tmp_path):
    write_recipe(tmp_path / "real.json")
    os.symlink(tmp_path / "real.json", tmp_path / "r.json")


def recipe_directory(tmp_path):
    (tmp_path / "r.json").mkdir()


def recipe_oversized(tmp_path):
    (tmp_path / "r.json").write_text(json.dumps(RECIPE).ljust(65537))


def recipe_not_json(tmp_path):
    (tmp_path / "r.json").write_text("{not json")


def recipe_unknown_member(tmp_path):
    write_recipe(tmp_path / "r.json", dict(RECIPE, limit=3))


def recipe_not_utf8(tmp_path):
    (tmp_path / "r.json").write_bytes(b'{"namespace":"\xff"}')


@pytest.mark.parametrize("make,message", [
    (recipe_symlink, "subset recipe must be a bounded direct regular file"),
    (recipe_directory, "subset recipe must be a bounded direct regular file"),
    (recipe_oversized, "subset recipe must be a bounded direct regular file"),
    (recipe_not_json, "subset recipe is invalid"),
    (recipe_unknown_member, "subset recipe is invalid"),
    (recipe_not_utf8, "subset recipe must be UTF-8 JSON"),
])
def test_recipe_file_refusals(run_core, workspace, tmp_path, make, message):
    data, state, init = workspace
    make(tmp_path)
    e = err(run_core("view-check", "--state", state, "--recipe", tmp_path / "r.json"))
    assert (e["code"], e["message"]) == ("INVALID_RECIPE", message)


def test_live_file_must_equal_sealed_head(run_core, workspace, tmp_path):
    data, state, init = workspace
    data.write_bytes(SOURCE.replace(b'"n": 1', b'"n": 2', 1))
    e = err(run_core("view-check", "--state", state, "--recipe", write_recipe(tmp_path / "r.json")))
    assert (e["code"], e["message"]) == (
        "UNSTAGED_CHANGES", "live JSONL dataset differs from sealed HEAD; seal it before checking a view")


def test_image_workspaces_have_no_views(run_core, tmp_path):
    root = tmp_path / "ds"
    (root / "train" / "cat").mkdir(parents=True)
    noise(root / "train" / "cat" / "0.png", 1)
    state = tmp_path / "state"
    ok_doc(run_core("init", root, "--state", state))
    e = err(run_core("view-check", "--state", state, "--recipe", write_recipe(tmp_path / "r.json")))
    assert (e["code"], e["message"]) == ("INVALID_ARGUMENT", "subset views require a keyed JSONL workspace")
    # The recipe is read before the workspace.
    (tmp_path / "bad.json").write_text("[")
    e = err(run_core("view-check", "--state", state, "--recipe", tmp_path / "bad.json"))
    assert e["code"] == "INVALID_RECIPE"
