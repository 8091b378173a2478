"""What the control plane writes into a user's project: pipeline paths and
configurations checked before anything is written, one delivery at a time
per output, only dead owners' leftovers swept, and the delivered source the
planned one."""

import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROWS = "id,name,score\n1, ann ,7\n2,bob,3\n3, cy,10\n4,dee ,9\n"
TASK = "from data/rows.csv source-id-field id prepare trim name export id-field id"
SQL = ("SELECT user_id AS id, CAST(SUM(CAST(amount AS INTEGER)) AS VARCHAR) AS total FROM events "
       "GROUP BY user_id ORDER BY id")


def config(**changes):
    doc = {"schema_version": 1, "pipeline": {"name": "agg", "provider": "duckdb"},
           "inputs": [{"alias": "events", "format": "csv", "path": "data/events.csv"}],
           "transform": {"id_field": "id", "params": [], "sql": SQL},
           "target": {"dataset": "prepared/training.jsonl", "mode": "create", "state": "workspace/.vostrel"},
           "export": {"split": ["train=7", "val=2", "test=1"]}, "consumption_plan": [],
           "delivery": {"output": "deliveries/agg"}}
    for path, value in changes.items():
        *parents, last = path.split(".")
        node = doc
        for p in parents:
            node = node[p]
        if value is None:
            del node[last]
        else:
            node[last] = value
    return doc


@pytest.fixture
def env(python_package, provider_python, tmp_path_factory):
    # No jsonschema: what the package checks must not depend on it.
    blocker = tmp_path_factory.mktemp("no-jsonschema")
    (blocker / "jsonschema.py").write_text("raise ImportError('jsonschema is not installed here')\n")
    out = {k: v for k, v in os.environ.items() if k != "VOSTREL_STRICT"}
    out.update(PYTHONPATH=f"{blocker}{os.pathsep}{python_package}", _VOSTREL_PROVIDER_PYTHON=str(provider_python))
    return out


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "project"
    (root / "data").mkdir(parents=True)
    (root / "data" / "events.csv").write_text("user_id,amount\nu1,3\nu2,4\n")
    (root / "data" / "rows.csv").write_text(ROWS)
    (root / "notes").mkdir()
    (root / "notes" / "todo.txt").write_text("keep\n")
    (tmp_path / "victim").mkdir()
    (tmp_path / "victim" / "keep.txt").write_text("keep\n")
    return root


def settled(run_core, state):
    """Lets the workspace's proof hints settle: proven by a command past the
    timestamp tick of the files a pipeline just wrote, they are not written
    again by the next command, and a tree compared across it stays as it is."""
    time.sleep(0.05)
    assert run_core("status", "--state", state).returncode == 0


def tree(root: Path) -> dict:
    """Every entry below root (the parent, to see outside writes too) with its bytes."""
    out = {}
    for dirpath, dirs, names in os.walk(root.parent):
        for d in dirs:
            out[os.path.relpath(os.path.join(dirpath, d), root.parent)] = None
        for n in names:
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, root.parent)] = open(p, "rb").read() if not os.path.islink(p) else "link"
    return out


def pipeline(env, root, doc, name="pipeline.json", timeout=120):
    path = root / name
    if doc is not None:
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return subprocess.run([sys.executable, "-m", "vostrel.pipeline", str(path)], env=env, capture_output=True,
                          timeout=timeout, cwd=root)


def refused(out, code):
    assert out.returncode == 2, (out.stdout, out.stderr)
    assert out.stdout == b""
    doc = json.loads(out.stderr)
    assert set(doc) == {"agent_api_version", "error", "next_actions"}
    assert doc["error"]["code"] == code and {"message", "retryable"} <= set(doc["error"])
    return doc["error"]["message"]


