"""describe, capabilities, artifact-schema and agent-skill end to end."""
import copy
import json
import os

import blake3
import jsonschema
import pytest

NAMES = [
    "jsonl-field-patch", "jsonl-quality-policy", "pipeline-config", "prepare-recipe",
    "repository-integration", "run-receipt", "subset-view", "training-consumption-plan",
    "training-consumption-receipt", "transform-plan", "transform-receipt",
]


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def ok_document(out):
    assert out.returncode == 0, out.stderr
    assert out.stderr == b""
    line = out.stdout
    assert line.endswith(b"\n") and line.count(b"\n") == 1
    doc = json.loads(line)
    assert compact(doc).encode() + b"\n" == line
    return doc


def not_found(out, code, message):
    assert out.returncode == 4
    assert out.stdout == b""
    doc = json.loads(out.stderr)
    assert doc["error"] == {"code": code, "message": message, "retryable": False}
    assert doc["next_actions"] == []


@pytest.fixture(scope="module")
def served(core_exe):
    import subprocess

    def run(*args):
        return ok_document(subprocess.run([str(core_exe), *args], capture_output=True))

    return {
        "describe": run("describe"),
        "capabilities": run("capabilities"),
        "schemas": {name: run("artifact-schema", name) for name in NAMES},
        "listing": run("artifact-schema"),
    }


def test_describe_lists_every_command_in_byte_order(served, run_core):
    doc = served["describe"]
    assert set(doc) == {"agent_api_version", "agent_contract_id", "command_schema_version", "commands", "kind", "tool"}
    assert doc["kind"] == "command_catalog"
    assert doc["tool"] == {"name": "vostrel", "version": "0.9.0"}
    names = [c["name"] for c in doc["commands"]]
    assert len(names) == 44
    assert names == sorted(names, key=lambda n: n.encode())
    assert names[0] == "agent-skill" and names[-1] == "view-check"
    one = ok_document(run_core("describe", "describe"))
    assert one["kind"] == "command_descriptor"
    assert one["command"] == doc["commands"][names.index("describe")]
    assert set(one) - {"command"} == set(doc) - {"commands"}


@pytest.mark.parametrize("name", ["Check", " check", "check ", "", "chec"])
def test_describe_unknown_command(run_core, name):
    not_found(run_core("describe", name), "COMMAND_NOT_FOUND", "unknown command: " + name)


@pytest.mark.parametrize("name", ["Transform-Plan", "transform_plan", "transform-plan ", "", "transform"])
def test_artifact_schema_unknown_name(run_core, name):
    not_found(run_core("artifact-schema", name), "ARTIFACT_SCHEMA_NOT_FOUND", "artifact schema was not found")


def test_contract_identity_is_recomputed_from_what_is_served(served):
    payload = {
        "agent_api_version": 1,
        "artifact_schema_version": 1,
        "artifact_schemas": [served["schemas"][n]["artifact"] for n in NAMES],
        "command_schema_version": 3,
        "commands": served["describe"]["commands"],
    }
    digest = blake3.blake3(b"vostrel-agent-contract-v1\0" + compact(payload).encode()).hexdigest()
    expected = "contract_" + digest
    assert served["describe"]["agent_contract_id"] == expected
    assert served["capabilities"]["agent_contract_id"] == expected
    assert served["listing"]["agent_contract_id"] == expected
    assert all(d["agent_contract_id"] == expected for d in served["schemas"].values())


def test_artifact_schema_envelopes(served):
    listing = served["listing"]
    assert listing == {
        "agent_api_version": 1, "agent_contract_id": listing["agent_contract_id"],
        "artifact": {"names": NAMES, "schema_version": 1}, "backend": listing["backend"],
        "decision": "ready", "kind": "artifact_schema_catalog", "next_actions": [],
    }
    for name, doc in served["schemas"].items():
        assert doc["kind"] == "artifact_schema" and doc["decision"] == "ready" and doc["next_actions"] == []
        artifact = doc["artifact"]
        assert set(artifact) == {"example", "media_type", "name", "schema", "schema_version"}
        assert (artifact["name"], artifact["media_type"], artifact["schema_version"]) == (name, "application/json", 1)


