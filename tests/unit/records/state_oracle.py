"""Computes the record page and record state identities that state_test.cpp
expects for its fixture file, independently of the C++ code.

Run: .venv/bin/python tests/unit/records/state_oracle.py
"""
import json
import struct
from decimal import Decimal

import blake3

FIXTURE = b'{"id": 1, "v": "a"}\n\n{"v": [true, null], "id": "b"}\r\n'
ID_FIELD = "id"


def canonical(text):
    sign, digits, exp = Decimal(text).as_tuple()
    digits = "".join(map(str, digits)).lstrip("0")
    if not digits:
        return "0e0"
    stripped = digits.rstrip("0")
    return ("-" if sign else "") + stripped + "e" + str(exp + len(digits) - len(stripped))


class Num(str):
    pass


def encode(v):
    u64 = lambda n: struct.pack(">Q", n)
    if v is None:
        return b"n"
    if v is True:
        return b"t"
    if v is False:
        return b"f"
    if isinstance(v, Num):
        return b"d" + canonical(v).encode()
    if isinstance(v, str):
        return b"s" + u64(len(v.encode())) + v.encode()
    if isinstance(v, list):
        return b"a" + u64(len(v)) + b"".join(map(encode, v))
    items = sorted((k.encode(), x) for k, x in v.items())
    return b"o" + u64(len(items)) + b"".join(u64(len(k)) + k + encode(x) for k, x in items)


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode()


facts, fields = [], {}
lines = FIXTURE.split(b"\n")
if lines[-1] == b"":
    lines.pop()
records = blank = 0
for n, raw in enumerate(lines, 1):
    text = raw.decode().rstrip("\r")
    if not text.strip():
        blank += 1
        continue
    rec = json.loads(text, parse_int=Num, parse_float=Num)
    records += 1
    for k, x in rec.items():
        f = fields.setdefault(k, {"present": 0, "nulls": 0, "types": set()})
        f["present"] += 1
        f["types"].add({type(None): "null", bool: "boolean", Num: "number", str: "string", list: "array",
                        dict: "object"}[type(x)])
    key = rec[ID_FIELD]
    kind, payload = (b"number\0", canonical(key).encode()) if isinstance(key, Num) else (b"string\0", key.encode())
    rid = "rid_" + blake3.blake3(b"vostrel-jsonl-record-id-v1\0" + kind + payload).hexdigest()
    content = "record_" + blake3.blake3(b"vostrel-jsonl-record-v1\0" + encode(rec)).hexdigest()
    facts.append({"record_id": rid, "content_hash": content, "line": n})
facts.sort(key=lambda f: f["record_id"])

page = {"namespace": "vostrel", "schema_version": 1, "adapter": "jsonl", "page_index": 0, "facts": facts, "page_id": ""}
page_id = "recordpage_" + blake3.blake3(b"vostrel-jsonl-record-page-v1\0" + compact(page)).hexdigest()
state = {
    "namespace": "vostrel", "schema_version": 1, "adapter": "jsonl", "id_field": ID_FIELD,
    "dataset_content_id": "records_" + blake3.blake3(b"vostrel-jsonl-recordset-v1\0" + FIXTURE).hexdigest(),
    "bytes": len(FIXTURE), "physical_lines": len(lines), "records": records, "blank_lines": blank,
    "invalid_records": 0, "missing_ids": 0, "null_ids": 0, "invalid_ids": 0, "duplicate_ids": 0,
    "field_count": len(fields),
    "fields": [{"name": k, "present": f["present"], "nulls": f["nulls"], "types": sorted(f["types"])}
               for k, f in sorted(fields.items())],
    "fields_truncated": False, "findings": 0, "finding_items": [], "findings_truncated": False,
    "typed_id_algorithm": "vostrel-jsonl-record-id-v1", "record_hash_algorithm": "vostrel-jsonl-record-v1",
    "page_size": 50000, "page_ids": [page_id], "indexed_records": len(facts), "record_state_id": "",
}
state_id = "recordstate_" + blake3.blake3(b"vostrel-jsonl-record-state-v1\0" + compact(state)).hexdigest()
print(page_id)
print(state_id)
