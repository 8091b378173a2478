"""inspect and record-diff on JSONL files, checked against digests computed here."""
import json
import os
import struct
import subprocess
import tempfile
import time
from decimal import Decimal

import blake3
import pytest


def run_json(run_core, *args):
    proc = run_core(*args)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def run_error(run_core, *args):
    proc = run_core(*args)
    assert proc.returncode == 2, proc.stdout
    assert proc.stdout == b""
    return json.loads(proc.stderr)["error"]


# ---- an independent model of the identities --------------------------------

def recordset_id(data: bytes) -> str:
    return "records_" + blake3.blake3(b"vostrel-jsonl-recordset-v1\0" + data).hexdigest()


def canonical(text: str) -> str:
    sign, digits, exp = Decimal(text).as_tuple()
    digits = "".join(map(str, digits)).lstrip("0")
    if not digits:
        return "0e0"
    stripped = digits.rstrip("0")
    return ("-" if sign else "") + stripped + "e" + str(exp + len(digits) - len(stripped))


def rid(key) -> str:
    kind, payload = (b"string\0", key.encode()) if isinstance(key, str) else (b"number\0", canonical(key.text).encode())
    return "rid_" + blake3.blake3(b"vostrel-jsonl-record-id-v1\0" + kind + payload).hexdigest()


class Num:
    def __init__(self, text):
        self.text = text


def encode(value) -> bytes:
    u64 = lambda n: struct.pack(">Q", n)
    if value is None:
        return b"n"
    if value is True:
        return b"t"
    if value is False:
        return b"f"
    if isinstance(value, Num):
        return b"d" + canonical(value.text).encode()
    if isinstance(value, str):
        return b"s" + u64(len(value.encode())) + value.encode()
    if isinstance(value, list):
        return b"a" + u64(len(value)) + b"".join(encode(v) for v in value)
    items = sorted((k.encode(), v) for k, v in value.items())
    return b"o" + u64(len(items)) + b"".join(u64(len(k)) + k + encode(v) for k, v in items)


def load(line: str):
    return json.loads(line, parse_int=Num, parse_float=Num)


# ---- CPUs and threads --------------------------------------------------------