def test_capabilities_document(served, run_core):
    doc = served["capabilities"]
    assert len(doc) == 55 and len(doc["limits"]) == 54 and len(doc["features"]) == 40
    assert doc["kind"] == "capabilities" and doc["backend"] == served["listing"]["backend"]
    assert doc["commands"] == [c["name"] for c in served["describe"]["commands"]]
    assert [k for k, v in doc["features"].items() if v is False] == ["native_manifest_fallback"]
    assert doc["limits"]["max_training_bundle_bytes"] - doc["limits"]["max_training_source_bytes"] == 250000
    assert doc["transform_limits"]["wall_time_seconds"] == 900
    assert run_core("capabilities").stdout == run_core("capabilities").stdout


def test_every_schema_accepts_its_own_example(served):
    for name, doc in served["schemas"].items():
        schema = doc["artifact"]["schema"]
        jsonschema.Draft202012Validator.check_schema(schema)
        jsonschema.Draft202012Validator(schema).validate(doc["artifact"]["example"])


def at(path, value=None, delete=False):
    """An edit of the example: set or delete the member at the dotted path."""
    def edit(example):
        node = example
        keys = path.split(".")
        for key in keys[:-1]:
            node = node[int(key)] if isinstance(node, list) else node[key]
        last = int(keys[-1]) if isinstance(node, list) else keys[-1]
        if delete:
            del node[last]
        else:
            node[last] = value(node.get(last)) if callable(value) else value
    return edit


ZERO = "0" * 64
RULE = "fields.score"

