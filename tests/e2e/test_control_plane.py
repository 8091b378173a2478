"""The control plane of the Python package: `vostrel run` binds the provider,
executes and delivers; pipeline configurations; the Python API."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import blake3
import jsonschema
import pytest

from test_second_writer import UPPER, config, env, head, project

__all__ = ["env", "project"]  # fixtures

pytestmark = pytest.mark.python_side

TASK = ("from data/rows.csv source-id-field id prepare trim name, filter score gte 5 "
        "transform `SELECT id, upper(name) AS name, score FROM source ORDER BY id` export id-field id")
ROWS = "id,name,score\n1, ann ,7\n2,bob,3\n3, cy,10\n4,dee ,9\n"


@pytest.fixture
def entry(python_package, provider_python):
    """Runs the installed entry point (python -m vostrel) in a directory."""
    def run(cwd, *args, env_extra=None, popen=False):
        env = {k: v for k, v in os.environ.items() if k != "VOSTREL_STRICT"}
        env.update(PYTHONPATH=str(python_package), _VOSTREL_PROVIDER_PYTHON=str(provider_python))
        env.update(env_extra or {})
        command = [sys.executable, "-m", "vostrel", *map(str, args)]
        if popen:
            return subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        return subprocess.run(command, cwd=cwd, env=env, capture_output=True)
    return run


@pytest.fixture
def root(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "rows.csv").write_text(ROWS)
    return tmp_path


def ok(out):
    assert out.returncode == 0, out.stderr.decode()
    return json.loads(out.stdout)


def failed(out):
    assert out.returncode == 2, out.stdout.decode()
    return json.loads(out.stderr)["error"]


def schema(run_core, name):
    return json.loads(run_core("artifact-schema", name).stdout)["artifact"]["schema"]


def check_delivery(run_core, out, intent_id):
    """A committed delivery as the planner reads it, with a bundle that verifies."""
    marker = (out / ".vostrel-commit.json").read_bytes()
    assert (out / "pipeline-receipt.json").read_bytes() == marker
    doc = json.loads(marker)
    body = {k: v for k, v in doc.items() if k != "pipeline_receipt_id"}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    assert doc["pipeline_receipt_id"] == "piped_" + blake3.blake3(b"vostrel-pipeline-receipt-v1\0" + text).hexdigest()
    assert doc["delivery"] == str(out.resolve()) and doc["run"]["intent_id"] == intent_id
    verified = json.loads(run_core("export-info", out / "bundle/vostrel.bundle.json", "--verify").stdout)["artifact"]
    assert verified["bundle_id"] == doc["bundle_id"]
    receipt = json.loads((out / "run-receipt.json").read_bytes())
    jsonschema.validate(receipt, schema(run_core, "run-receipt"))
    assert (receipt["bundle_id"], receipt["pipeline_receipt_id"]) == (doc["bundle_id"], doc["pipeline_receipt_id"])
    return doc, receipt


def bundle_records(out):
    manifest = json.loads((out / "bundle/vostrel.bundle.json").read_bytes())
    rows = []
    for path in sorted((out / "bundle").rglob("*.jsonl")):
        rows += [json.loads(line) for line in path.read_text().splitlines()]
    return manifest, sorted(rows, key=lambda r: r["id"])


def test_run_executes_delivers_and_then_needs_confirmation(entry, run_core, root):
    doc = ok(entry(root, "run", TASK, "--yes"))
    art = doc["artifact"]
    assert (doc["kind"], doc["decision"], art["execution_status"]) == ("run_plan_accepted", "ready", "committed")
    assert art["execution"]["accept_plan"] is None and art["execution"]["consumption_plans"] == {}
    out = root / "bundle"
    marker, receipt = check_delivery(run_core, out, art["intent_id"])
    state = root / ".vostrel/runs" / art["intent_id"] / "workspace/state/pipelines" / marker["pipeline_id"]
    assert (state / "receipt.json").read_bytes() == (out / ".vostrel-commit.json").read_bytes()
    assert (receipt["intent_id"], receipt["plan_id"], receipt["attempt_id"], receipt["output"]) == (
        art["intent_id"], art["plan_id"], art["attempt_id"], "bundle")
    assert receipt["source_content_id"] == art["binding"]["source_content_id"]
    # Trimmed, filtered (bob has 3), then the transform's upper().
    _, rows = bundle_records(out)
    assert [(r["id"], r["name"], r["score"]) for r in rows] == [("1", "ANN", "7"), ("3", "CY", "10"),
                                                                ("4", "DEE", "9")]

    # The delivered output now holds this task's committed delivery.
    again = ok(entry(root, "run", TASK))
    assert (again["kind"], again["decision"]) == ("run_plan_ready", "confirmation_required")
    assert again["artifact"]["authorization"] == {"level": "dangerous", "status": "confirmation_required"}
    assert again["artifact"]["execution_status"] == "planned"
    assert (out / ".vostrel-commit.json").read_bytes() == json.dumps(marker, sort_keys=True, indent=2,
                                                                     ensure_ascii=False).encode() + b"\n"

    # The resumed attempt, accepted with --yes, replaces the delivery.
    action = again["next_actions"][0]
    resumed = ok(entry(root, "run", *action["args"]))
    assert resumed["artifact"]["execution_status"] == "committed"
    assert resumed["artifact"]["attempt_id"] == again["artifact"]["attempt_id"]
    new_marker, _ = check_delivery(run_core, out, art["intent_id"])
    assert new_marker["run"]["attempt_id"] == again["artifact"]["attempt_id"]
    assert not [p.name for p in root.iterdir() if ".vostrel-stage-" in p.name]


def test_strict_plan_waits_and_consumption_is_planned(entry, run_core, root):
    strict = ok(entry(root, "run", TASK, "--strict", "--consume", "--consumer", "python", "--run-id", "t-1",
                      "--run-dir", "runs/t-1"))
    assert strict["artifact"]["execution_status"] == "planned" and not (root / "bundle").exists()
    done = ok(entry(root, "run", *strict["next_actions"][0]["args"]))
    art = done["artifact"]
    marker, receipt = check_delivery(run_core, root / "bundle", art["intent_id"])
    plan = root / "bundle" / "consumption-t-1.json"
    written = json.loads(plan.read_bytes())
    jsonschema.validate(written, schema(run_core, "training-consumption-plan"))
    assert receipt["consumption_plan_ids"] == marker["consumption_plan_ids"] == [written["consumption_plan_id"]]
    assert (written["consumer"], written["split"], written["run_dir"]) == ("python", "train",
                                                                           str(root.resolve() / "runs/t-1"))
    info = run_core("consume-info", plan, "--verify", "--accept-plan", written["consumption_plan_id"])
    assert info.returncode == 0, info.stderr


@pytest.mark.parametrize("version, code", [
    (None, "PROVIDER_UNAVAILABLE"),
    ("1.1.0", "PROVIDER_INCOMPATIBLE"),
])
def test_run_without_the_right_duckdb_fails_as_the_core_says(entry, python_package, root, tmp_path_factory,
                                                              version, code):
    # A stand-in provider interpreter: no DuckDB at all, or one of another release.
    fake = tmp_path_factory.mktemp("fake-provider")
    site = fake / "site"
    (site / "duckdb").mkdir(parents=True)
    if version is None:
        (site / "duckdb").rmdir()
    else:
        (site / "duckdb" / "__init__.py").write_text(f"__version__ = {version!r}\n")
    python = fake / "python"
    # Started with -I like the provider; -S keeps the real DuckDB out of reach.
    python.write_text(f"#!/bin/sh\nshift\nPYTHONPATH={site}:{python_package} exec {sys.executable} -S \"$@\"\n")
    python.chmod(0o755)
    error = failed(entry(root, "run", TASK, "--yes", env_extra={"_VOSTREL_PROVIDER_PYTHON": str(python)}))
    assert error["code"] == code
    if version:
        assert "the installed DuckDB 1.1.0 is not DuckDB 1.5" in error["message"]
    assert not (root / "bundle").exists()


@pytest.mark.parametrize("task, message", [
    ("from data/rows.csv source-id-field id export id-field idd", 'export id field "idd"'),
    ("from data/rows.csv source-id-field id prepare rename name to title export id-field name",
     'export id field "name"'),
    ("from data/rows.csv source-id-field id aggregate by nam total=sum(score) export", 'aggregate by field "nam"'),
    ("from data/rows.csv source-id-field id aggregate by name total=sum(scor) export",
     'field "scor" of aggregate total=sum(scor)'),
])
def test_names_the_task_gives_generated_sql_are_checked_first(entry, root, task, message):
    # The user wrote no query: the refusal is in the task's words, with the columns there are.
    out = entry(root, "run", task, "--yes")
    error = failed(out)
    columns = '"id", "score", "title"' if "rename" in task else '"id", "name", "score"'
    assert error == {
        "code": "INVALID_ARGUMENT", "retryable": False,
        "message": f"{message} is not a column of the prepared data; columns are {columns}",
        "remediation": {"summary": "Name one of those columns in the task, or make it in prepare (with rename, "
                                   "for example), and run the task again."}}
    assert json.loads(out.stderr)["next_actions"] == [{"command": "run", "args": ["--help"]}]
    assert not (root / "bundle").exists()


def test_an_aggregate_field_in_another_case_still_runs(entry, root):
    # DuckDB finds it regardless of ASCII case, so the check lets it through.
    art = ok(entry(root, "run", "from data/rows.csv source-id-field id aggregate by name n=count(ID) export",
                   "--yes"))["artifact"]
    assert art["execution_status"] == "committed"
    rows = [json.loads(line) for path in (root / "bundle/bundle").rglob("*.jsonl")
            for line in path.read_text().splitlines()]
    assert sorted((r["name"], r["n"]) for r in rows) == [(" ann ", 1), (" cy", 1), ("bob", 1), ("dee ", 1)]


# Runs as the named Python would: sys.version_info says so, and DuckDB is out of reach.
OLD_PYTHON = """
import sys
sys.version_info = tuple(int(p) for p in sys.argv[1].split(".")) + ("final", 0)
code = sys.argv[3]
sys.argv = ["-c"]
exec(compile(code, "<string>", "exec"), {"__name__": "__main__"})
"""


def test_run_where_duckdb_cannot_be_installed_says_why(entry, python_package, root, tmp_path_factory):
    fake = tmp_path_factory.mktemp("old-python")
    (fake / "old.py").write_text(OLD_PYTHON)
    python = fake / "python"
    python.write_text(f"#!/bin/sh\nshift\nPYTHONPATH={python_package} exec {sys.executable} -S {fake / 'old.py'} "
                      "3.9.18 \"$@\"\n")
    python.chmod(0o755)
    env = {"_VOSTREL_PROVIDER_PYTHON": str(python)}
    out = entry(root, "run", TASK, "--yes", env_extra=env)
    error = failed(out)
    assert error == {
        "code": "PROVIDER_UNAVAILABLE", "retryable": False,
        "message": "the run provider identity is not bound: the duckdb package is not installed; DuckDB 1.5 needs "
                   f"Python 3.10 or later, and this interpreter is Python 3.9.18 ({python})",
        "remediation": {"summary": "Run vostrel under Python 3.10 or later, installed with pip install "
                                   "'vostrel[duckdb]'; under this Python every command but run and the SQL "
                                   "transforms works."}}
    assert "pip install 'vostrel[duckdb]' and invoke" not in out.stderr.decode()
    # The source is still checked first, as without any provider.
    missing = failed(entry(root, "run", "from data/none.csv source-id-field id export id-field id", "--yes",
                           env_extra=env))
    assert missing["code"] == "SOURCE_LOAD_FAILED"
    assert not (root / "bundle").exists()


def test_killed_execution_converges_on_rerun(entry, run_core, root):
    # A larger source so that the kill lands inside the execution.
    (root / "data" / "rows.csv").write_text("id,name,score\n" + "".join(f"{i},n{i},{i % 50}\n" for i in range(4000)))
    first = ok(entry(root, "run", TASK, "--yes"))
    before = (root / "bundle" / ".vostrel-commit.json").read_bytes()
    for delay in (0.3, 0.8, 1.5):
        proc = entry(root, "run", TASK, "--yes", popen=True)
        time.sleep(delay)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        marker = (root / "bundle" / ".vostrel-commit.json").read_bytes()
        check_delivery(run_core, root / "bundle", first["artifact"]["intent_id"])
        before = marker
    ok(entry(root, "run", TASK, "--yes"))
    doc, _ = check_delivery(run_core, root / "bundle", first["artifact"]["intent_id"])
    assert (root / "bundle" / ".vostrel-commit.json").read_bytes() != before
    assert not [p.name for p in root.iterdir() if p.name.startswith(".bundle")]


def test_pipeline_configuration_runs_and_delivers(python_package, provider_python, run_core, tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "events.csv").write_text("user_id,amount\nu1,5\nu2,7\nu1,3\nu3,1\n")
    config = json.loads(run_core("artifact-schema", "pipeline-config").stdout)["artifact"]["example"]
    config["validate"] = {}
    (tmp_path / "pipeline.json").write_text(json.dumps(config))
    env = dict(os.environ, PYTHONPATH=str(python_package), _VOSTREL_PROVIDER_PYTHON=str(provider_python))
    out = subprocess.run([sys.executable, "-m", "vostrel.pipeline", tmp_path / "pipeline.json"], env=env,
                         capture_output=True)
    art = ok(out)["artifact"]
    delivered = tmp_path / "deliveries/user-agg-train"
    assert art["delivery"] == str(delivered)
    marker = json.loads((delivered / ".vostrel-commit.json").read_bytes())
    assert marker["pipeline"] == {"name": "user-agg-train", "provider": "duckdb"}
    assert (tmp_path / "workspace/.vostrel/pipelines" / marker["pipeline_id"] / "receipt.json").exists()
    _, rows = bundle_records(delivered)
    assert [(r["id"], r["total"]) for r in rows] == [("u1", "8"), ("u2", "7"), ("u3", "1")]
    [plan] = art["consumption_plans"]
    assert json.loads(Path(plan).read_bytes())["run_dir"] == str(tmp_path / "runs/run-001")

    # An update seals a new revision of the target and replaces the delivery.
    (tmp_path / "data" / "events.csv").write_text("user_id,amount\nu1,5\nu2,7\nu4,2\n")
    config["target"]["mode"] = "update"
    (tmp_path / "pipeline.json").write_text(json.dumps(config))
    updated = ok(subprocess.run([sys.executable, "-m", "vostrel.pipeline", tmp_path / "pipeline.json"], env=env,
                                capture_output=True))["artifact"]
    assert updated["revision_id"] != art["revision_id"]
    _, rows = bundle_records(delivered)
    assert [(r["id"], r["total"]) for r in rows] == [("u1", "5"), ("u2", "7"), ("u4", "2")]
    assert json.loads((delivered / ".vostrel-commit.json").read_bytes())["final_revision"] == updated["revision_id"]


def test_python_api_returns_envelopes_and_raises_error_documents(python_package, provider_python, root):
    code = f"""