@pytest.mark.parametrize("changes, code, words", [
    ({"delivery.output": "data"}, "INVALID_PIPELINE_CONFIG", "must not contain one another"),
    ({"delivery.output": "data/events.csv"}, "INVALID_PIPELINE_CONFIG", "must not contain one another"),
    ({"delivery.output": "workspace"}, "INVALID_PIPELINE_CONFIG", "must not contain one another"),
    ({"delivery.output": "prepared"}, "INVALID_PIPELINE_CONFIG", "must not contain one another"),
    ({"delivery.output": "notes"}, "PIPELINE_OUTPUT_CONFLICT", "earlier delivery of pipeline agg"),
    ({"delivery.output": "."}, "INVALID_PIPELINE_CONFIG", "does not match"),
    ({"delivery.output": "a//."}, "INVALID_PIPELINE_CONFIG", "does not match"),
    ({"delivery.output": "../victim"}, "INVALID_PIPELINE_CONFIG", "does not match"),
    ({"delivery.output": "/tmp/abs"}, "INVALID_PIPELINE_CONFIG", "does not match"),
    ({"delivery.output": "DATA"}, "INVALID_PIPELINE_CONFIG", "must not contain one another"),
    ({"target.dataset": "../victim/ds.jsonl"}, "INVALID_PIPELINE_CONFIG", "does not match"),
    ({"target.state": "/tmp/state"}, "INVALID_PIPELINE_CONFIG", "does not match"),
    ({"target.dataset": "data/events.csv"}, "INVALID_PIPELINE_CONFIG", "must not contain one another"),
    ({"target.state": "deliveries/agg/state"}, "INVALID_PIPELINE_CONFIG", "must not contain one another"),
    ({"target.dataset": "notes/todo.txt"}, "INVALID_PIPELINE_CONFIG", "target mode create needs a new dataset"),
    ({"target.dataset": "linked/ds.jsonl"}, "INVALID_PIPELINE_CONFIG", "symbolic link"),
    ({"delivery.output": "linked/out"}, "INVALID_PIPELINE_CONFIG", "symbolic link"),
    ({"delivery.output": "notes/todo.txt/out"}, "INVALID_PIPELINE_CONFIG", "non-directory"),
    ({"consumption_plan": [{"consumer": "python", "split": "train", "run_id": "r", "run_dir": "deliveries/agg/r"}]},
     "INVALID_PIPELINE_CONFIG", "must not contain one another"),
    ({"transform": None}, "INVALID_PIPELINE_CONFIG", "'transform' is a required member"),
    ({"delivery": None}, "INVALID_PIPELINE_CONFIG", "'delivery' is a required member"),
    ({"transform.sql": 7}, "INVALID_PIPELINE_CONFIG", "at transform/sql"),
    ({"inputs": {"alias": "events"}}, "INVALID_PIPELINE_CONFIG", "at inputs"),
    ({"transform.sql": "\u00e9" * 40000}, "INVALID_PIPELINE_CONFIG", "exceeds 65536 UTF-8 bytes"),
    ({"validate": {"quality_policy": {"inline": {}, "file": "p.json"}}}, "INVALID_PIPELINE_CONFIG",
     "exactly one of its alternatives"),
    # What only the core or the operating system would refuse, refused before anything is written.
    ({"delivery.output": "bun\u0000dle"}, "INVALID_PIPELINE_CONFIG", "at delivery/output: text holds a NUL"),
    ({"transform.id_field": "i\u0000d"}, "INVALID_PIPELINE_CONFIG", "at transform/id_field: text holds a NUL"),
    ({"transform.sql": "SELECT '\u0000'"}, "INVALID_PIPELINE_CONFIG", "at transform/sql: text holds a NUL"),
    ({"export.max_shard_records": 1180591620717411303424}, "INVALID_PIPELINE_CONFIG",
     "number too large to fit in target type"),
    ({"export.max_shard_bytes": 1073741825}, "INVALID_PIPELINE_CONFIG",
     "max shard bytes must be between 1 and 1073741824"),
    ({"export.seed": "\u00e9" * 129}, "INVALID_PIPELINE_CONFIG", "export seed must contain 1 to 256 UTF-8 bytes"),
    ({"export.seed": "s" * 200000}, "INVALID_PIPELINE_CONFIG", "longer than one argument of the core may be"),
    ({"export.split": ["train=4294967296"]}, "INVALID_PIPELINE_CONFIG", "training split weight must be"),
    ({"transform.id_field": "i" * 200000}, "INVALID_PIPELINE_CONFIG", "longer than one argument of the core"),
    ({"transform.id_field": "i" * 5000}, "INVALID_PIPELINE_CONFIG", "id field must contain 1 to 4096 UTF-8 bytes"),
    ({"validate": {"quality_policy": {"inline": {"x": 1}}}}, "INVALID_PIPELINE_CONFIG",
     "at validate/quality_policy: the core refuses it: invalid JSONL quality policy: unknown field `x`"),
    ({"validate": {"quality_policy": {"inline": {"adapter": "jsonl", "mode": "full", "namespace": "vostrel",
                                                 "schema_version": 1, "fields": {"t": {"pattern": "(", "types": ["string"]}}}}}},
     "INVALID_PIPELINE_CONFIG", "pattern is invalid"),
    ({"delivery.output": "deliveries/" + "b" * 233}, "INVALID_PIPELINE_CONFIG",
     "is 233 bytes; at most 232 bytes leave room beside it for its lock and stage names"),
    ({"target.dataset": "prepared/" + "d" * 218}, "INVALID_PIPELINE_CONFIG", "at most 217 bytes"),
    ({"delivery.output": "o/" * 1800 + "out"}, "INVALID_PIPELINE_CONFIG", "bytes as a path; at most 3584"),
    ({"inputs": [{"alias": "events", "format": "jsonl", "path": "data/events.csv"}]}, "INVALID_PIPELINE_CONFIG",
     "at inputs/0/format: jsonl is not the format of data/events.csv, which its extension makes csv"),
    ({"inputs": [{"alias": "notes", "format": "csv", "path": "notes/todo.txt"}]}, "INVALID_PIPELINE_CONFIG",
     "at inputs/0/path: transform input paths must end in .csv, .parquet, .pq, .jsonl, or .ndjson"),
    ({"consumption_plan": [{"consumer": "python", "split": "zzz", "run_id": "r1"}]}, "INVALID_PIPELINE_CONFIG",
     "zzz is not one of the splits the export makes (train, val, test)"),
    ({"consumption_plan": [{"consumer": "python", "split": "train", "run_id": "r1"},
                           {"consumer": "pytorch", "split": "val", "run_id": "r1", "run_dir": "runs/other"}]},
     "INVALID_PIPELINE_CONFIG", "at consumption_plan/1/run_id: r1 names a consumption already"),
    ({"consumption_plan": [{"consumer": "python", "split": "train", "run_id": "r1", "run_dir": "notes"}]},
     "INVALID_PIPELINE_CONFIG", "notes exists already; a consumption is planned for a new run directory"),
])
@pytest.mark.python_side
def test_refused_configurations_change_nothing(env, project, changes, code, words):
    os.symlink(".", project / "linked")
    (project / "pipeline.json").write_text(json.dumps(config(**changes)))
    before = tree(project)
    message = refused(pipeline(env, project, None), code)
    assert words in message
    assert tree(project) == before


@pytest.mark.parametrize("text, words", [
    ("[" * 100000 + "]" * 100000, "nests deeper than"),
    ('{"schema_version": 1, "schema_version": 1}', "duplicate JSON object member schema_version"),
    (json.dumps(config(**{"pipeline.name": "a\ud800"})), "lone surrogate"),
    ('{"schema_version": NaN}', "invalid JSON"),
    (json.dumps(config(**{"validate": {"quality_policy": {"inline": {"x": "BIG"}}}})).replace('"BIG"', "1e400"),
     "number 1e400 is out of range"),
    ("\xff", "not valid UTF-8"),
])
@pytest.mark.python_side
def test_malformed_configurations_are_error_documents(env, project, text, words):
    path = project / "pipeline.json"
    path.write_bytes(text.encode("utf-8", "surrogatepass") if text != "\xff" else b"\xff")
    before = tree(project)
    assert words in refused(pipeline(env, project, None), "INVALID_PIPELINE_CONFIG")
    assert tree(project) == before


@pytest.mark.python_side
def test_a_fifo_configuration_is_refused_at_once(env, project):
    os.mkfifo(project / "pipeline.json")
    assert "not a regular file" in refused(pipeline(env, project, None, timeout=60), "INVALID_PIPELINE_CONFIG")


