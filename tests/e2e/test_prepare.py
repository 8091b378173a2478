"""prepare-plan and prepare-apply: plans, receipts, the apply life cycle and refusals."""

import csv
import io
import json
import os

import blake3
import pytest

RECIPE = {
    "namespace": "vostrel",
    "kind": "prepare",
    "schema_version": 1,
    "source": {"format": "csv"},
    "output": {"format": "jsonl"},
    "id_field": "id",
    "steps": [
        {"op": "trim", "fields": ["name"]},
        {"op": "filter", "field": "score", "predicate": "gte", "value": 5},
        {"op": "cast", "field": "id", "type": "integer"},
        {"op": "dedupe", "by": ["name"], "keep": "first"},
    ],
}
CSV = "id,name,score\n1, ann ,7\n2,bob,3\n3,cy,10\n4,ann,9\n"


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
    return json.loads(result.stdout)


def failure(result):
    assert result.returncode == 2, result.stdout.decode()
    assert result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1
    return json.loads(lines[0])["error"]


def tagged(prefix, tag, payload):
    return prefix + "_" + blake3.blake3(tag.encode() + b"\0" + payload).hexdigest()


def expected_rows(text):
    """The recipe above, applied with the csv module as the reader."""
    rows, seen = [], set()
    for row in csv.DictReader(io.StringIO(text)):
        row["name"] = row["name"].strip()
        if float(row["score"]) < 5:
            continue
        row["id"] = int(row["id"])
        if row["name"] in seen:
            continue
        seen.add(row["name"])
        rows.append(row)
    return "".join(json.dumps(r, sort_keys=True, separators=(",", ":")) + "\n" for r in rows).encode()


@pytest.fixture
def work(tmp_path):
    (tmp_path / "data.csv").write_text(CSV)
    (tmp_path / "recipe.json").write_text(json.dumps(RECIPE))
    return tmp_path


def plan(run_core, work, source="data.csv", output="out/rows.jsonl", plan_name="plan.json", recipe="recipe.json"):
    return run_core("prepare-plan", work / source, "--recipe", work / recipe, "--output", work / output,
                    "--plan", work / plan_name)


def apply(run_core, plan_path, plan_id):
    return run_core("prepare-apply", plan_path, "--accept-plan", plan_id)


def temporaries(directory):
    return [p.name for p in directory.iterdir() if p.name.endswith(".prepare.tmp")] if directory.exists() else []