def run_on_cpus(cmd, cpus):
    """Runs cmd with its affinity set to `cpus`: exit status, stdout and the
    most threads /proc showed it with while it ran."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as errs:
        proc = subprocess.Popen([str(c) for c in cmd], stdout=out, stderr=errs,
                                preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        most = 0
        while proc.poll() is None:
            try:
                with open(f"/proc/{proc.pid}/status") as f:
                    status = f.read()
            except OSError:
                break
            for line in status.splitlines():
                if line.startswith("Threads:"):
                    most = max(most, int(line.split()[1]))
            time.sleep(0.001)
        proc.wait()
        out.seek(0)
        errs.seek(0)
        assert proc.returncode == 0, errs.read()
        return out.read(), most


def long_jsonl(path, count=60000):
    """About 30 MB of records with accents and escapes: long enough to watch the threads of a command that reads it."""
    with open(path, "w", encoding="utf-8") as f:
        for i in range(count):
            f.write(json.dumps({"id": f"r{i}", "text": f"caf\u00e9 {i} \"na\u00efve\"\n" + "lorem ipsum " * 38},
                               ensure_ascii=False) + "\n")


def cpu_sets():
    """One CPU, two, and all this process may use (fewer where it has fewer)."""
    mine = sorted(os.sched_getaffinity(0))
    return [set(mine[:1]), set(mine[:2]), set(mine)]


# ---- inspect -----------------------------------------------------------------

def test_inspect_counts_findings_and_names_the_bytes(run_core, tmp_path):
    lines = [
        b'{"id": 1, "tags": ["a"], "n": null}',   # 1
        b"   \t",                                 # 2 blank
        b'{"id": 1.0}',                           # 3 duplicate of 1
        b"\xff{}",                                # 4
        b"\xef\xbb\xbf{}",                        # 5 byte-order mark
        b"[1, 2]",                                # 6
        b'{"ID": 2}',                             # 7
        b'{"id": null}',                          # 8
        b'{"id": "\\u3000"}',                     # 9 ideographic space only
        b'{"id": {"k": 1}}',                      # 10
        b'{"id": "1", "id": "x"}',                # 11 last member wins: "x"
        b'{"id": "x"}\r',                         # 12 duplicate of "x"
    ]
    data = b"\n".join(lines)  # no final line feed
    src = tmp_path / "DATA.JSONL"
    src.write_bytes(data)
    doc = run_json(run_core, "inspect", src)
    art = doc["artifact"]
    assert doc["decision"] == "fix" and doc["kind"] == "dataset_inspection"
    assert doc["next_actions"] == [{"command": "inspect", "args": [str(src.resolve()), "--id-field", "id"]}]
    found = [(f["code"], f["line"]) for f in art["finding_items"]]
    assert found == [("DUPLICATE_ID", 3), ("INVALID_UTF8", 4), ("INVALID_JSON", 5), ("NON_OBJECT_RECORD", 6),
                     ("MISSING_ID", 7), ("NULL_ID", 8), ("INVALID_ID", 9), ("INVALID_ID", 10), ("DUPLICATE_ID", 12)]
    assert art["dataset_content_id"] == recordset_id(data)
    expect = {"bytes": len(data), "physical_lines": 12, "records": 8, "blank_lines": 1, "invalid_records": 3,
              "missing_ids": 1, "null_ids": 1, "invalid_ids": 2, "duplicate_ids": 2, "findings": 9,
              "field_count": 4, "findings_truncated": False, "fields_truncated": False}
    assert {k: art[k] for k in expect} == expect
    assert art["fields"] == [
        {"name": "ID", "nulls": 0, "present": 1, "types": ["number"]},
        {"name": "id", "nulls": 1, "present": 7, "types": ["null", "number", "object", "string"]},
        {"name": "n", "nulls": 1, "present": 1, "types": ["null"]},
        {"name": "tags", "nulls": 0, "present": 1, "types": ["array"]},
    ]
    assert list(art) == sorted(art) and len(art) == 22


def test_inspect_threads_follow_the_cpus_it_may_use(core_exe, tmp_path):
    data = tmp_path / "long.jsonl"
    long_jsonl(data)
    outputs = []
    for cpus in cpu_sets():
        out, most = run_on_cpus([core_exe, "inspect", data, "--id-field", "id"], cpus)
        outputs.append(out)
        # The calling thread and a helper per further CPU, never more.
        assert most <= len(cpus), (sorted(cpus), most)
        if len(cpus) <= 2:
            assert most == len(cpus), (sorted(cpus), most)
    assert outputs[1] == outputs[0] and outputs[2] == outputs[0]
    assert json.loads(outputs[0])["artifact"]["records"] == 60000


def test_inspect_clean_file_suggests_init(run_core, tmp_path):
    src = tmp_path / "train.part.jsonl"
    src.write_bytes(b'{"key": "a"}\n{"key": 2}\n')
    doc = run_json(run_core, "inspect", src, "--id-field", "key", "--delimiter", ",")
    assert doc["decision"] == "ready"
    assert doc["next_actions"] == [{"command": "init", "args": [
        str(src.resolve()), "--id-field", "key", "--state", str(tmp_path.resolve() / ".vostrel-train.part")]}]
    assert run_json(run_core, "inspect", src, "--id-field", "key") == doc  # deterministic bytes
    assert run_core("inspect", src, "--id-field", "key").stdout == run_core("inspect", src, "--id-field", "key").stdout


def test_inspect_truncates_listings(run_core, tmp_path):
    src = tmp_path / "wide.jsonl"
    fields = ", ".join(f'"f{i:03d}": {i}' for i in range(101))
    src.write_text(f'{{"id": 0, {fields}}}\n' + "[]\n" * 25)
    art = run_json(run_core, "inspect", src)["artifact"]
    assert art["field_count"] == 102 and len(art["fields"]) == 100 and art["fields_truncated"]
    assert art["fields"][0]["name"] == "f000" and art["fields"][-1]["name"] == "f099"
    assert art["findings"] == 25 and [f["line"] for f in art["finding_items"]] == list(range(2, 22))
    assert art["findings_truncated"]


@pytest.mark.parametrize("name,delimiter,code,message", [
    ("data.json", ",", "INVALID_ARGUMENT", "inspect requires a .jsonl, .csv, or .parquet file"),
    ("data", ",", "INVALID_ARGUMENT", "inspect requires a .jsonl, .csv, or .parquet file"),
    (".jsonl", ",", "INVALID_ARGUMENT", "inspect requires a .jsonl, .csv, or .parquet file"),
    ("data.jsonl.gz", ",", "INVALID_ARGUMENT", "inspect requires a .jsonl, .csv, or .parquet file"),
    ("data.jsonl", ";", "INVALID_ARGUMENT", "--delimiter is only valid for CSV"),
    ("missing.jsonl", ",", "INSPECTION_IO_ERROR", "cannot resolve JSONL source: No such file or directory (os error 2)"),
    ("data.Csv", ";;", "INVALID_ARGUMENT", "CSV delimiter must be exactly one ASCII byte"),
    ("data.parquet", ";", "INVALID_ARGUMENT", "--delimiter is only valid for CSV"),
])
def test_inspect_refusals(run_core, tmp_path, name, delimiter, code, message):
    if name != "missing.jsonl":
        (tmp_path / name).write_text('{"id": 1}\n')
    err = run_error(run_core, "inspect", tmp_path / name, "--delimiter", delimiter)
    assert err["code"] == code
    if message:
        assert err["message"] == message


def test_inspect_refuses_long_lines_and_directories(run_core, tmp_path):
    src = tmp_path / "long.jsonl"
    body = b'{"id": 1, "s": "' + b"x" * (16777216 - 18) + b'"}'
    assert len(body) == 16777216
    src.write_bytes(body + b"\r\n" + body + b"x\n")
    err = run_error(run_core, "inspect", src)
    assert (err["code"], err["message"]) == ("INVALID_ARGUMENT", "JSONL line 2 exceeds 16777216 bytes")
    src.write_bytes(body + b"\r\n")
    assert run_json(run_core, "inspect", src)["artifact"]["records"] == 1
    (tmp_path / "dir.jsonl").mkdir()
    err = run_error(run_core, "inspect", tmp_path / "dir.jsonl")
    assert (err["code"], err["message"]) == ("INVALID_ARGUMENT", "JSONL source is not a regular file")


# ---- record-diff -------------------------------------------------------------

def test_record_diff_matches_records_by_identity(run_core, tmp_path):
    before = ['{"id": 1, "v": 1}', '{"id": 2, "v": 2}', '{"id": "3", "v": 3}', '{"id": 4, "v": 4}']
    after = ['{"id": 2, "v": 2}', '{"id": 1.0, "v": 1}', '{"id": 3, "v": 3}', '{"id": 4, "v": 4.5}',
             '{"id": "new"}']
    (tmp_path / "a.jsonl").write_text("\n".join(before) + "\n")
    (tmp_path / "b.jsonl").write_text("\n".join(after) + "\n")
    doc = run_json(run_core, "record-diff", tmp_path / "a.jsonl", tmp_path / "b.jsonl")
    art = doc["artifact"]
    assert (doc["decision"], doc["kind"], doc["next_actions"]) == ("review", "record_diff", [])

    def index(lines):
        return {rid(load(l)["id"]): (blake3.blake3(b"vostrel-jsonl-record-v1\0" + encode(load(l))).hexdigest(), n)
                for n, l in enumerate(lines, 1)}

    b, a = index(before), index(after)
    expected = []
    for key in sorted(set(b) | set(a)):
        if key not in a:
            expected.append({"kind": "removed", "record_id": key, "before_line": b[key][1]})
        elif key not in b:
            expected.append({"kind": "added", "record_id": key, "after_line": a[key][1]})
        elif a[key] != b[key]:
            kind = "modified" if a[key][0] != b[key][0] else "moved"
            expected.append({"kind": kind, "record_id": key, "before_line": b[key][1], "after_line": a[key][1]})
    assert art["change_items"] == expected
    assert art["summary"] == {"added": 2, "removed": 1, "modified": 1, "moved": 2, "unchanged": 0}
    assert art["total_changes"] == 6 and not art["byte_only_changed"] and not art["changes_truncated"]
    assert art["before_content_id"] == recordset_id((tmp_path / "a.jsonl").read_bytes())


def test_record_diff_byte_only_and_unchanged(run_core, tmp_path):
    (tmp_path / "a.jsonl").write_text('{"id": 1, "x": [1.0, {"b": 2, "a": 1}]}\n')
    (tmp_path / "b.jsonl").write_bytes(b'{"x":[1,{"a":1,"b":20e-1}],"id":1}\r\n')
    doc = run_json(run_core, "record-diff", tmp_path / "a.jsonl", tmp_path / "b.jsonl")
    assert doc["decision"] == "review"
    assert doc["artifact"]["byte_only_changed"] and doc["artifact"]["total_changes"] == 0
    doc = run_json(run_core, "record-diff", tmp_path / "a.jsonl", tmp_path / "a.jsonl")
    assert doc["decision"] == "unchanged" and not doc["artifact"]["byte_only_changed"]
    assert doc["artifact"]["summary"]["unchanged"] == 1


def test_record_diff_lists_the_smallest_hundred(run_core, tmp_path):
    (tmp_path / "a.jsonl").write_text("")
    (tmp_path / "b.jsonl").write_text("".join(f'{{"id": {i}}}\n' for i in range(150)))
    art = run_json(run_core, "record-diff", tmp_path / "a.jsonl", tmp_path / "b.jsonl")["artifact"]
    assert art["summary"]["added"] == 150 and art["changes_truncated"]
    assert [c["record_id"] for c in art["change_items"]] == sorted(rid(Num(str(i))) for i in range(150))[:100]


def test_record_diff_refuses_inputs_with_findings(run_core, tmp_path):
    (tmp_path / "a.jsonl").write_text('{"id": 1}\n{"id": 1}\n')
    (tmp_path / "b.jsonl").write_text('{"id": 1}\n')
    err = run_error(run_core, "record-diff", tmp_path / "b.jsonl", tmp_path / "a.jsonl")
    assert (err["code"], err["message"]) == (
        "INVALID_ARGUMENT", "record diff requires both inputs to pass inspect without findings")
