import json
import os
import subprocess
from pathlib import Path

import blake3
import pytest

from test_workspace import err, ok_doc

TASK = "from a.csv source-id-field auto export id-field _vostrel_source_id"
CONSUME_MESSAGE = ("--consume requires --consumer, --run-id, and --run-dir; example: --consume --consumer pytorch "
                   "--run-id training-001 --run-dir runs/training-001")
RESUME_MESSAGE = ("--resume accepts only --accept-plan and optional --yes; all execution inputs come from the "
                  "immutable plan")


def provider_identity():
    members = {
        "protocol": "vostrel.transform-provider.v1", "protocol_version": 1,
        "implementation": "vostrel-duckdb-python", "implementation_version": "0.9.0",
        "duckdb_version": "1.1.0", "python_implementation": "CPython", "python_version": "3.11.2",
        "serializer_version": 1, "source_loader_policy_version": 2, "sql_policy_version": 1,
    }
    payload = json.dumps(members, separators=(",", ":")).encode()
    digest = blake3.blake3(b"vostrel-transform-provider-v1\0" + payload).hexdigest()
    return json.dumps({**members, "provider_id": "provider_" + digest})


@pytest.fixture
def root(tmp_path):
    (tmp_path / "a.csv").write_bytes(b"x,y\n1,2\n")
    return tmp_path


def runs_dir(root):
    return root / ".vostrel" / "runs"


def plan(run_core, root, *args, task=TASK, env=None):
    return run_core("run", task, "--provider-identity", provider_identity(), *args, cwd=root, env=env)


def clean_env(**extra):
    import os
    env = {k: v for k, v in os.environ.items() if k != "VOSTREL_STRICT"}
    env.update(extra)
    return env


def test_new_plan_then_resume(run_core, root):
    doc = ok_doc(plan(run_core, root, env=clean_env()))
    assert (doc["kind"], doc["decision"], doc["next_actions"]) == ("run_plan_accepted", "ready", [])
    art = doc["artifact"]
    assert art["execution_status"] == "planned"
    assert art["authorization"] == {"level": "safe", "status": "authorized"}
    assert art["consumption_id"] is None
    plan_path = Path(art["plan_path"])
    assert plan_path == root.resolve() / ".vostrel/runs" / art["intent_id"] / "attempts" / art["attempt_id"] / "plan.json"
    assert json.loads(plan_path.read_text())["plan_id"] == art["plan_id"]

    resumed = ok_doc(run_core("run", "--resume", art["attempt_id"], "--accept-plan", art["plan_id"], "--output",
                              "bundle/", cwd=root))
    assert (resumed["kind"], resumed["decision"], resumed["next_actions"]) == ("run_plan_accepted", "ready", [])
    assert "plan_path" not in resumed["artifact"]
    assert resumed["artifact"]["plan_id"] == art["plan_id"]

    # Another attempt of the same plan; a phrase naming the same source gives the same intent.
    again = ok_doc(plan(run_core, root, env=clean_env()))["artifact"]
    assert again["plan_id"] == art["plan_id"] and again["attempt_id"] != art["attempt_id"]
    phrase = ok_doc(plan(run_core, root, task="把 a.csv 做成训练集", env=clean_env()))["artifact"]
    assert phrase["intent_id"] == art["intent_id"]


@pytest.mark.parametrize("value, strict", [("TRUE", True), ("1", True), ("yes", False), ("0", False)])
def test_strictness_changes_only_the_envelope(run_core, root, value, strict):
    doc = ok_doc(plan(run_core, root, env=clean_env(VOSTREL_STRICT=value)))
    art = doc["artifact"]
    if strict:
        assert (doc["kind"], doc["decision"]) == ("run_plan_ready", "confirmation_required")
        assert doc["next_actions"] == [{"command": "run",
                                        "args": ["--resume", art["attempt_id"], "--accept-plan", art["plan_id"]]}]
    else:
        assert (doc["kind"], doc["decision"], doc["next_actions"]) == ("run_plan_accepted", "ready", [])


def test_resume_after_source_changed(run_core, root):
    art = ok_doc(plan(run_core, root, env=clean_env()))["artifact"]
    (root / "a.csv").write_bytes(b"x,y\n1,3\n")
    e = err(run_core("run", "--resume", art["attempt_id"], "--accept-plan", art["plan_id"], cwd=root))
    assert e["code"] == "SOURCE_CHANGED"
    assert e["retryable"] is True
    assert f"expected {art['binding']['source_content_id']}, observed source_" in e["message"]

    wrong = err(run_core("run", "--resume", art["attempt_id"], "--accept-plan", "plan_" + "0" * 64, cwd=root))
    assert wrong["code"] == "RUN_PLAN_MISMATCH"


