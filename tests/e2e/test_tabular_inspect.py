"""inspect on CSV and Parquet sources: decisions, next actions and errors."""
import json

import blake3
import pytest


def run_json(run_core, *args):
    proc = run_core(*args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == b""
    return json.loads(proc.stdout)


def run_error(run_core, *args):
    proc = run_core(*args)
    assert proc.returncode == 2, proc.stdout
    assert proc.stdout == b""
    return json.loads(proc.stderr)["error"]


def write_parquet(path, columns):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    pq.write_table(pa.table(columns), path)


def test_clean_csv_suggests_preparation(run_core, tmp_path):
    src = tmp_path / "rows.csv"
    src.write_bytes(b"id,text\n1,a\n01,\n")
    doc = run_json(run_core, "inspect", src)
    art = doc["artifact"]
    assert doc["kind"] == "dataset_inspection" and doc["decision"] == "prepare"
    assert art["source_content_id"] == "source_" + blake3.blake3(b"vostrel-prepare-input-v1\0" + src.read_bytes()).hexdigest()
    assert (art["records"], art["findings"], art["adapter"], art["format"]) == (2, 0, "tabular", "csv")
    assert art["fields"][1] == {"name": "text", "present": 2, "nulls": 0, "empty_strings": 1, "types": ["string"]}
    assert list(art) == sorted(art)
    assert doc["next_actions"] == [{
        "command": "prepare-plan",
        "args": [str(src.resolve())],
        "artifact_inputs": {"recipe": "artifact.recipe_template"},
        "required_options": ["--recipe", "--output", "--plan"],
    }]


@pytest.mark.parametrize("delimiter,tail", [(",", []), (";", ["--delimiter", ";"])])
def test_csv_with_findings_repeats_inspection(run_core, tmp_path, delimiter, tail):
    src = tmp_path / "rows.csv"
    src.write_bytes(f"id{delimiter}v\n1{delimiter}a\n1{delimiter}b\n".encode())
    doc = run_json(run_core, "inspect", src, "--delimiter", delimiter)
    assert doc["decision"] == "fix"
    assert doc["artifact"]["finding_items"] == [{"code": "DUPLICATE_ID", "message": "row ID duplicates a prior row", "row": 2}]
    assert doc["artifact"]["recipe_template"]["source"] == {"delimiter": delimiter, "format": "csv"}
    assert doc["next_actions"] == [{"command": "inspect", "args": [str(src.resolve()), "--id-field", "id", *tail]}]


def test_parquet_ids_by_value(run_core, tmp_path):
    src = tmp_path / "t.parquet"
    write_parquet(src, {"key": [1, 2, None, 2], "x": [0.5, None, 1.5, 2.5]})
    doc = run_json(run_core, "inspect", src, "--id-field", "key")
    art = doc["artifact"]
    assert doc["decision"] == "fix"
    assert [(f["code"], f["row"]) for f in art["finding_items"]] == [("NULL_ID", 3), ("DUPLICATE_ID", 4)]
    assert art["fields"] == [
        {"name": "key", "present": 4, "nulls": 1, "empty_strings": 0, "types": ["null", "number"]},
        {"name": "x", "present": 4, "nulls": 1, "empty_strings": 0, "types": ["null", "number"]},
    ]
    assert art["recipe_template"]["source"] == {"format": "parquet"}
    assert doc["next_actions"] == [{"command": "inspect", "args": [str(src.resolve()), "--id-field", "key"]}]

    assert run_json(run_core, "inspect", src, "--id-field", "key", "--delimiter", ",")["decision"] == "fix"
    err = run_error(run_core, "inspect", src, "--delimiter", ";")
    assert (err["code"], err["message"]) == ("INVALID_ARGUMENT", "--delimiter is only valid for CSV")


def test_inspection_errors(run_core, tmp_path):
    (tmp_path / "d.tsv").write_bytes(b"id\n1\n")
    err = run_error(run_core, "inspect", tmp_path / "d.tsv")
    assert err["code"] == "INVALID_ARGUMENT"
    err = run_error(run_core, "inspect", tmp_path / "absent.csv")
    assert err["code"] == "INSPECTION_IO_ERROR"
    (tmp_path / "bad.parquet").write_bytes(b"PAR1 not really PAR1")
    assert run_error(run_core, "inspect", tmp_path / "bad.parquet")["code"] == "INSPECTION_ERROR"
    (tmp_path / "wide.csv").write_bytes(b"id,a,a\n")
    err = run_error(run_core, "inspect", tmp_path / "wide.csv")
    assert (err["code"], err["message"]) == ("INVALID_ARGUMENT", "tabular schema contains duplicate fields")


# v2 pages that store the levels of a maximum level 0 (zero runs at bit width
# 0), put into pyarrow's pages; pyarrow's reading is the reference.
@pytest.mark.parametrize("repetition,definition", [("zero_run", "zero_run"), ("zero_groups", None)])
def test_parquet_v2_pages_with_level_sections(run_core, tmp_path, repetition, definition):
    pa = pytest.importorskip("pyarrow")
    import parquet_pages

    rows = 300
    table = pa.table({
        "id": pa.array(range(rows), pa.int64()),
        "flag": pa.array([None if i % 7 == 3 else i % 3 == 0 for i in range(rows)], pa.bool_()),
        "label": pa.array([None if i % 5 == 1 else f"l{i % 4}" for i in range(rows)], pa.string()),
    })
    table = table.cast(table.schema.set(0, pa.field("id", pa.int64(), nullable=False)))
    src = tmp_path / "levels.parquet"
    parquet_pages.write_flat_v2(src, table, getattr(parquet_pages, repetition),
                                definition and getattr(parquet_pages, definition),
                                column_encoding={"flag": "RLE", "id": "DELTA_BINARY_PACKED"},
                                use_dictionary=["label"], row_group_size=120)
    doc = run_json(run_core, "inspect", src, "--id-field", "id")
    art = doc["artifact"]
    assert (doc["decision"], art["records"], art["findings"]) == ("prepare", rows, 0)
    kinds = {"id": "number", "flag": "boolean", "label": "string"}
    assert art["fields"] == [
        {"name": name, "present": rows, "nulls": table.column(name).null_count, "empty_strings": 0,
         "types": sorted({kinds[name]} | ({"null"} if table.column(name).null_count else set()))}
        for name in sorted(table.column_names)
    ]


# Levels that a zero bit width cannot hold: the column is not flat.
@pytest.mark.parametrize("repetition,definition", [("one_at_width_1", None), ("zero_run", "one_at_width_1")])
def test_parquet_v2_levels_of_a_nested_column_are_refused(run_core, tmp_path, repetition, definition):
    pa = pytest.importorskip("pyarrow")
    import parquet_pages

    table = pa.table({"id": pa.array(range(100), pa.int64()), "flag": pa.array([i % 2 == 0 for i in range(100)])})
    table = table.cast(pa.schema([pa.field("id", pa.int64(), nullable=False), pa.field("flag", pa.bool_())]))
    src = tmp_path / "nested.parquet"
    parquet_pages.write_flat_v2(src, table, getattr(parquet_pages, repetition),
                                definition and getattr(parquet_pages, definition), column_encoding={"flag": "RLE"},
                                use_dictionary=False)
    err = run_error(run_core, "inspect", src, "--id-field", "id")
    assert (err["code"], err["message"]) == ("INSPECTION_ERROR", "invalid Parquet row 1")
