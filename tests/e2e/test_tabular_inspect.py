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