def test_bad_task_is_an_argument_error(run_core, root):
    out = plan(run_core, root, task="from a.csv source-id-field auto export id-field")
    e = err(out)
    assert e["code"] == "INVALID_ARGUMENT"
    assert e["details"] == {"location": "export.id-field", "position": 47, "suggestions": []}
    assert e["remediation"]["summary"]
    assert json.loads(out.stderr)["next_actions"] == [{"command": "run", "args": ["--help"]}]
    assert not runs_dir(root).exists()


@pytest.mark.parametrize("args, code, message", [
    # Without a provider the path checks still come first.
    (["run", TASK, "--output", "a.csv"], "RUN_PATH_OVERLAP", None),
    (["run", TASK, "--output", "../out"], "RUN_PATH_INVALID", "output must be a non-empty relative path"),
    (["run", TASK, "--output", "/abs"], "RUN_PATH_INVALID", "output must be a non-empty relative path"),
    (["run", TASK], "PROVIDER_UNAVAILABLE",
     "the run provider identity is not bound; install with pip install 'vostrel[duckdb]' and invoke the vostrel "
     "Python entrypoint"),
    (["run", TASK, "--provider-identity", "{}"], "PROVIDER_INCOMPATIBLE", "invalid run provider identity: "),
    (["run", "from missing.csv source-id-field auto export id-field _vostrel_source_id"], None, None),
    (["run", TASK, "--consume", "--consumer", "pytorch", "--run-id", "t-1"], "INVALID_ARGUMENT", CONSUME_MESSAGE),
    # Consumption values without --consume are refused, not ignored.
    (["run", TASK, "--run-id", "t-1"], "INVALID_ARGUMENT", None),
    (["run", TASK, "--consumer", "pytorch"], "INVALID_ARGUMENT", None),
    (["run", TASK, "--consume", "--consumer", "pytorch", "--run-id", "t-1", "--run-dir", "a.csv/x"],
     "RUN_PATH_OVERLAP", None),
    (["run", "--resume", "attempt_" + "0" * 64, "--accept-plan", "plan_" + "0" * 64, "--strict"],
     "INVALID_ARGUMENT", RESUME_MESSAGE),
    (["run", "--resume", "attempt_" + "0" * 64, "--accept-plan", "plan_" + "0" * 64, "--output", "./bundle"],
     "INVALID_ARGUMENT", RESUME_MESSAGE),
    (["run", "--resume", "attempt_" + "0" * 64, "--accept-plan", "plan_" + "0" * 64, "--consume"],
     "INVALID_ARGUMENT", RESUME_MESSAGE),
    (["run", "--resume", "attempt_" + "0" * 64, "--accept-plan", "plan_" + "0" * 64], "RUN_ATTEMPT_NOT_FOUND", None),
])
def test_refusals_leave_no_run_state(run_core, root, args, code, message):
    e = err(run_core(*args, cwd=root))
    if code is None:
        assert e["code"] not in ("PROVIDER_UNAVAILABLE", "INVALID_ARGUMENT"), e
    else:
        assert e["code"] == code, e
    if message is not None:
        assert e["message"].startswith(message), e
    assert not runs_dir(root).exists()


HELP = [{"command": "run", "args": ["--help"]}]
ARGUMENT_HINT = {"summary": "Inspect the run argument contract and retry."}


# One refusal of each kind, as the whole error document: a run control error
# brings its remediation, a code the command raises itself has none, and an
# argument error gets the command's argument hint.
@pytest.mark.parametrize("args, error, next_actions", [
    (["run", TASK, "--output", "../out"],
     {"code": "RUN_PATH_INVALID", "message": "output must be a non-empty relative path without `..`",
      "remediation": {"summary": "provide output relative to the current working directory"}}, HELP),
    (["run", TASK],
     {"code": "PROVIDER_UNAVAILABLE", "message": "the run provider identity is not bound; install with pip install "
      "'vostrel[duckdb]' and invoke the vostrel Python entrypoint"}, []),
    (["run", TASK, "--provider-identity", "{}"],
     {"code": "PROVIDER_INCOMPATIBLE",
      "message": "invalid run provider identity: missing field `protocol` at line 1 column 2"}, []),
    (["run", TASK, "--consume", "--consumer", "pytorch", "--run-id", "t-1", "--run-dir", os.fsdecode(b"runs/\xff")],
     {"code": "INVALID_ARGUMENT", "message": "--run-dir must be valid UTF-8", "remediation": ARGUMENT_HINT}, HELP),
    (["run", "--resume", "attempt_" + "0" * 64, "--accept-plan", "plan_" + "0" * 64, "--strict"],
     {"code": "INVALID_ARGUMENT", "message": RESUME_MESSAGE, "remediation": ARGUMENT_HINT}, HELP),
])
def test_refusal_documents(run_core, root, args, error, next_actions):
    out = run_core(*args, cwd=root)
    assert (out.returncode, out.stdout) == (2, b"")
    assert json.loads(out.stderr) == {"agent_api_version": 1, "error": {**error, "retryable": False},
                                      "next_actions": next_actions}