@pytest.mark.parametrize("command, where, code, words", [
    ("run", "gone", "RUN_PATH_INVALID",
     "cannot read the current working directory, the run root: No such file or directory"),
    ("pipeline", "gone", None, None),
    ("run", "long", "RUN_PATH_INVALID", "bytes as a path; at most 3406 fit with the names made below it"),
    ("pipeline", "long", "INVALID_PIPELINE_CONFIG", "bytes as a path; at most 3584 fit with the names made below it"),
    ("run", "not UTF-8", "RUN_PATH_INVALID", "is not valid UTF-8 (byte "),
    ("pipeline", "not UTF-8", "INVALID_PIPELINE_CONFIG", "is not valid UTF-8 (byte "),
])
@pytest.mark.python_side
def test_a_project_path_the_core_cannot_take_is_refused_first_for_what_it_is(env, tmp_path, command, where, code,
                                                                           words):
    """A project path of about 4,000 bytes, or with a byte that is not
    UTF-8, is refused before anything is written, naming the path; a
    working directory that was deleted is the run root a run cannot have,
    and nothing to a pipeline whose configuration is elsewhere."""
    base = tmp_path / "p"
    if where == "long":
        base = base.joinpath(*["d" * 200] * ((4000 - len(str(base))) // 201))
    elif where == "not UTF-8":
        base = base / os.fsdecode(b"x\xffy")
    (base / "data").mkdir(parents=True)
    (base / "data" / "rows.csv").write_text(ROWS)
    (base / "data" / "events.csv").write_text("user_id,amount\nu1,3\nu2,4\n")
    (base / "pipeline.json").write_text(json.dumps(config()))
    argv = ([sys.executable, "-m", "vostrel", "run", TASK, "--yes"] if command == "run" else
            [sys.executable, "-m", "vostrel.pipeline", str(base / "pipeline.json")])
    cwd, before = base, tree(base)
    if where == "gone":
        cwd = tmp_path / "gone"
        cwd.mkdir()
        argv = ["sh", "-c", 'rmdir "$PWD" && exec "$@"', "sh", *argv]
    done = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, timeout=300)
    if code is None:
        assert done.returncode == 0, done.stderr
        assert (base / "deliveries" / "agg" / ".vostrel-commit.json").is_file()
    else:
        assert words in refused(done, code)
        assert tree(base) == before
    assert not (tmp_path / "gone").exists()


def read_delivery(out):
    marker = json.loads((out / ".vostrel-commit.json").read_bytes())
    rows = []
    for shard in sorted((out / "bundle").rglob("*.jsonl")):
        rows += [json.loads(line) for line in shard.read_text().splitlines()]
    return marker, sorted((r["id"], r["total"]) for r in rows)


@pytest.mark.python_side
def test_update_must_target_the_tracked_dataset_and_create_can_run_again(env, project, run_core):
    # An init the quality policy refuses leaves nothing: the same configuration runs once it is mended.
    strict = {"adapter": "jsonl", "fields": {"missing": {"required": True}}, "mode": "full", "namespace": "vostrel",
              "schema_version": 1}
    doc = config(**{"validate": {"quality_policy": {"inline": strict}}})
    first = pipeline(env, project, doc)
    assert first.returncode == 2
    assert not (project / "prepared" / "training.jsonl").exists()
    assert json.loads(pipeline(env, project, config()).stdout)["kind"] == "pipeline_committed"
    out = project / "deliveries" / "agg"
    assert read_delivery(out)[1] == [("u1", "3"), ("u2", "4")]

    # The same configuration again: the output holds its own delivery, replaced.
    assert pipeline(env, project, config()).returncode == 0

    # update mode aimed at an input, or at a file the state does not track: refused, nothing written.
    events = (project / "data" / "events.csv").read_bytes()
    for dataset, words in (("data/events.csv", "must not contain one another"),
                           ("notes/todo.txt", "is not the dataset that target state")):
        doc = config(**{"target.mode": "update", "target.dataset": dataset})
        doc["transform"]["sql"] = SQL.replace("ORDER BY id", "ORDER BY id DESC")
        (project / "pipeline.json").write_text(json.dumps(doc))
        settled(run_core, project / "workspace" / ".vostrel")
        before = tree(project)
        assert words in refused(pipeline(env, project, None), "INVALID_PIPELINE_CONFIG")
        assert tree(project) == before
    assert (project / "data" / "events.csv").read_bytes() == events

    # A real update seals a new revision and leaves the workspace clean.
    (project / "data" / "events.csv").write_text("user_id,amount\nu1,3\nu2,4\nu3,5\n")
    updated = pipeline(env, project, config(**{"target.mode": "update"}))
    assert updated.returncode == 0, updated.stderr
    assert read_delivery(out)[1] == [("u1", "3"), ("u2", "4"), ("u3", "5")]
    status = json.loads(run_core("status", "--state", project / "workspace/.vostrel").stdout)
    assert status["decision"] == "clean"
    assert not [n for n in os.listdir(project / "deliveries") if n != "agg"]


def entry(env, root, *args, popen=False):
    command = [sys.executable, "-m", "vostrel", *args]
    if popen:
        return subprocess.Popen(command, cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return subprocess.run(command, cwd=root, env=env, capture_output=True)


@pytest.mark.python_side
def test_a_delivery_waits_for_the_output_lock_and_classifies_again(env, project, python_package):
    """While another holds the output's lock the run waits; a directory a
    user made at the output meanwhile is refused, not replaced."""
    sys.path.insert(0, str(python_package))
    try:
        from vostrel import _files
    finally:
        sys.path.pop(0)
    parent = os.open(project, os.O_RDONLY | os.O_DIRECTORY)
    lock = _files.Lock(parent, ".bundle.vostrel-lock").acquire()
    proc = entry(env, project, "run", TASK, "--yes", popen=True)
    # Planned (its plan persisted), then waiting for the lock.
    deadline = time.monotonic() + 60
    while not list(project.glob(".vostrel/runs/*/attempts/*/plan.json")) and time.monotonic() < deadline:
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.05)
    time.sleep(1)
    assert proc.poll() is None, proc.communicate()
    (project / "bundle").mkdir()
    (project / "bundle" / "mine.txt").write_text("mine\n")
    lock.release()
    os.close(parent)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 2, out
    assert json.loads(err)["error"]["code"] == "RUN_AUTHORIZATION_REJECTED"
    assert os.listdir(project / "bundle") == ["mine.txt"]
    assert sorted(n for n in os.listdir(project) if n.startswith(".bundle")) == []
    # The refused attempt left no work behind.
    [intent] = os.listdir(project / ".vostrel/runs")
    attempts = project / ".vostrel/runs" / intent / "workspace/attempts"
    assert not attempts.exists() or os.listdir(attempts) == []


@pytest.mark.python_side
def test_only_dead_owners_stages_are_swept_and_runs_keep_one_attempt(env, project, ended_pid):
    sleeper = subprocess.Popen(["sleep", "300"])
    try:
        live, dead = project / f".bundle.vostrel-stage-{sleeper.pid}", project / f".bundle.vostrel-stage-{ended_pid}"
        for stage in (live, dead):
            (stage / "bundle").mkdir(parents=True)
            (stage / "bundle" / "part.jsonl").write_text("{}\n")
        for _ in range(3):
            done = entry(env, project, "run", TASK, "--yes")
            assert done.returncode == 0, done.stderr
        assert (live / "bundle" / "part.jsonl").exists() and not dead.exists()
    finally:
        sleeper.kill()
        sleeper.wait()
    [intent] = os.listdir(project / ".vostrel/runs")
    area = project / ".vostrel/runs" / intent
    [kept] = os.listdir(area / "workspace/attempts")
    assert os.listdir(area / "workspace/attempts" / kept) == ["state"]
    marker = json.loads((project / "bundle" / ".vostrel-commit.json").read_bytes())
    assert marker["run"]["attempt_id"] == kept
    assert len(os.listdir(area / "attempts")) == 3


@pytest.mark.python_side
def test_a_run_sweeps_the_temporaries_dead_owners_left_in_its_run_state(env, project, ended_pid):
    """A stopped run's temporaries stay in an attempt no later run writes
    to: the next execution of the task sweeps those of dead owners, in
    every attempt, and keeps a live owner's and what only looks alike."""
    done = entry(env, project, "run", TASK, "--yes")
    assert done.returncode == 0, done.stderr
    [intent] = os.listdir(project / ".vostrel/runs")
    area = project / ".vostrel/runs" / intent
    [attempt] = os.listdir(area / "attempts")
    live = os.getpid()
    planted = {
        f"attempts/{attempt}/.plan.json.{ended_pid}.0.tmp": True,
        f"attempts/{attempt}/.run-receipt.json.vostrel-tmp-{ended_pid}-0123456789abcdef": True,
        f"attempts/{attempt}/.plan.json.{live}.0.tmp": False,
        f"attempts/{attempt}/.plan.json.{ended_pid}.0.tmp.x": False,
        f"attempts/{attempt}/.plan.json.{ended_pid}.tmp": False,
        # An attempt whose plan never got its name.
        f"attempts/attempt_{'0' * 64}/.plan.json.{ended_pid}.12.tmp": True,
        f"workspace/state/pipelines/pipe_{'0' * 64}/.receipt.json.vostrel-tmp-{ended_pid}-00ff": True,
    }
    for name in planted:
        (area / name).parent.mkdir(parents=True, exist_ok=True)
        (area / name).write_text("partial")
    again = entry(env, project, "run", TASK, "--yes")
    assert again.returncode == 0, again.stderr
    assert {name: not (area / name).exists() for name in planted} == planted
    assert (area / "attempts" / attempt / "plan.json").is_file()


@pytest.mark.python_side
def test_the_delivered_source_is_the_planned_one(env, project, python_package):
    """An execution whose source no longer has the planned fingerprint
    delivers nothing: SOURCE_CHANGED, retryable."""
    planned = entry(env, project, "run", TASK, "--strict")
    assert planned.returncode == 0, planned.stderr
    plan = json.loads(planned.stdout)["artifact"]
    (project / "data" / "rows.csv").write_text(ROWS + "5,eve,8\n")
    code = ("import json, sys\n"
            "from vostrel._core import Core, CoreFailure, core_environment, core_executable\n"
            "from vostrel.control.execute import execute_plan\n"
            "try:\n"
            "    execute_plan(Core(core_executable(), core_environment()), '.', json.loads(sys.argv[1]), True)\n"
            "except CoreFailure as failure:\n"
            "    sys.stdout.buffer.write(failure.line())\n")
    out = subprocess.run([sys.executable, "-c", code, json.dumps(plan)], cwd=project, env=env, capture_output=True)
    assert out.returncode == 0, out.stderr
    error = json.loads(out.stdout)["error"]
    assert (error["code"], error["retryable"]) == ("SOURCE_CHANGED", True)
    assert plan["binding"]["source_content_id"] in error["message"]
    assert not (project / "bundle").exists()


@pytest.mark.python_side
def test_a_refused_update_restores_the_dataset_and_a_killed_one_is_resumed(env, project, run_core):
    policy = {"adapter": "jsonl", "fields": {"total": {"pattern": "^[0-9]$", "types": ["string"]}},
              "mode": "changed_only", "namespace": "vostrel", "schema_version": 1}
    create = config(**{"validate": {"quality_policy": {"inline": policy}}})
    assert pipeline(env, project, create).returncode == 0
    out, dataset = project / "deliveries/agg", project / "prepared/training.jsonl"
    state = project / "workspace/.vostrel"
    delivered, before = read_delivery(out), dataset.read_bytes()
    update = config(**{"target.mode": "update", "validate": {"quality_policy": {"inline": policy}}})

    # A total of two digits breaks the pinned policy: the review blocks the seal.
    (project / "data" / "events.csv").write_text("user_id,amount\nu1,30\nu2,4\n")
    assert "decided" in refused(pipeline(env, project, update), "PIPELINE_REVIEW_BLOCKED")
    assert dataset.read_bytes() == before and read_delivery(out) == delivered
    assert json.loads(run_core("status", "--state", state).stdout)["decision"] == "clean"
    assert not (state / "pipelines" / "update.json").exists()

    # Killed after the candidate replaced the dataset: the next update resumes that change.
    (project / "data" / "events.csv").write_text("user_id,amount\nu1,5\nu2,4\n")
    (project / "pipeline.json").write_text(json.dumps(update))
    killed = ("import os, sys\n"
              "import vostrel.pipeline as p\n"
              "p._seal_change = lambda *a: os._exit(9)\n"
              "p.main([sys.argv[1]])\n")
    out_killed = subprocess.run([sys.executable, "-c", killed, str(project / "pipeline.json")], env=env, cwd=project,
                                capture_output=True)
    assert out_killed.returncode == 9, out_killed.stderr
    assert dataset.read_bytes() != before and (state / "pipelines" / "update.json").exists()
    assert json.loads(run_core("status", "--state", state).stdout)["decision"] != "clean"
    resumed = pipeline(env, project, None)
    assert resumed.returncode == 0, resumed.stderr
    assert read_delivery(out)[1] == [("u1", "5"), ("u2", "4")]
    assert json.loads(run_core("status", "--state", state).stdout)["decision"] == "clean"
    assert not (state / "pipelines" / "update.json").exists()
    assert sorted(os.listdir(project / "deliveries")) == ["agg"]


BMI_POLICY = {"adapter": "jsonl", "mode": "full", "namespace": "vostrel", "schema_version": 1,
              "fields": {"bmi": {"maximum": 50, "minimum": 10, "required": True, "types": ["number"]}}}
BMI = config(**{"inputs": [{"alias": "patients", "format": "csv", "path": "data/patients.csv"}],
                "transform.sql": "SELECT id, CAST(bmi AS INTEGER) AS bmi FROM patients ORDER BY id",
                "validate": {"quality_policy": {"inline": BMI_POLICY}}})
# What the README shows of such a refusal.
BMI_262 = 'record id "p2": bmi is 262, above the policy\'s maximum 50'


@pytest.mark.python_side
@pytest.mark.parametrize("rows, named", [
    (["p1,22", "p2,262"], [BMI_262]),
    (["p1,22", "p2,262", "p3,4", "p4,70"], ['record id "p2": bmi is 262, above the policy\'s maximum 50',
                                            'record id "p3": bmi is 4, below the policy\'s minimum 10',
                                            'record id "p4": bmi is 70, above the policy\'s maximum 50']),
    (["p1,22", "p5,"], ['record id "p5": bmi is null, which the policy does not allow']),
], ids=["one", "three", "null"])
def test_a_review_blocked_update_names_the_records_and_what_they_break(env, project, rows, named):
    (project / "data/patients.csv").write_text("id,bmi\np1,22\np2,31\n")
    assert pipeline(env, project, BMI).returncode == 0
    dataset = project / "prepared/training.jsonl"
    before = dataset.read_bytes()
    (project / "data/patients.csv").write_text("id,bmi\n" + "".join(r + "\n" for r in rows))
    out = pipeline(env, project, {**BMI, "target": {**BMI["target"], "mode": "update"}})
    error = json.loads(out.stderr)["error"]
    assert refused(out, "PIPELINE_REVIEW_BLOCKED") == "the review of the updated dataset decided 'fix': " + "; ".join(named)
    report = project / "workspace/.vostrel/latest.review.json"
    assert error["remediation"]["summary"] == (
        f"Fix the input data or the transform, then run the pipeline again; the findings are in {report}.")
    assert dataset.read_bytes() == before and report.is_file()
    readme = " ".join((Path(__file__).resolve().parents[2] / "README.md").read_text().split())
    assert f"(`{BMI_262}`)" in readme


@pytest.mark.python_side
def test_a_review_blocked_refusal_is_cut_to_the_message_limit(env, project):
    (project / "data/patients.csv").write_text("id,bmi\np1,22\n")
    assert pipeline(env, project, BMI).returncode == 0
    # 60 records above the maximum: the review samples 20 of them, more than the message holds.
    (project / "data/patients.csv").write_text("id,bmi\n" + "".join(f"p{i:02d},{300 + i}\n" for i in range(60)))
    message = refused(pipeline(env, project, {**BMI, "target": {**BMI["target"], "mode": "update"}}),
                      "PIPELINE_REVIEW_BLOCKED")
    assert len(message.encode()) == 1024 and message.endswith("\u2026")
    named = re.findall(r'record id "(p\d\d)": bmi is (\d+), above the policy\'s maximum 50', message)
    # In the file's order, each with its own value.
    assert len(named) >= 10 and named == sorted(named) and all(int(b) == 300 + int(i[1:]) for i, b in named)


@pytest.mark.python_side
def test_runs_under_a_swapping_source_deliver_what_their_receipts_name(env, project):
    """The source is replaced every few milliseconds while runs execute:
    a committed delivery's rows always come from the version its receipt
    fingerprints, whichever that is."""
    import threading

    import blake3

    versions = {}
    for tag in ("a", "b"):
        text = "id,name,score\n" + "".join(f"{i},{tag}{i},{i % 9}\n" for i in range(300))
        data = text.encode()
        versions["source_" + blake3.blake3(b"vostrel-run-source-v1\0" + (1).to_bytes(8, "little") + b"."
                                           + len(data).to_bytes(8, "little") + data).hexdigest()] = tag
        (project / "data" / f"{tag}.csv").write_bytes(data)
    stop = threading.Event()

    def swap():
        # Bursts of swaps every few milliseconds, with still moments between
        # them, so that on a slow machine some runs still see one version
        # from plan to snapshot.
        n = 0
        while not stop.is_set():
            tag = "ab"[n % 2]
            tmp = project / "data" / ".rows.tmp"
            tmp.write_bytes((project / "data" / f"{tag}.csv").read_bytes())
            os.replace(tmp, project / "data" / "rows.csv")
            n += 1
            stop.wait(0.25 if n % 20 == 0 else 0.003)

    swapper = threading.Thread(target=swap)
    swapper.start()
    outcomes = []
    try:
        # At least eight runs, and more (up to 40) until one commits.
        while len(outcomes) < 8 or ("committed" not in outcomes and len(outcomes) < 40):
            done = entry(env, project, "run", TASK, "--yes")
            if done.returncode != 0:
                outcomes.append(json.loads(done.stderr)["error"]["code"])
                continue
            receipt = json.loads((project / "bundle" / "run-receipt.json").read_bytes())
            names = set()
            for shard in (project / "bundle" / "bundle").rglob("*.jsonl"):
                names |= {json.loads(line)["name"][0] for line in shard.read_text().splitlines()}
            assert names == {versions[receipt["source_content_id"]]}
            outcomes.append("committed")
    finally:
        stop.set()
        swapper.join()
    assert set(outcomes) <= {"committed", "SOURCE_CHANGED"} and "committed" in outcomes


def _marker(intent_id, out, **changes):
    doc = {"namespace": "vostrel", "pipeline_receipt_schema_version": 1, "status": "committed",
           "pipeline_id": "pipe_" + "2" * 64, "final_revision": "rev_" + "3" * 64,
           "run": {"intent_id": intent_id}, "delivery": str(out)}
    doc.update(changes)
    return {k: v for k, v in doc.items() if v is not None}


def _receipt_id(text):
    import blake3

    return "piped_" + blake3.blake3(b"vostrel-pipeline-receipt-v1\0" + text.encode()).hexdigest()


# Each case writes the output as it names, then the planner and the control
# plane must classify it alike.
CLASSIFY_CASES = {
    "absent": None,
    "committed": {},
    "members reordered": {"reorder": True},
    "member added, identity recomputed": {"extra": {"note": "x"}},
    "number member as written": {"raw_extra": True},
    "member added, identity kept": {"extra": {"note": "x"}, "stale_id": True},
    "status Committed": {"fields": {"status": "Committed"}},
    "schema version 2": {"fields": {"pipeline_receipt_schema_version": 2}},
    "schema version as text": {"fields": {"pipeline_receipt_schema_version": "1"}},
    "upper-case revision": {"fields": {"final_revision": "rev_" + "A" * 64}},
    "no run object": {"fields": {"run": None}},
    "another intent": {"fields": {"run": {"intent_id": "intent_" + "9" * 64}}},
    "copy differs by a newline": {"copy_suffix": "\n"},
    "no state receipt": {"no_state": True},
    "marker is a link": {"link": True},
    "marker too large": {"extra": {"pad": "x" * 1048576}},
    "empty directory": {"empty": True},
    "a file": {"file": True},
}


@pytest.mark.parametrize("case", sorted(CLASSIFY_CASES))
@pytest.mark.python_side
def test_output_classification_agrees_with_the_planner(env, project, run_core, python_package, case):
    layout = CLASSIFY_CASES[case]
    planned = json.loads(entry(env, project, "run", TASK, "--strict").stdout)["artifact"]
    intent = planned["intent_id"]
    out = project / "bundle"
    if layout is not None and layout.get("file"):
        out.write_text("x")
    elif layout is not None:
        out.mkdir()
    if layout and not layout.get("file") and not layout.get("empty"):
        doc = _marker(intent, out.resolve(), **layout.get("fields", {}), **layout.get("extra", {}))
        if layout.get("raw_extra"):
            doc["weight"] = "__n__"
        if layout.get("reorder"):
            doc = dict(reversed(list(doc.items())))
        body = json.dumps(doc, sort_keys=True, separators=(",", ":")).replace('"__n__"', "1.50")
        if layout.get("stale_id"):
            body = json.dumps(_marker(intent, out.resolve()), sort_keys=True, separators=(",", ":"))
        text = json.dumps(doc, indent=2)[:-2].replace('"__n__"', "1.50") + (
            f',\n  "pipeline_receipt_id": "{_receipt_id(body)}"\n}}')
        (project / "marker.json").write_text(text)
        if layout.get("link"):
            os.symlink(project / "marker.json", out / ".vostrel-commit.json")
        else:
            (out / ".vostrel-commit.json").write_text(text)
        (out / "pipeline-receipt.json").write_text(text + layout.get("copy_suffix", ""))
        assert json.loads(text)
        if not layout.get("no_state"):
            state = project / ".vostrel/runs" / intent / "workspace/state/pipelines" / ("pipe_" + "2" * 64)
            state.mkdir(parents=True)
            (state / "receipt.json").write_text(text)
    identity = json.dumps(planned["binding"]["provider_identity"])
    core = run_core("run", TASK, "--strict", "--provider-identity", identity, cwd=project)
    core_class = (json.loads(core.stdout)["artifact"]["authorization"]["level"] if core.returncode == 0
                  else json.loads(core.stderr)["error"]["code"] == "RUN_AUTHORIZATION_REJECTED" and "fatal")
    code = ("import os, sys\n"
            "from vostrel.control import delivery\n"
            "root, fd = delivery.open_root('.', 'run root', 'RUN_PATH_INVALID')\n"
            "place = delivery.Place(fd, root, ['bundle'], 'output', 'RUN_PATH_INVALID')\n"
            "target = delivery.Target(place)\n"
            "print(delivery.classify_run_output(target, fd, sys.argv[1]))\n")
    ours = subprocess.run([sys.executable, "-c", code, intent], cwd=project, env=env, capture_output=True)
    assert ours.returncode == 0, ours.stderr
    assert ours.stdout.decode().strip() == core_class


def files_module(python_package):
    sys.path.insert(0, str(python_package))
    try:
        from vostrel import _files
    finally:
        sys.path.pop(0)
    return _files


@pytest.mark.parametrize("name, kind, swept", [
    (".out.vostrel-stage-{dead}", "dir", True),
    (".out.vostrel-stage-{zombie}", "dir", True),
    (".out.vostrel-stage-{live}", "dir", False),
    (".out.vostrel-stage-{dead}", "file", False),
    (".out.vostrel-stage-0{dead}", "dir", False),
    (".out.vostrel-stage-{dead}x", "dir", False),
    (".out.vostrel-stage-", "dir", False),
    (".other.vostrel-stage-{dead}", "dir", False),
    (".out.vostrel-stage-{dead}", "link", False),
])
@pytest.mark.python_side
def test_the_sweep_takes_only_a_dead_owners_exact_leftovers(python_package, tmp_path, ended_pid, zombie_pid, name,
                                                           kind, swept):
    files = files_module(python_package)
    entry_path = tmp_path / name.format(dead=ended_pid, zombie=zombie_pid, live=os.getpid())
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "precious").write_text("keep")
    if kind == "dir":
        (entry_path / "deep" / "er").mkdir(parents=True)
        (entry_path / "deep" / "er" / "f").write_text("x")
        os.symlink(tmp_path / "elsewhere", entry_path / "deep" / "link")
    elif kind == "file":
        entry_path.write_text("x")
    else:
        os.symlink(tmp_path / "elsewhere", entry_path)
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        files.sweep_leftovers(fd, files.Leftover(".out.vostrel-stage-"))
    finally:
        os.close(fd)
    assert os.path.lexists(entry_path) != swept
    assert (tmp_path / "elsewhere" / "precious").read_text() == "keep"