def test_plan_apply_and_recovery(run_core, work):
    planned = ok(plan(run_core, work))
    artifact = planned["artifact"]
    assert planned["kind"] == "prepare_planned" and planned["decision"] == "apply"
    assert planned["next_actions"] == [
        {"command": "prepare-apply", "args": [artifact["plan"], "--accept-plan", artifact["plan_id"]]}]
    assert not (work / "out" / "rows.jsonl").exists()

    text = (work / "plan.json").read_text()
    assert text.startswith('{\n  "namespace": "vostrel",\n  "kind": "prepare_plan",') and text.endswith("}")
    document = json.loads(text)
    members = ["schema_version", "source_path", "source_content_id", "recipe_path", "recipe_id", "id_field",
               "output_path", "output_content_id", "source_rows", "output_rows", "filtered_rows", "duplicate_rows"]
    payload = json.dumps({m: document[m] for m in members}, separators=(",", ":"), ensure_ascii=False).encode()
    assert document["plan_id"] == tagged("prep", "vostrel-prepare-plan-v1", payload) == artifact["plan_id"]
    assert document["source_content_id"] == tagged("source", "vostrel-prepare-input-v1", CSV.encode())
    assert (document["source_rows"], document["output_rows"], document["filtered_rows"],
            document["duplicate_rows"]) == (4, 2, 1, 1)
    expected = expected_rows(CSV)
    assert document["output_content_id"] == tagged("prepared", "vostrel-prepared-jsonl-v1", expected)

    applied = ok(apply(run_core, work / "plan.json", artifact["plan_id"]))
    output = work / "out" / "rows.jsonl"
    assert applied["kind"] == "prepare_applied" and applied["decision"] == "ready"
    assert applied["artifact"]["outcome"] == "applied"
    assert applied["next_actions"] == [{"command": "init", "args": [str(output), "--id-field", "id"]}]
    assert output.read_bytes() == expected
    receipt = work / "out" / "rows.jsonl.vostrel.json"
    assert applied["artifact"]["receipt"] == str(receipt)
    receipt_bytes = receipt.read_bytes()
    assert json.loads(receipt_bytes)["plan_id"] == artifact["plan_id"]

    again = ok(apply(run_core, work / "plan.json", artifact["plan_id"]))
    assert again["artifact"]["outcome"] == "already_applied"
    assert again["next_actions"] == applied["next_actions"]
    receipt.unlink()
    recovered = ok(apply(run_core, work / "plan.json", artifact["plan_id"]))
    assert recovered["artifact"]["outcome"] == "recovered"
    assert recovered["next_actions"] == applied["next_actions"]
    assert receipt.read_bytes() == receipt_bytes

    output.write_bytes(expected.replace(b"ann", b"anx"))
    conflict = failure(apply(run_core, work / "plan.json", artifact["plan_id"]))
    assert conflict["code"] == "INVALID_ARGUMENT"
    assert conflict["message"] == "preparation output or receipt already exists and does not match the accepted plan"
    output.unlink()
    # A receipt without its output, and an output that is a directory.
    assert failure(apply(run_core, work / "plan.json", artifact["plan_id"]))["code"] == "INVALID_ARGUMENT"
    receipt.unlink()
    output.mkdir()
    assert failure(apply(run_core, work / "plan.json", artifact["plan_id"]))["message"].startswith(
        "preparation output or receipt already exists")
    assert temporaries(work / "out") == []


def test_apply_sweeps_the_temporaries_of_killed_applies(run_core, work, ended_pid):
    artifact = ok(plan(run_core, work))["artifact"]
    out = work / "out"
    live = f".rows.jsonl.{os.getpid()}.0.prepare.tmp"
    for name in (f".rows.jsonl.{ended_pid}.0.prepare.tmp", f".rows.jsonl.vostrel.json.{ended_pid}.2.tmp", live):
        (out / name).write_bytes(b"half a file")
    ok(apply(run_core, work / "plan.json", artifact["plan_id"]))
    assert sorted(p.name for p in out.iterdir()) == [live, "rows.jsonl", "rows.jsonl.vostrel.json"]


def test_plan_refusals(run_core, work):
    (work / "taken.jsonl").write_text("")
    (work / "free.jsonl.vostrel.json").write_text("")
    (work / "taken.json").write_text("")
    (work / "recipes").mkdir()
    (work / "real").mkdir()
    os.symlink(work / "real", work / "alias")
    cases = [
        ({"output": "taken.jsonl"}, "INVALID_ARGUMENT", "preparation output and receipt must name new files"),
        ({"output": "free.jsonl"}, "INVALID_ARGUMENT", "preparation output and receipt must name new files"),
        ({"plan_name": "taken.json"}, "INVALID_ARGUMENT", "preparation plan output must name a new file"),
        ({"output": "data.JSONL"}, "INVALID_ARGUMENT", "preparation output must use the .jsonl extension"),
        ({"output": "data.json"}, "INVALID_ARGUMENT", "preparation output must use the .jsonl extension"),
        ({"output": "real/a.jsonl", "plan_name": "alias/a.jsonl"}, "INVALID_ARGUMENT",
         "preparation output, receipt, and plan paths must be distinct"),
        ({"output": "a.jsonl", "plan_name": "a.jsonl.vostrel.json"}, "INVALID_ARGUMENT",
         "preparation output, receipt, and plan paths must be distinct"),
        ({"recipe": "recipes"}, "INVALID_ARGUMENT", "preparation recipe must be a regular file"),
        ({"recipe": "absent.json"}, "PREPARE_IO_ERROR", "cannot resolve preparation recipe: "),
        ({"source": "absent.csv"}, "PREPARE_IO_ERROR", ""),
    ]
    for options, code, message in cases:
        error = failure(plan(run_core, work, **options))
        assert error["code"] == code, options
        assert error["message"].startswith(message), (options, error["message"])
    assert not (work / "plan.json").exists()