import json, sys
import vostrel
doc = vostrel.run({TASK!r}, yes=True, cwd={str(root)!r})
try:
    vostrel.call("run", "--resume", "attempt_" + "0" * 64, "--accept-plan", "plan_" + "0" * 64, cwd={str(root)!r})
except vostrel.VostrelError as e:
    print(json.dumps({{"status": doc["artifact"]["execution_status"], "code": e.code, "message": e.message,
                      "remediation": e.remediation, "retryable": e.retryable, "next": e.next_actions,
                      "document": e.document}}))
"""
    env = dict(os.environ, PYTHONPATH=str(python_package), _VOSTREL_PROVIDER_PYTHON=str(provider_python))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True)
    assert out.returncode == 0, out.stderr.decode()
    got = json.loads(out.stdout)
    assert got["status"] == "committed"
    error = got["document"]["error"]
    assert (got["code"], got["message"], got["retryable"]) == ("RUN_ATTEMPT_NOT_FOUND", error["message"],
                                                               error["retryable"])
    assert got["remediation"] == error["remediation"]["summary"] and got["next"] == got["document"]["next_actions"]


@pytest.mark.parametrize("args", [
    ("capabilities",),
    ("artifact-schema", "run-receipt"),
    ("status", "--state", "no-such-state"),
    ("run", "--help"),
])
def test_other_commands_pass_through_unchanged(entry, run_core, root, args):
    through, direct = entry(root, *args), run_core(*args, cwd=root)
    assert (through.returncode, through.stdout, through.stderr) == (direct.returncode, direct.stdout, direct.stderr)


# Each consumes the delivered plan as a training script would and prints the ids it was handed.
CONSUMERS = {
    "python": """
        import json, sys
        from vostrel.adapters.python import records
        print(json.dumps([r["id"] for r in records(sys.argv[1], accept_plan=sys.argv[2])]))
    """,
    "pytorch": """
        import json, sys
        from torch.utils.data import DataLoader
        from vostrel.adapters.pytorch import TrainingDataset
        loader = DataLoader(TrainingDataset(sys.argv[1], accept_plan=sys.argv[2]), num_workers=2, batch_size=None)
        print(json.dumps([r["id"] for r in loader]))
    """,
    "huggingface": """
        import json, sys
        from torch.utils.data import DataLoader
        from vostrel.adapters.huggingface import iterable_dataset
        loader = DataLoader(iterable_dataset(sys.argv[1], accept_plan=sys.argv[2]), num_workers=2, batch_size=None)
        print(json.dumps([r["id"] for r in loader]))
    """,
}


@pytest.mark.parametrize("consumer", sorted(CONSUMERS))
def test_delivered_consumption_is_consumed_by_the_bound_adapter(entry, python_package, run_core, root, consumer):
    (root / "data" / "rows.csv").write_text("id,name,score\n" + "".join(f"{i},n{i},{5 + i % 7}\n" for i in range(60)))
    run_id = f"{consumer}-run"
    art = ok(entry(root, "run", TASK, "--yes", "--consume", "--consumer", consumer, "--run-id", run_id,
                   "--run-dir", f"runs/{run_id}"))["artifact"]
    assert art["execution_status"] == "committed"
    plan = root.resolve() / "bundle" / f"consumption-{run_id}.json"
    [(delivered, plan_id)] = art["execution"]["consumption_plans"].items()
    assert delivered == str(plan)
    # The identity to accept, named as such; the run's own consumption_id is another.
    assert art["execution"]["accept_plan"] == plan_id != art["consumption_id"]
    run_dir = root.resolve() / "runs" / run_id
    assert not run_dir.exists()

    env = dict(os.environ, PYTHONPATH=str(python_package), HF_HUB_OFFLINE="1", HF_HOME=str(root / "hf-home"))
    refused = subprocess.run([sys.executable, "-c", textwrap.dedent(CONSUMERS[consumer]), plan,
                              art["consumption_id"]], capture_output=True, env=env, cwd=root)
    assert refused.returncode != 0 and refused.stdout == b""
    said = refused.stderr.decode().strip().splitlines()[-1]
    assert said == (f"vostrel.adapters._core.ConsumptionError: CONSUMPTION_NOT_AUTHORIZED: accepted training "
                    f"consumption plan identity does not match: {plan} is plan {plan_id}, not "
                    f"{art['consumption_id']}"), said
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(CONSUMERS[consumer]), plan,
                          art["execution"]["accept_plan"]], capture_output=True, env=env, cwd=root)
    assert out.returncode == 0, out.stderr.decode()
    manifest = json.loads((root / "bundle/bundle/vostrel.bundle.json").read_bytes())
    expected = [json.loads(line)["id"] for shard in manifest["shards"] if shard["split"] == "train"
                for line in (root / "bundle/bundle" / shard["path"]).read_text().splitlines()]
    assert expected and sorted(json.loads(out.stdout)) == sorted(expected)

    receipt = json.loads((run_dir / "vostrel.consumed.json").read_bytes())
    jsonschema.Draft202012Validator(schema(run_core, "training-consumption-receipt")).validate(receipt)
    assert (receipt["consumption_plan_id"], receipt["consumer"], receipt["run_id"], receipt["run_dir"]) == (
        plan_id, consumer, run_id, str(run_dir))
    assert (receipt["records"], receipt["plan"]) == (len(expected), str(plan))
    assert receipt["bundle_id"] == json.loads((root / "bundle/.vostrel-commit.json").read_bytes())["bundle_id"]


@pytest.mark.parametrize("command", ["pipeline", "run", "plan"])
@pytest.mark.parametrize("stdout", ["closed pipe", "full disk", "closed"])
def test_an_answer_that_stdout_does_not_take_never_undoes_what_was_done(env, project, run_core, command, stdout):
    """The reader of the answer went away (a closed pipe), the disk it goes
    to is full, or there is no standard output at all: what the command did
    stands, and its one error document says what that was (the delivery
    and its revision, or the plan), with the status of a process SIGPIPE
    ended, or of a failed write."""
    task = TASK.replace("data/rows.csv", "data/task.csv")
    (project / "data" / "task.csv").write_text(ROWS)
    if command == "pipeline":
        (project / "pipeline.json").write_text(json.dumps(config(UPPER, "update")))
        argv = [sys.executable, "-m", "vostrel.pipeline", "pipeline.json"]
        out = project / "deliveries" / "agg"
    else:
        argv = [sys.executable, "-m", "vostrel", "run", task, "--yes", "--output", "out/bundle"]
        out = project / "out" / "bundle"
        ok(subprocess.run(argv, cwd=project, env=env, capture_output=True, timeout=300))
        if command == "plan":
            argv.remove("--yes")  # a replacement to confirm: planned, not executed
    before = (out / ".vostrel-commit.json").read_bytes()
    runs = set(Path(project).glob(".vostrel/runs/*/attempts/*"))
    if stdout == "closed pipe":
        reader, writer = os.pipe()
        os.close(reader)
    elif stdout == "full disk":
        writer = os.open("/dev/full", os.O_WRONLY)
    else:
        writer = os.open(os.devnull, os.O_WRONLY)  # not the command's: its own is closed
        argv = ["sh", "-c", 'exec "$@" >&-', "sh", *argv]
    try:
        done = subprocess.run(argv, cwd=project, env=env, stdout=writer, stderr=subprocess.PIPE, timeout=300)
    finally:
        os.close(writer)
    assert done.returncode == (128 + signal.SIGPIPE if stdout == "closed pipe" else 2), done.stderr
    assert done.stderr.count(b"\n") == 1, done.stderr  # the document alone
    error = json.loads(done.stderr)["error"]
    marker = json.loads((out / ".vostrel-commit.json").read_bytes())
    if command == "plan":
        [attempt] = set(Path(project).glob(".vostrel/runs/*/attempts/*")) - runs
        assert (out / ".vostrel-commit.json").read_bytes() == before
        done_text = f"the task was planned as attempt {attempt.name}, and nothing was executed"
    else:
        assert (out / ".vostrel-commit.json").read_bytes() != before
        if command == "pipeline":
            assert marker["final_revision"] == head(run_core, project / "workspace/.vostrel")["revision_id"]
        done_text = (f"the {'task' if command == 'run' else 'pipeline'} was delivered: revision "
                     f"{marker['final_revision']} at {out.resolve()} (bundle {marker['bundle_id']})")
    assert (error["code"], error["retryable"]) == ("OUTPUT_IO_ERROR", False)
    reason = {"closed pipe": "Broken pipe", "full disk": "No space left on device", "closed": "Bad file descriptor"}[stdout]
    assert error["message"] == f"cannot write command output: {reason}; {done_text}"