@pytest.mark.python_side
def test_the_lock_admits_one_holder_at_a_time(python_package, tmp_path):
    (tmp_path / "count").write_text("0")
    code = (f"import os, sys\nsys.path.insert(0, {str(python_package)!r})\nfrom vostrel import _files\n"
            "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
            "for _ in range(40):\n"
            "    with _files.Lock(fd, '.out.vostrel-lock'):\n"
            "        path = os.path.join(sys.argv[1], 'count')\n"
            "        n = int(open(path).read())\n"
            "        open(path, 'w').write(str(n + 1))\n")
    procs = [subprocess.Popen([sys.executable, "-c", code, str(tmp_path)]) for _ in range(3)]
    assert [p.wait(timeout=120) for p in procs] == [0, 0, 0]
    assert (tmp_path / "count").read_text() == "120"
    assert not (tmp_path / ".out.vostrel-lock").exists()


def _children_running(parent: int, word: bytes):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            status = open(f"/proc/{entry}/status", "rb").read()
            argv = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        ppid = next((int(line.split()[1]) for line in status.splitlines() if line.startswith(b"PPid:")), 0)
        if (parent is None or ppid == parent) and word in argv and b"State:\tZ" not in status:
            found.append(int(entry))
    return found


def test_the_core_dies_with_a_killed_control_plane(env, project):
    (project / "data" / "rows.csv").write_text("id,name,score\n" + "".join(f"{i},n{i},{i % 9}\n" for i in range(30000)))
    # Seconds of DuckDB work, so that the core is still running when the control plane is killed.
    slow = ("from data/rows.csv source-id-field id transform `SELECT a.id AS id, count(*) AS n FROM source a "
            "JOIN source b ON true GROUP BY a.id ORDER BY id` export id-field id")
    leader = entry(env, project, "run", slow, "--yes", popen=True)
    deadline = time.monotonic() + 60
    while not _children_running(leader.pid, b"transform-plan") and time.monotonic() < deadline:
        assert leader.poll() is None, leader.communicate()
        time.sleep(0.01)
    [core] = _children_running(leader.pid, b"transform-plan")
    leader.kill()
    leader.wait()
    deadline = time.monotonic() + 2
    while os.path.exists(f"/proc/{core}") and b"State:\tZ" not in open(f"/proc/{core}/status", "rb").read() \
            and time.monotonic() < deadline:
        time.sleep(0.01)
    alive = os.path.exists(f"/proc/{core}") and b"State:\tZ" not in open(f"/proc/{core}/status", "rb").read()
    assert not alive, "the core outlived the control plane that started it"
    # A rerun takes over what the killed one left, and leaves nothing beside the output.
    (project / "data" / "rows.csv").write_text(ROWS)
    done = entry(env, project, "run", TASK, "--yes")
    assert done.returncode == 0, done.stderr
    assert not [n for n in os.listdir(project) if n.startswith(".bundle.")]


