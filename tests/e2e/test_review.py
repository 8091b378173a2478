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