# (document, edit of its example, accepted by the schema)
CASES = [
    ("jsonl-field-patch", at("before", {"present": False}), False),
    ("jsonl-field-patch", at("after", {"present": True, "value": None}), True),
    ("jsonl-field-patch", at("after", {"present": False, "value": 0}), False),
    ("jsonl-field-patch", at("after", {"present": True, "value": [1]}), False),
    ("jsonl-field-patch", at("finding_id", "fnd_0000000000000000000_0001"), False),
    ("jsonl-field-patch", at("finding_id", "fnd_00000000000000000000_001"), False),
    ("jsonl-field-patch", at("report_content_id", "reviews_" + ZERO), False),
    ("jsonl-field-patch", at("extra", 1), False),
    ("jsonl-quality-policy", at(RULE, {}), True),
    ("jsonl-quality-policy", at(RULE, {"minimum": 0}), False),
    ("jsonl-quality-policy", at(RULE, {"minimum": 0, "types": ["string"]}), False),
    ("jsonl-quality-policy", at(RULE, {"pattern": "a+", "types": ["number"]}), False),
    ("jsonl-quality-policy", at(RULE, {"enum": ["a"], "types": []}), False),
    ("jsonl-quality-policy", at(RULE, {"enum": ["a", 1], "types": ["string"]}), False),
    ("jsonl-quality-policy", at(RULE, {"enum": [None], "types": ["string"]}), False),
    ("jsonl-quality-policy", at(RULE, {"unique": True}), False),
    ("jsonl-quality-policy", at(RULE, {"unique": True, "types": ["array"]}), False),
    ("jsonl-quality-policy", at(RULE, {"unique": False}), True),
    ("jsonl-quality-policy", at(RULE, {"minimum": 5, "maximum": 1, "types": ["number"]}), True),
    ("jsonl-quality-policy", at(RULE, {"types": ["null"]}), False),
    ("jsonl-quality-policy", at("fields", {}), False),
    ("jsonl-quality-policy", at("fields", {f"f{i}": {} for i in range(257)}), False),
    ("jsonl-quality-policy", at("fields", {"": {}}), False),
    ("jsonl-quality-policy", at("policy_id", "policy_" + ZERO), True),
    ("jsonl-quality-policy", at("policy_id", "policy_" + "A" * 64), False),
    ("pipeline-config", at("inputs", []), False),
    ("pipeline-config", at("inputs", lambda v: v * 16), True),
    ("pipeline-config", at("inputs", lambda v: v * 17), False),
    ("pipeline-config", at("transform.params", [1.5]), False),
    ("pipeline-config", at("transform.params", [1, True, None, "x"]), True),
    ("pipeline-config", at("validate.quality_policy", {"inline": {}, "file": "a"}), False),
    ("pipeline-config", at("consumption_plan", []), True),
    ("pipeline-config", at("target.state", ".hidden/a/.b/..."), True),
    ("pipeline-config", at("target.state", "a/./b"), False),
    ("pipeline-config", at("target.state", "a/.."), False),
    ("pipeline-config", at("target.state", "/abs"), False),
    ("pipeline-config", at("target.state", "a\\b"), False),
    ("pipeline-config", at("export.split", ["train=07"]), False),
    ("pipeline-config", at("export.split", ["Train=7"]), False),
    ("prepare-recipe", at("generated_source_id", None), True),
    ("prepare-recipe", at("generated_source_id", ""), False),
    ("prepare-recipe", at("steps", []), True),
    ("prepare-recipe", at("steps", lambda v: (v * 11)[:65]), False),
    ("prepare-recipe", at("source", {"format": "csv", "delimiter": ";;"}), False),
    ("prepare-recipe", at("source", {"format": "parquet", "delimiter": ","}), False),
    ("prepare-recipe", at("source", {"format": "jsonl", "include": ["*"] * 65}), False),
    ("prepare-recipe", at("steps.0", {"op": "select", "field": "a"}), False),
    ("prepare-recipe", at("steps.0", {"op": "filter", "field": "a", "predicate": "eq", "value": {}}), False),
    ("prepare-recipe", at("steps.0", {"op": "dedupe", "by": ["id", "id"], "keep": "first"}), False),
    ("prepare-recipe", at("steps.0", {"op": "cast", "field": "a", "type": "NUMBER"}), False),
    ("prepare-recipe", at("steps.0", {"op": "rename", "from": "a", "to": "a"}), True),
    ("repository-integration", at("hooks_path", delete=True), False),
    ("repository-integration", at("hooks_path", None), True),
    ("repository-integration", at("components.agent_skill", False), False),
    ("repository-integration", at("agent_api_version", 0), False),
    ("repository-integration", at("vostrel_version", "v" * 129), False),
    ("repository-integration", at("states", [".vostrel", ".vostrel"]), False),
    ("repository-integration", at("managed_files", []), False),
    ("repository-integration", at("managed_files.0.bytes", 0), False),
    ("repository-integration", at("agent_contract_id", "contract_" + "0" * 63), False),
    ("run-receipt", at("pipeline_id", "piped_" + ZERO), False),
    ("run-receipt", at("pipeline_receipt_id", "pipe_" + ZERO), False),
    ("run-receipt", at("consumption_plan_ids", []), True),
    ("run-receipt", at("consumption_plan_ids", ["consume_" + ZERO] * 2), False),
    ("run-receipt", at("schema_version", 1), False),
    ("run-receipt", at("status", "failed"), False),
    ("subset-view", at("where", []), True),
    ("subset-view", at("where", [{"field": "a", "op": "exists", "value": 1}]), False),
    ("subset-view", at("where", [{"field": "a", "op": "in", "values": []}]), False),
    ("subset-view", at("where", [{"field": "a", "op": "lt", "value": "x"}]), False),
    ("subset-view", at("where", [{"field": "a", "op": "lt", "value": 1.5}]), True),
    ("subset-view", at("sample", {"rate_bps": 10001, "seed": "s"}), False),
    ("subset-view", at("sample", {"rate_bps": 10000, "seed": "s" * 256}), True),
    ("training-consumption-plan", at("run_id", "r" * 257), False),
    ("training-consumption-plan", at("records", 0), False),
    ("training-consumption-plan", at("shards", []), False),
    ("training-consumption-plan", at("source", {}), True),
    ("training-consumption-plan", at("source", []), False),
    ("training-consumption-plan", at("bundle_id", "bundle_" + "0" * 65), False),
    ("training-consumption-receipt", at("claim", "all_verified_split_records_crossed_adapter_boundary_at_least_twice"), False),
    ("training-consumption-receipt", at("consumption_receipt_id", "consume_" + ZERO), False),
    ("training-consumption-receipt", at("shards", [1]), False),
    ("training-consumption-receipt", at("plan", ""), False),
    ("transform-plan", at("schema_version", 1), False),
    ("transform-plan", at("sources", []), False),
    ("transform-plan", at("sql", ""), False),
    ("transform-plan", at("limits.parameters", 0), True),
    ("transform-plan", at("limits.wall_time_seconds", 901), False),
    ("transform-plan", at("sources.0.alias", "Source"), False),
    ("transform-plan", at("sources.0.format", "ndjson"), False),
    ("transform-plan", at("expected.output_content_id", "prepared_" + "A" * 64), False),
    ("transform-plan", at("provider.extra", 1), False),
    ("transform-receipt", at("schema_version", 2), False),
    ("transform-receipt", at("kind", "transform_plan"), False),
    ("transform-receipt", at("source_aliases", ["", "Source"]), True),
    ("transform-receipt", at("source_content_ids", [""]), False),
    ("transform-receipt", at("rows", 2000001), False),
    ("transform-receipt", at("sources", []), False),
    ("transform-receipt", at("schema.0.extra", 1), False),
]