def test_recipe_and_data_errors(run_core, work):
    recipe = dict(RECIPE, namespace="other")
    (work / "bad.json").write_text(json.dumps(recipe))
    error = failure(plan(run_core, work, recipe="bad.json"))
    assert error["code"] == "INVALID_ARGUMENT"
    assert error["message"] == "preparation recipe namespace must be 'vostrel'"
    assert "artifact-schema" in json.dumps(error) or error.get("remediation")

    (work / "ids.csv").write_text("id,name,score\n1,a,9\n1,b,9\n")
    error = failure(plan(run_core, work, source="ids.csv"))
    assert error["code"] == "PREPARE_INVALID_DATA"
    assert error["message"] == "prepared output contains duplicate id at source row 2"

    (work / "wrong.csv").write_text("id,title\n1,a\n")
    error = failure(plan(run_core, work, source="wrong.csv"))
    assert error["message"] == 'tabular schema is missing field "name"'
    assert not (work / "plan.json").exists()


def test_apply_refusals_and_stale_inputs(run_core, work):
    planned = ok(plan(run_core, work))["artifact"]
    plan_path = work / "plan.json"
    other = ok(plan(run_core, work, output="other.jsonl", plan_name="other.json"))["artifact"]

    error = failure(apply(run_core, plan_path, other["plan_id"]))
    assert (error["code"], error["message"]) == (
        "PREPARE_NOT_AUTHORIZED", "accepted preparation plan identity does not match")

    document = json.loads(plan_path.read_text())
    edited = dict(document, output_rows=9, plan_id="prep_" + "0" * 64)
    (work / "edited.json").write_text(json.dumps(edited, indent=2))
    error = failure(apply(run_core, work / "edited.json", edited["plan_id"]))
    assert (error["code"], error["message"]) == ("INVALID_ARGUMENT", "preparation plan identity is invalid")

    stale = "preparation source or recipe changed after planning"
    original_recipe = (work / "recipe.json").read_text()
    (work / "recipe.json").write_text(json.dumps(dict(RECIPE, steps=RECIPE["steps"][:-1])))
    error = failure(apply(run_core, plan_path, planned["plan_id"]))
    assert (error["code"], error["message"]) == ("STALE_PREPARE_INPUT", stale)
    # Whitespace alone keeps the identity.
    (work / "recipe.json").write_text(" " + original_recipe + "\n")
    (work / "data.csv").write_text(CSV.replace("cy", "cz"))
    assert failure(apply(run_core, plan_path, planned["plan_id"]))["code"] == "STALE_PREPARE_INPUT"
    (work / "data.csv").unlink()
    assert failure(apply(run_core, plan_path, planned["plan_id"]))["code"] == "STALE_PREPARE_INPUT"
    (work / "data.csv").write_text(CSV)

    os.rename(work / "out", work / "gone")
    error = failure(apply(run_core, plan_path, planned["plan_id"]))
    assert error["code"] == "PREPARE_IO_ERROR"
    assert error["message"].startswith("cannot create preparation output temporary: ")
    os.rename(work / "gone", work / "out")
    assert ok(apply(run_core, plan_path, planned["plan_id"]))["artifact"]["outcome"] == "applied"
    assert temporaries(work / "out") == []