@pytest.mark.python_side
def test_an_output_name_that_leaves_no_room_for_its_side_files_is_refused_before_planning(env, project):
    done = entry(env, project, "run", TASK, "--yes", "--output", "o" * 233)
    assert "at most 232 bytes leave room beside it" in refused(done, "RUN_PATH_INVALID")
    assert not (project / ".vostrel").exists()
    # The longest name that fits is delivered, with every side file beside it.
    longest = entry(env, project, "run", TASK, "--yes", "--output", "o" * 232)
    assert longest.returncode == 0, longest.stderr
    assert json.loads(longest.stdout)["artifact"]["execution_status"] == "committed"
    assert (project / ("o" * 232) / ".vostrel-commit.json").is_file()


@pytest.mark.python_side
def test_leftovers_of_both_tools_are_swept_by_a_refused_command(env, project, ended_pid):
    """A killed pipeline's work directory and stage and an unheld lock
    file go with the next command to that output, even one refused at
    planning; a live owner's stage stays."""
    assert pipeline(env, project, config(**{"delivery.output": "bundle"})).returncode == 0
    sleeper = subprocess.Popen(["sleep", "300"])
    try:
        def plant():
            for kind, pid in (("work", ended_pid), ("stage", ended_pid), ("stage", sleeper.pid)):
                (project / f".bundle.vostrel-{kind}-{pid}" / "bundle").mkdir(parents=True, exist_ok=True)
                (project / f".bundle.vostrel-{kind}-{pid}" / "bundle" / "part.jsonl").write_text("{}\n")
            (project / ".bundle.vostrel-lock").write_text("")
            (project / "workspace" / ".vostrel.vostrel-state-lock").write_text("")

        plant()
        # The output holds a pipeline's delivery: planning refuses the run.
        refused(entry(env, project, "run", TASK, "--yes"), "RUN_AUTHORIZATION_REJECTED")
        assert sorted(n for n in os.listdir(project) if n.startswith(".bundle")) == [
            f".bundle.vostrel-stage-{sleeper.pid}"]
        # And a pipeline refused right after its paths were read.
        plant()
        refused(pipeline(env, project, config(**{"delivery.output": "bundle", "transform.id_field": "i" * 5000})),
                "INVALID_PIPELINE_CONFIG")
        assert sorted(n for n in os.listdir(project) if n.startswith(".bundle")) == [
            f".bundle.vostrel-stage-{sleeper.pid}"]
        assert os.listdir(project / "workspace") == [".vostrel"]
    finally:
        sleeper.kill()
        sleeper.wait()


