import json

import pytest


def finding(code, severity="info", ids=(), message="m", evidence=None):
    return {"code": code, "evidence": evidence or {}, "message": message,
            "sample_ids": list(ids), "severity": severity}


def write_report(path, findings, status="warn", effective=None):
    doc = {
        "namespace": "vostrel", "baseline": "b", "candidate": "c", "complete": True,
        "distributions": [], "findings": findings, "matches": [], "metadata": {},
        "policy": {"effective_policy": effective or {}, "failures": [], "status": status, "warnings": []},
        "samples": [], "schema_version": 1,
    }
    path.write_text(json.dumps(doc))
    return path


def ok_doc(out):
    assert out.returncode == 0, out.stderr
    assert out.stderr == b""
    assert out.stdout.endswith(b"\n") and out.stdout.count(b"\n") == 1
    return json.loads(out.stdout)


def err_doc(out, status=2):
    assert out.returncode == status, (out.stdout, out.stderr)
    assert out.stdout == b""
    return json.loads(out.stderr)


@pytest.fixture
def report(tmp_path):
    return write_report(tmp_path / "r.json", [
        finding("SAMPLE_ADDED", ids=["b", "a"], evidence={"n": 1.50}),
        finding("EXACT_DUPLICATE_GROUP", "warning", ids=["x", "y"]),
        finding("CROSS_SPLIT_EXACT_LEAKAGE", "error", ids=["x", "y"]),
    ], effective={"CROSS_SPLIT_EXACT_LEAKAGE": "error"})


def test_findings_page_and_lookup(run_core, report):
    page = ok_doc(run_core("findings", report))
    assert page["kind"] == "finding_page"
    assert [f["code"] for f in page["findings"]] == [
        "CROSS_SPLIT_EXACT_LEAKAGE", "EXACT_DUPLICATE_GROUP", "SAMPLE_ADDED"]
    assert page["page"] == {"has_more": False, "limit": 50, "offset": 0, "returned": 3, "total": 3}
    assert page["report"] == {"baseline": "b", "candidate": "c", "complete": True,
                              "schema_version": 1, "status": "warn"}
    added = page["findings"][2]
    assert added["sample_ids"] == ["a", "b"] and added["evidence"] == {"n": 1.5}

    only = ok_doc(run_core("findings", report, "--severity", "warning", "--limit", "1"))
    assert [f["code"] for f in only["findings"]] == ["EXACT_DUPLICATE_GROUP"]
    assert only["filters"] == {"codes": [], "severities": ["warning"]}

    one = ok_doc(run_core("finding", report, added["id"]))
    assert set(one) == {"agent_api_version", "finding", "kind", "report"}
    assert one["finding"] == added


def test_finding_identity_survives_reorder(run_core, tmp_path, report):
    ids = [f["id"] for f in ok_doc(run_core("findings", report))["findings"]]
    doc = json.loads(report.read_text())
    doc["findings"].reverse()
    doc["findings"][0]["sample_ids"].reverse()
    other = tmp_path / "o.json"
    other.write_text(json.dumps(doc, indent=4))
    assert [f["id"] for f in ok_doc(run_core("findings", other))["findings"]] == ids


def test_explain_summary(run_core, report):
    doc = ok_doc(run_core("explain", report, "--limit", "1"))
    assert doc["kind"] == "compact_summary"
    assert doc["counts"]["by_severity"] == {"error": 1, "info": 1, "warning": 1}
    assert len(doc["findings"]) == 1 and doc["truncated"] is True
    assert ok_doc(run_core("explain", report, "--limit", "0"))["findings"] == []


def test_query_argument_failures(run_core, report):
    doc = err_doc(run_core("findings", report, "--limit", "201"))
    assert doc["error"]["code"] == "INVALID_ARGUMENT"
    assert doc["error"]["message"] == "limit must be between 1 and 200"
    assert doc["error"]["remediation"] == {"summary": "Inspect the findings argument contract and retry."}
    assert doc["next_actions"] == [{"args": ["--help"], "command": "findings"}]
    doc = err_doc(run_core("explain", report, "--limit", "21"))
    assert doc["error"]["message"] == "limit must be between 0 and 20"


def test_report_failures(run_core, tmp_path, report):
    doc = err_doc(run_core("findings", tmp_path / "missing.json"))
    assert doc["error"] == {"code": "REPORT_IO_ERROR", "message": "cannot read report", "retryable": False}
    assert doc["next_actions"] == []
    (tmp_path / "bad.json").write_text('{"a": 1}')
    for cmd in (["findings"], ["explain"], ["finding"]):
        args = [*cmd, tmp_path / "bad.json"] + (["fnd_x"] if cmd == ["finding"] else [])
        doc = err_doc(run_core(*args))
        assert doc["error"]["code"] == "INVALID_REPORT"
        assert doc["error"]["message"] == "report does not match schema version 1"
    doc = err_doc(run_core("finding", report, "fnd_x"), status=4)
    assert doc["error"]["code"] == "FINDING_NOT_FOUND"
    assert doc["error"]["message"] == 'finding "fnd_x" was not found'