def test_directory_source_is_stale_when_a_file_is_added(run_core, work):
    shards = work / "shards"
    (shards / "a").mkdir(parents=True)
    (shards / "a" / "x.csv").write_text("id,name,score\n1,ann,7\n")
    (shards / "b.csv").write_text("id,name,score\n2,bob,8\n")
    planned = ok(plan(run_core, work, source="shards"))["artifact"]
    assert planned["source_content_id"].startswith("source_set_") and planned["output_rows"] == 2
    (shards / "c.csv").write_text("id,name,score\n")
    error = failure(apply(run_core, work / "plan.json", planned["plan_id"]))
    assert error["code"] == "STALE_PREPARE_INPUT"
    (shards / "c.csv").unlink()
    assert ok(apply(run_core, work / "plan.json", planned["plan_id"]))["artifact"]["output_rows"] == 2


def test_parquet_and_jsonl_sources(run_core, tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    table = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "label": ["x", None, "z"]})
    pq.write_table(table, tmp_path / "rows.parquet", compression="snappy")
    (tmp_path / "rows.jsonl").write_text('{"id":"a","label":"x"}\n{"id":"b","label":""}\n')
    base = {"namespace": "vostrel", "kind": "prepare", "schema_version": 1, "output": {"format": "jsonl"},
            "id_field": "id", "generated_source_id": "src",
            "steps": [{"op": "fill_missing", "field": "label", "value": "?"}]}
    for name, fmt in [("rows.parquet", "parquet"), ("rows.jsonl", "jsonl")]:
        (tmp_path / f"{fmt}.json").write_text(json.dumps(dict(base, source={"format": fmt})))
        planned = ok(run_core("prepare-plan", tmp_path / name, "--recipe", tmp_path / f"{fmt}.json",
                              "--output", tmp_path / f"{fmt}-out.jsonl", "--plan", tmp_path / f"{fmt}-plan.json"))
        ok(apply(run_core, tmp_path / f"{fmt}-plan.json", planned["artifact"]["plan_id"]))
        lines = [json.loads(l) for l in (tmp_path / f"{fmt}-out.jsonl").read_text().splitlines()]
        source_id = planned["artifact"]["source_content_id"]
        for ordinal, line in enumerate(lines):
            payload = json.dumps([source_id, name, ordinal], separators=(",", ":")).encode()
            assert line["src"] == tagged("srcrow", "vostrel-generated-source-row-v1", payload)
        labels = [l["label"] for l in lines]
        assert labels == (["x", "?", "z"] if fmt == "parquet" else ["x", "?"])


def test_parquet_v2_pages_with_level_sections(run_core, tmp_path):
    """v2 pages that store repetition levels (and, on required columns,
    definition levels) as zero runs at bit width 0 read as pyarrow reads them;
    a level that zero width cannot hold is refused."""
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    import parquet_pages

    rows = 250
    table = pa.table({
        "id": pa.array(range(rows), pa.int64()),
        "flag": pa.array([None if i % 6 == 2 else (i * 7919) % 11 < 5 for i in range(rows)], pa.bool_()),
        "n": pa.array([None if i % 4 == 1 else (i - 100) * 987654321 for i in range(rows)], pa.int64()),
        "label": pa.array([None if i % 9 == 4 else f"label {i % 7}" for i in range(rows)], pa.string()),
    })
    table = table.cast(table.schema.set(0, pa.field("id", pa.int64(), nullable=False)))
    recipe = {"namespace": "vostrel", "kind": "prepare", "schema_version": 1, "source": {"format": "parquet"},
              "output": {"format": "jsonl"}, "id_field": "id", "steps": []}
    (tmp_path / "recipe.json").write_text(json.dumps(recipe))

    def plan_parquet(name):
        return run_core("prepare-plan", tmp_path / name, "--recipe", tmp_path / "recipe.json",
                        "--output", tmp_path / f"{name}.jsonl", "--plan", tmp_path / f"{name}.plan.json")

    parquet_pages.write_flat_v2(tmp_path / "rows.parquet", table, parquet_pages.zero_run, parquet_pages.zero_run,
                                column_encoding={"flag": "RLE"}, use_dictionary=["label"], row_group_size=100,
                                compression="snappy")
    expected = "".join(json.dumps(r, sort_keys=True, separators=(",", ":")) + "\n"
                       for r in pq.read_table(tmp_path / "rows.parquet").to_pylist()).encode()
    planned = ok(plan_parquet("rows.parquet"))
    document = json.loads((tmp_path / "rows.parquet.plan.json").read_text())
    assert (document["source_rows"], document["output_rows"]) == (rows, rows)
    assert document["output_content_id"] == tagged("prepared", "vostrel-prepared-jsonl-v1", expected)
    ok(apply(run_core, tmp_path / "rows.parquet.plan.json", planned["artifact"]["plan_id"]))
    assert (tmp_path / "rows.parquet.jsonl").read_bytes() == expected

    parquet_pages.write_flat_v2(tmp_path / "nested.parquet", table, parquet_pages.one_at_width_1,
                                column_encoding={"flag": "RLE"}, use_dictionary=False)
    err = failure(plan_parquet("nested.parquet"))
    assert (err["code"], err["message"]) == ("PREPARE_INVALID_DATA", "invalid Parquet row 1")