@pytest.mark.python_side
def test_a_source_copy_that_cannot_be_written_says_so(env, project):
    import resource
    import signal

    (project / "data" / "rows.csv").write_text("id,name,score\n" + "".join(f"{i},n{i},{i % 9}\n"
                                                                           for i in range(20000)))

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

    done = subprocess.run([sys.executable, "-m", "vostrel", "run", TASK, "--yes"], cwd=project, env=env,
                          capture_output=True, preexec_fn=small_files)
    message = refused(done, "RUN_EXECUTION_FAILED")
    assert message.startswith(f"cannot write the copy of source {project}/data/rows.csv into ")
    assert message.endswith("/source: File too large"), message
    assert not (project / "bundle").exists()


@pytest.mark.python_side
def test_a_delivery_refused_after_a_fresh_create_takes_the_create_back(env, project):
    """A consumption of a split the data leaves empty is refused only once
    the export is made: the dataset and workspace this run created go too."""
    doc = config(**{"consumption_plan": [{"consumer": "python", "split": "val", "run_id": "r1"}],
                    "transform.sql": SQL + " LIMIT 0"})
    (project / "pipeline.json").write_text(json.dumps(doc))
    before = tree(project)
    assert "must contain verified records" in refused(pipeline(env, project, None), "INVALID_ARGUMENT")
    assert tree(project) == before