# ---------------------------------------------------------------- the review command

def blob(seed, size=128):
    """A smooth image whose perceptual hash survives re-encoding."""
    import numpy as np
    from PIL import Image
    rng = np.random.default_rng(seed)
    small = (rng.random((8, 8, 3)) * 255).astype("uint8")
    return Image.fromarray(small).resize((size, size), Image.BILINEAR)


@pytest.fixture
def states(tmp_path):
    before, after = tmp_path / "before", tmp_path / "after"
    for root in (before, after):
        for d in ("train/cat", "train/dog", "val/cat", "val/dog"):
            (root / d).mkdir(parents=True)
    blob(1).save(before / "train/cat/same.png")
    (after / "train/cat/same.png").write_bytes((before / "train/cat/same.png").read_bytes())
    blob(2).save(before / "train/cat/mv.png")
    (after / "val/cat/mv.png").write_bytes((before / "train/cat/mv.png").read_bytes())
    blob(3).save(before / "train/dog/photo.jpg", quality=95)
    blob(3).save(after / "train/dog/photo2.jpg", quality=70)
    blob(4).save(before / "val/dog/old.png")
    blob(5).save(after / "val/dog/new.png")
    (after / "train/cat/bad.jpg").write_bytes(b"\xff\xd8\xff not a jpeg")
    return before, after


def review_id(data):
    import blake3
    return "review_" + blake3.blake3(b"vostrel-review-v1\0" + data).hexdigest()


def test_review_of_two_directories(run_core, tmp_path, states, monkeypatch):
    before, after = states
    monkeypatch.chdir(tmp_path)
    env = ok_doc(run_core("review", "before", "path:after", "--output", "out/new/r.json"))
    out = tmp_path / "out/new/r.json"
    data = out.read_bytes()
    assert env["kind"] == "review_created" and set(env) == {
        "agent_api_version", "artifact", "backend", "kind", "next_actions"}
    assert env["artifact"] == {"bytes": len(data), "content_id": review_id(data), "findings": 17,
                               "output": str(out), "report_schema_version": 1, "status": "fail"}
    assert env["next_actions"] == [{"args": [str(out), "--limit", "10"], "command": "explain"},
                                   {"args": [str(out), "--limit", "50"], "command": "findings"}]

    assert not data.endswith(b"\n") and data.startswith(b'{\n  "baseline": ')
    doc = json.loads(data)
    assert list(doc) == sorted(doc)
    assert (doc["baseline"], doc["candidate"]) == (str(before), str(after))
    assert [(m["baseline_id"], m["candidate_id"], m["method"], m["confidence"]) for m in doc["matches"]] == [
        ("train/cat/mv.png", "val/cat/mv.png", "content", "exact"),
        ("train/cat/same.png", "train/cat/same.png", "path", "exact"),
        ("train/dog/photo.jpg", "train/dog/photo2.jpg", "perceptual", "probable"),
    ]
    assert doc["matches"][2]["distance"] <= 6
    codes = [(f["code"], f["sample_ids"]) for f in doc["findings"] if "DISTRIBUTION" not in f["code"]]
    assert codes == [
        ("IMAGE_DECODE_FAILED", ["train/cat/bad.jpg"]),
        ("PROBABLE_REENCODE", ["train/dog/photo.jpg", "train/dog/photo2.jpg"]),
        ("SAMPLE_ADDED", ["train/cat/bad.jpg"]),
        ("SAMPLE_ADDED", ["val/dog/new.png"]),
        ("SAMPLE_MOVED", ["train/dog/photo.jpg", "train/dog/photo2.jpg"]),
        ("SAMPLE_REMOVED", ["val/dog/old.png"]),
        ("SPLIT_CHANGED", ["train/cat/mv.png", "val/cat/mv.png"]),
    ]
    assert all("id" not in f for f in doc["findings"])
    assert doc["policy"]["failures"] == ["IMAGE_DECODE_FAILED"]
    assert doc["policy"]["warnings"] == ["MEDIA_DISTRIBUTION_CHANGED"]
    assert doc["metadata"]["review_engine"] == "vostrel-image-review-v1"
    assert doc["metadata"]["phash_threshold"] == 6 and doc["metadata"]["baseline_coverage"] == "all_files_v2"
    assert [s["relative_path"] for s in doc["samples"]] == sorted(s["relative_path"] for s in doc["samples"])
    assert len(doc["samples"]) == 9

    page = ok_doc(run_core("findings", out, "--code", "SAMPLE_ADDED"))
    assert [f["sample_ids"] for f in page["findings"]] == [["train/cat/bad.jpg"], ["val/dog/new.png"]]
    one = ok_doc(run_core("finding", out, page["findings"][1]["id"]))
    assert one["finding"]["message"] == "sample was added"
    summary = ok_doc(run_core("explain", out, "--limit", "10"))
    assert summary["counts"]["by_severity"] == {"error": 1, "info": 6, "warning": 10}

    # Replacing an earlier report at the same output.
    ok_doc(run_core("review", "before", "after", "--output", out, "--phash-threshold", "0", "--threads", "8"))
    assert json.loads(out.read_bytes())["metadata"]["phash_threshold"] == 0