def test_unreadable_working_directory(core_exe, tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()

    def enter_and_remove():
        os.chdir(gone)
        os.rmdir(gone)

    out = subprocess.run([str(core_exe), "run", TASK], capture_output=True, preexec_fn=enter_and_remove)
    assert (out.returncode, out.stdout) == (2, b"")
    assert json.loads(out.stderr) == {"agent_api_version": 1, "next_actions": [], "error": {
        "code": "RUN_PATH_INVALID", "message": "No such file or directory", "retryable": False}}


def test_fatal_output_is_rejected_before_any_state(run_core, root):
    (root / "bundle").write_bytes(b"not a directory")
    e = err(plan(run_core, root))
    assert e["code"] == "RUN_AUTHORIZATION_REJECTED"
    assert not runs_dir(root).exists()


def test_consumption_enters_the_plan_identity(run_core, root):
    base = ok_doc(plan(run_core, root))["artifact"]
    args = ["--consume", "--consumer", "pytorch", "--run-id", "training-001", "--run-dir"]
    one = ok_doc(plan(run_core, root, *args, "runs/t1"))["artifact"]
    other = ok_doc(plan(run_core, root, *args, "runs/t1/"))["artifact"]
    assert one["intent_id"] == base["intent_id"]
    assert one["consumption_id"].startswith("consume_")
    assert len({base["plan_id"], one["plan_id"], other["plan_id"]}) == 3
    assert one["binding"]["consumption"] == {"consumer": "pytorch", "run_dir": "runs/t1", "run_id": "training-001"}
    bad = err(plan(run_core, root, "--consume", "--consumer", "PyTorch", "--run-id", "training-001", "--run-dir", "runs/t2"))
    assert bad["code"] == "INVALID_ARGUMENT"
    assert bad["message"] == "consumer: must be python, pytorch, or huggingface"


def commit_delivery(root, intent_id, target="bundle"):
    """The control plane's committed delivery of this intent at target."""
    out = root / target
    out.mkdir()
    doc = {"namespace": "vostrel", "pipeline_receipt_schema_version": 1, "status": "committed",
           "pipeline_id": "pipe_" + "2" * 64, "final_revision": "rev_" + "3" * 64,
           "run": {"intent_id": intent_id}, "delivery": str(out.resolve())}
    payload = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    doc["pipeline_receipt_id"] = "piped_" + blake3.blake3(b"vostrel-pipeline-receipt-v1\0" + payload).hexdigest()
    text = json.dumps(doc, indent=2)
    (out / ".vostrel-commit.json").write_text(text)
    (out / "pipeline-receipt.json").write_text(text)
    state = runs_dir(root) / intent_id / "workspace/state/pipelines" / doc["pipeline_id"]
    state.mkdir(parents=True)
    (state / "receipt.json").write_text(text)


def test_committed_delivery_needs_yes(run_core, root):
    safe = ok_doc(plan(run_core, root, env=clean_env()))["artifact"]
    commit_delivery(root, safe["intent_id"])

    def resume(art, *extra):
        return ok_doc(run_core("run", "--resume", art["attempt_id"], "--accept-plan", art["plan_id"], *extra, cwd=root))

    # A safe plan whose output has since become the committed delivery.
    doc = resume(safe)
    assert (doc["kind"], doc["decision"]) == ("run_plan_ready", "confirmation_required")
    assert doc["next_actions"][0]["args"][-1] == "--yes"
    assert resume(safe, "--yes")["decision"] == "ready"

    doc = ok_doc(plan(run_core, root, env=clean_env()))
    art = doc["artifact"]
    assert art["authorization"] == {"level": "dangerous", "status": "confirmation_required"}
    assert doc["next_actions"] == [{"command": "run", "args": ["--resume", art["attempt_id"], "--accept-plan",
                                                              art["plan_id"], "--yes"]}]
    assert resume(art)["decision"] == "confirmation_required"
    assert resume(art, "--yes")["kind"] == "run_plan_accepted"

    # Consent at planning is stored but each resume still needs it.
    yes = ok_doc(plan(run_core, root, "--yes", env=clean_env()))
    assert (yes["kind"], yes["decision"]) == ("run_plan_accepted", "ready")
    assert resume(yes["artifact"])["decision"] == "confirmation_required"