@pytest.mark.python_side
def test_a_workspace_takes_only_its_own_key_and_policy(env, project, run_core):
    """An update, or a create finished over an earlier one, must key the
    records as the workspace does and validate with the policy it pins."""
    pinned = {"adapter": "jsonl", "fields": {"total": {"required": True}}, "mode": "full", "namespace": "vostrel",
              "schema_version": 1}
    other = dict(pinned, fields={"total": {"required": True, "types": ["string"]}})
    assert pipeline(env, project, config(**{"validate": {"quality_policy": {"inline": pinned}}})).returncode == 0
    settled(run_core, project / "workspace" / ".vostrel")
    before = {k: v for k, v in tree(project).items() if k != "project/pipeline.json"}
    for mode in ("create", "update"):
        words = refused(pipeline(env, project, config(**{"target.mode": mode,
                                                         "validate": {"quality_policy": {"inline": other}}})),
                        "INVALID_PIPELINE_CONFIG")
        assert "at validate/quality_policy: target state" in words and "pins another quality policy" in words
        doc = config(**{"target.mode": mode, "transform.id_field": "total"})
        assert "keys its records by another id field (id)" in refused(pipeline(env, project, doc),
                                                                     "INVALID_PIPELINE_CONFIG")
        assert {k: v for k, v in tree(project).items() if k != "project/pipeline.json"} == before
    # Its own policy, or none named, is the workspace's.
    for policy in (pinned, None):
        extra = {"validate": {"quality_policy": {"inline": policy}}} if policy else {}
        done = pipeline(env, project, config(**{"target.mode": "update", **extra}))
        assert done.returncode == 0, done.stderr