def test_review_of_an_inventory_against_a_directory(run_core, tmp_path, states):
    before, after = states
    inv = tmp_path / "before.inventory.json"
    assert run_core("inventory", before, "--output", inv).returncode == 0
    direct = ok_doc(run_core("review", before, after, "--output", tmp_path / "a.json"))
    mixed = ok_doc(run_core("review", f"inventory:{inv}", after, "--output", tmp_path / "b.json"))
    # The inventory carries the same root and records as the scan.
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()
    assert mixed["artifact"]["content_id"] == direct["artifact"]["content_id"]
    # Both sides from inventories: threads are still checked, nothing is scanned.
    same = ok_doc(run_core("review", f"inventory:{inv}", f"inventory:{inv}", "--output", tmp_path / "c.json"))
    assert same["artifact"]["status"] == "pass" and same["artifact"]["findings"] == 0
    doc = err_doc(run_core("review", f"inventory:{inv}", f"inventory:{inv}", "--output", tmp_path / "c.json",
                           "--threads", "9"))
    assert doc["error"]["code"] == "INVALID_ARGUMENT"


def review_error(run_core, *args):
    doc = err_doc(run_core("review", *map(str, args)))
    return doc["error"]["code"], doc["error"]["message"]


def test_review_output_placement(run_core, tmp_path, states):
    before, after = states
    inv = tmp_path / "i.json"
    assert run_core("inventory", before, "--output", inv).returncode == 0
    inside = ("REVIEW_ERROR", "review output must stay outside path-referenced datasets")
    assert review_error(run_core, before, after, "--output", after / "r.json") == inside
    assert review_error(run_core, before, after, "--output", before) == inside
    (tmp_path / "link").symlink_to(after)
    assert review_error(run_core, before, f"path:{after}", "--output", tmp_path / "link/sub/r.json") == inside
    assert not (after / "sub").exists()
    inv_before = inv.read_bytes()
    assert review_error(run_core, f"inventory:{inv}", after, "--output", tmp_path / "x/../i.json") == (
        "REVIEW_ERROR", "review output must not replace an input inventory")
    assert inv.read_bytes() == inv_before
    # A sibling whose name merely starts with the dataset's is outside it.
    doc = ok_doc(run_core("review", before, after, "--output", str(after) + "2/r.json"))
    assert doc["artifact"]["output"] == str(after) + "2/r.json"


@pytest.mark.parametrize("args, code, message", [
    (["--threads", "0"], "INVALID_ARGUMENT", "threads must be between 1 and 8"),
    (["--threads", "9"], "INVALID_ARGUMENT", "threads must be between 1 and 8"),
    (["--phash-threshold", "65"], "INVALID_ARGUMENT", "phash threshold must be between 0 and 64"),
])
def test_review_range_errors_come_first(run_core, tmp_path, args, code, message):
    assert review_error(run_core, tmp_path / "missing", "s3://x", "--output", tmp_path / "r.json", *args) == (
        code, message)


@pytest.mark.parametrize("ref, message", [
    ("s3://bucket/set", "unsupported dataset reference; expected path:<directory> or inventory:<file>"),
    ("PATH:x", "unsupported dataset reference; expected path:<directory> or inventory:<file>"),
    ("data:v2", "unsupported dataset reference; expected path:<directory> or inventory:<file>"),
    ("path:", "path dataset reference must include a path"),
    ("inventory:", "inventory dataset reference must include a path"),
])
def test_review_reference_errors(run_core, tmp_path, states, ref, message):
    before, _ = states
    assert review_error(run_core, before, ref, "--output", tmp_path / "r.json") == ("REVIEW_ERROR", message)


def test_review_threshold_bounds_and_bare_colon_paths(run_core, tmp_path, states, monkeypatch):
    before, after = states
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x:y").symlink_to(after)
    for threshold in ("0", "64"):
        doc = ok_doc(run_core("review", "before", "./x:y", "--output", "r.json", "--phash-threshold", threshold))
        assert doc["artifact"]["output"] == str(tmp_path / "r.json")
    # 64 pairs every unmatched sample with a usable hash.
    assert [m["method"] for m in json.loads((tmp_path / "r.json").read_bytes())["matches"]].count("perceptual") == 2