@pytest.mark.parametrize("name, edit, accepted", CASES)
def test_schema_refusals(served, name, edit, accepted):
    doc = served["schemas"][name]["artifact"]
    example = copy.deepcopy(doc["example"])
    edit(example)
    valid = jsonschema.Draft202012Validator(doc["schema"]).is_valid(example)
    assert valid is accepted


def test_repository_integration_example_carries_its_lock_identity(served):
    lock = served["schemas"]["repository-integration"]["artifact"]["example"]
    order = ["namespace", "kind", "schema_version", "vostrel_version", "agent_api_version", "agent_contract_id",
             "components", "states", "managed_files", "hooks_path"]
    payload = {key: lock[key] for key in order}
    payload["components"] = {k: lock["components"][k] for k in ("agent_skill", "github_actions", "hook")}
    payload["managed_files"] = [{k: f[k] for k in ("path", "content_id", "bytes", "executable")}
                                for f in lock["managed_files"]]
    text = json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode()
    digest = blake3.blake3(b"vostrel-repository-integration-v1\0" + text).hexdigest()
    assert lock["repository_integration_id"] == "repo_" + digest
    assert lock["vostrel_version"] == "0.9.0"
    assert [f["path"] for f in lock["managed_files"]] == [
        ".agents/skills/vostrel/SKILL.md", ".github/workflows/vostrel.yml", ".githooks/pre-commit"]


def test_quality_policy_states_the_reader_default_for_nullable(served):
    rule = served["schemas"]["jsonl-quality-policy"]["artifact"]["schema"]["properties"]["fields"]["additionalProperties"]
    assert rule["properties"]["nullable"]["default"] is False


def test_agent_skill_writes_and_rewrites(run_core, served, tmp_path):
    target = tmp_path / "deep" / "er" / "SKILL.md"
    first = ok_document(run_core("agent-skill", "--output", "deep/er/SKILL.md", cwd=tmp_path))
    assert set(first) == {"agent_api_version", "artifact", "kind"}
    assert first["kind"] == "agent_skill_created"
    body = target.read_bytes()
    artifact = first["artifact"]
    assert artifact == {
        "bytes": len(body), "content_id": "skill_" + blake3.blake3(b"vostrel-agent-skill-v1\0" + body).hexdigest(),
        "kind": "agent_skill", "output": os.path.realpath(target), "schema_version": 1,
    }
    text = body.decode()
    assert served["describe"]["agent_contract_id"] in text.split("\n")[7]
    lines = text.split("## Commands\n\n", 1)[1].splitlines()
    assert [line.split("`")[1] for line in lines] == [c["usage"] for c in served["describe"]["commands"]]
    target.write_text("stale")
    again = ok_document(run_core("agent-skill", "--output", target))
    assert again["artifact"] == artifact and target.read_bytes() == body


def test_agent_skill_failure_is_an_io_error(run_core, tmp_path):
    (tmp_path / "file").write_text("x")
    out = run_core("agent-skill", "--output", tmp_path / "file" / "SKILL.md")
    assert out.returncode == 2 and out.stdout == b""
    assert json.loads(out.stderr)["error"]["code"] == "AGENT_SKILL_IO_ERROR"