def test_hub_import_receipt_as_source(run_core, tmp_path):
    from hub_server import HubServer

    commit = "0123456789abcdef0123456789abcdef01234567"
    server = HubServer()
    try:
        server.state.revisions["main"] = commit
        server.state.files = {
            "data/train-0.csv": b"id,name,score\n1,ann,7\n2,bob,9\n",
            "data/train-1.csv": b"id,name,score\n3, cy ,8\n",
            "data/test.csv": b"id,name,score\n4,dee,6\n",
            "README.md": b"# readme\n",
        }
        env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path / "home"), "HF_ENDPOINT": server.url}
        imported = ok(run_core("hf-import-plan", "acme/data", "--output", tmp_path / "import",
                               "--plan", tmp_path / "import-plan.json", env=env))["artifact"]
        applied = ok(run_core("hf-import-apply", imported["plan"], "--accept-plan", imported["plan_id"], env=env))
    finally:
        server.close()
    receipt = tmp_path / "import" / "vostrel.hf-import.json"
    recipe = dict(RECIPE, source={"format": "csv", "include": ["data/train-*.csv"]})
    (tmp_path / "recipe.json").write_text(json.dumps(recipe))

    planned = ok(run_core("prepare-plan", receipt, "--recipe", tmp_path / "recipe.json",
                          "--output", tmp_path / "prepared" / "train.jsonl", "--plan", tmp_path / "prep.json"))
    artifact = planned["artifact"]
    assert artifact["source_content_id"] == applied["artifact"]["import_id"]
    assert json.loads((tmp_path / "prep.json").read_text())["source_path"] == str(receipt)
    assert (artifact["source_rows"], artifact["output_rows"]) == (3, 3)

    done = ok(run_core("prepare-apply", *planned["next_actions"][0]["args"]))
    output = tmp_path / "prepared" / "train.jsonl"
    assert done["next_actions"] == [{"command": "init", "args": [str(output), "--id-field", "id"]}]
    assert [json.loads(l)["name"] for l in output.read_text().splitlines()] == ["ann", "bob", "cy"]

    # An imported file edited after planning makes the source stale.
    (tmp_path / "import" / "data" / "train-1.csv").write_bytes(b"id,name,score\n3,cy,8\n")
    output.unlink()
    (tmp_path / "prepared" / "train.jsonl.vostrel.json").unlink()
    error = failure(run_core("prepare-apply", *planned["next_actions"][0]["args"]))
    assert error["code"] == "STALE_PREPARE_INPUT"
    error = failure(run_core("prepare-plan", receipt, "--recipe", tmp_path / "recipe.json",
                             "--output", tmp_path / "again.jsonl", "--plan", tmp_path / "again.json"))
    assert (error["code"], error["message"]) == (
        "PREPARE_INVALID_DATA", 'imported preparation file "data/train-1.csv" changed size')