MOVED = ("A moved or copied project starts again in its new place: move away or remove the delivery output, the "
         "target dataset and the target state (its history stays readable with vostrel log), then run the pipeline "
         "with target mode create, which makes them again from its inputs.")


def moved_delivery(env, project, moved):
    """The refusal of the moved project's own delivery."""
    return pipeline(env, moved, None), "PIPELINE_OUTPUT_CONFLICT", (
        f"delivery output {moved}/deliveries/agg holds a delivery of pipeline agg made at another absolute path, "
        f"{project}/deliveries/agg: the project was moved or copied"), MOVED


def moved_state(mode):
    def refusal(env, project, moved):
        subprocess.run(["rm", "-r", moved / "deliveries"], check=True)
        out = pipeline(env, moved, config(**{"target.mode": mode}))
        return out, "INVALID_PIPELINE_CONFIG", (
            f"target state {moved}/workspace/.vostrel was made at another absolute path: it tracks "
            f"{project}/prepared/training.jsonl, not target dataset {moved}/prepared/training.jsonl; the project "
            "was moved or copied"), MOVED
    return refusal


def policy_create(env, project, _):
    (project / "data/patients.csv").write_text("id,bmi\np1,22\np2,262\n")
    return pipeline(env, project, BMI), "INVALID_ARGUMENT", (
        f"JSONL workspace baseline fails its full quality policy: {BMI_262}"), (
        "Fix the input data or the transform, then run the pipeline again.")


def split_left_empty(env, project, _):
    (project / "data/events.csv").write_text("user_id,amount\nu1,3\nu2,4\n")
    doc = config(**{"consumption_plan": [{"consumer": "python", "split": "test", "run_id": "r1",
                                          "run_dir": "runs/r1"}], "export.split": ["train=7", "val=2", "test=1"]})
    return pipeline(env, project, doc), "INVALID_ARGUMENT", (
        "training consumption split must contain verified records: split test of consumption_plan/0 is empty: the "
        "export's split weights (train=7, val=2, test=1) gave it none of the 2 records"), (
        "Change the export's split weights (export/split) so that split test receives records, or consume a split "
        "that does (consumption_plan/0/split), then run the pipeline again.")


@pytest.mark.python_side
@pytest.mark.parametrize("case, moves", [
    (moved_delivery, True), (moved_state("create"), True), (moved_state("update"), True),
    (policy_create, False), (split_left_empty, False),
], ids=["moved-delivery", "moved-create", "moved-update", "policy-create", "split-empty"])
def test_refusals_say_what_they_found_and_the_way_on(env, project, case, moves):
    if moves:
        assert pipeline(env, project, config()).returncode == 0
        moved = project.parent / "moved"
        project.rename(moved)
    else:
        moved = project
    out, code, message, remediation = case(env, project, moved)
    doc = json.loads(out.stderr)
    assert refused(out, code) == message
    assert doc["error"]["remediation"]["summary"] == remediation
    assert doc["next_actions"] == []
    if not moves:
        assert not (project / "prepared").exists() and not (project / "workspace").exists()
