"""A second writer while the control plane runs: the user's editor saving
the tracked dataset during a pipeline update, another process renaming the
directory a delivery is staged in. The user's last save is never lost, no
save is sealed or delivered as the transform's output, and nothing is
reported committed that was not verified where it was published."""

import json
import os
import subprocess
import sys
import textwrap
import time

import blake3
import pytest

ROWS = "id,name,label\n" + "".join(f"{i}, name {i} ,a\n" for i in range(300))
LOWER = "SELECT CAST(id AS VARCHAR) AS id, trim(name) AS name, label FROM rows ORDER BY id"
UPPER = "SELECT CAST(id AS VARCHAR) AS id, upper(trim(name)) AS name, label FROM rows ORDER BY id"
HAND = b'{"id":"hand","label":"a","name":"typed by hand"}\n'


def config(sql=LOWER, mode="create", **extra):
    doc = {"schema_version": 1, "pipeline": {"name": "agg", "provider": "duckdb"},
           "inputs": [{"alias": "rows", "format": "csv", "path": "data/rows.csv"}],
           "transform": {"id_field": "id", "params": [], "sql": sql},
           "target": {"dataset": "prepared/training.jsonl", "mode": mode, "state": "workspace/.vostrel"},
           "export": {"split": ["train=7", "val=2", "test=1"]}, "consumption_plan": [],
           "delivery": {"output": "deliveries/agg"}}
    doc.update(extra)
    return doc


@pytest.fixture
def env(python_package, provider_python):
    out = {k: v for k, v in os.environ.items() if k != "VOSTREL_STRICT"}
    out.update(PYTHONPATH=str(python_package), _VOSTREL_PROVIDER_PYTHON=str(provider_python))
    return out


@pytest.fixture
def project(tmp_path, env):
    """A project whose first pipeline run (create) has delivered."""
    root = tmp_path / "project"
    (root / "data").mkdir(parents=True)
    (root / "data" / "rows.csv").write_text(ROWS)
    assert pipeline(env, root, config()).returncode == 0
    return root


def pipeline(env, root, doc, hook=""):
    """Runs the pipeline on doc; hook is Python run first in the same
    process (to save an edit at a chosen step)."""
    (root / "pipeline.json").write_text(json.dumps(doc))
    code = "import sys\n" + textwrap.dedent(hook) + "\nimport vostrel.pipeline as p\nsys.exit(p.main(['pipeline.json']))\n"
    return subprocess.run([sys.executable, "-c", code], cwd=root, env=env, capture_output=True, timeout=300)


# Saves an edit of the dataset as an editor does (a new file renamed over
# it) the first time the step is reached, and keeps the saved bytes.
SAVE = '''
import os
from vostrel import _files
from vostrel._core import Core
STEP = {step!r}
saved = []
def save():
    if saved:
        return
    data = open("prepared/training.jsonl", "rb").read() + {hand!r}
    with open("prepared/.edit.tmp", "wb") as f:
        f.write(data)
    os.replace("prepared/.edit.tmp", "prepared/training.jsonl")
    open("saved.jsonl", "wb").write(data)
    saved.append(1)
call = Core.__call__
def core_call(self, *args):
    if args[0] == STEP:
        save()
    return call(self, *args)
Core.__call__ = core_call
exchange = _files.exchange_at
exchanges = []
def exchange_at(*args):
    exchanges.append(1)
    if STEP == "exchange %d" % len(exchanges):
        save()
    return exchange(*args)
_files.exchange_at = exchange_at
'''


def head(run_core, state):
    page = json.loads(run_core("log", "--state", state, "--limit", "1").stdout)["artifact"]
    return page["revisions"][0]


def delivered_rows(out):
    rows = []
    for shard in sorted((out / "bundle").rglob("*.jsonl")):
        rows += [json.loads(line) for line in shard.read_text().splitlines()]
    return sorted(rows, key=lambda r: r["id"])


def records_id(data):
    return "records_" + blake3.blake3(b"vostrel-jsonl-recordset-v1\0" + data).hexdigest()


def beside(path):
    return sorted(n for n in os.listdir(path.parent) if n.startswith("."))


POLICY = {"adapter": "jsonl", "fields": {"name": {"pattern": "^[a-z0-9 ]*$", "types": ["string"]}},
          "mode": "changed_only", "namespace": "vostrel", "schema_version": 1}


@pytest.mark.parametrize("step, blocked", [
    ("changeset-begin", False),   # between the pipeline's look at the dataset and its change
    ("exchange 1", False),        # just before the candidate goes in
    ("changeset-stage", False),   # the candidate in place, not yet staged: the save would be staged
    ("check", False),
    ("seal", False),
    ("exchange 2", True),         # a review that blocks puts HEAD back: the save lands just before
])
@pytest.mark.python_side
def test_a_save_during_an_update_is_kept_and_never_sealed(env, project, run_core, step, blocked):
    state, out = project / "workspace/.vostrel", project / "deliveries/agg"
    if blocked:
        # The first create pins a policy that the upper-case names break.
        for path in (state, out, project / "prepared"):
            subprocess.run(["rm", "-rf", str(path)], check=True)
        assert pipeline(env, project, config(validate={"quality_policy": {"inline": POLICY}})).returncode == 0
    before_head, before_marker = head(run_core, state), (out / ".vostrel-commit.json").read_bytes()
    done = pipeline(env, project, config(UPPER, "update"), SAVE.format(step=step, hand=HAND))
    assert done.returncode == 2, done.stdout
    error = json.loads(done.stderr)["error"]
    assert error["code"] == "UNSTAGED_CHANGES" and "changed during the update" in error["message"], error
    # The save is the dataset; HEAD and the delivery are as they were.
    assert (project / "prepared/training.jsonl").read_bytes() == (project / "saved.jsonl").read_bytes()
    assert head(run_core, state) == before_head
    assert (out / ".vostrel-commit.json").read_bytes() == before_marker
    assert beside(project / "prepared/training.jsonl") == []
    assert sorted(os.listdir(project / "deliveries")) == ["agg"]
    # The next update says what stands in its way.
    again = pipeline(env, project, config(UPPER, "update"))
    assert json.loads(again.stderr)["error"]["message"].endswith("has edits that are not sealed")


@pytest.mark.parametrize("policy", [None, {"adapter": "jsonl", "fields": {"missing": {"required": True}},
                                            "mode": "full", "namespace": "vostrel", "schema_version": 1}])
@pytest.mark.python_side
def test_a_save_over_a_dataset_being_created_is_kept_and_never_delivered(env, tmp_path, policy):
    root = tmp_path / "fresh"
    (root / "data").mkdir(parents=True)
    (root / "data" / "rows.csv").write_text(ROWS)
    doc = config() if policy is None else config(validate={"quality_policy": {"inline": policy}})
    done = pipeline(env, root, doc, SAVE.format(step="init", hand=HAND))
    assert done.returncode == 2, done.stdout
    error = json.loads(done.stderr)["error"]
    if policy is None:
        assert error["code"] == "UNSTAGED_CHANGES"
        assert error["message"].endswith("changed while the pipeline created it: what was saved there is kept as "
                                         "it is, and nothing was delivered")
    else:
        # The init refused by the policy takes back only what the pipeline put there; the refusal
        # names the records that break it.
        assert error["message"].startswith("JSONL workspace baseline fails its full quality policy: record id ")
    assert (root / "prepared/training.jsonl").read_bytes() == (root / "saved.jsonl").read_bytes()
    assert not (root / "deliveries").exists() and beside(root / "prepared/training.jsonl") == []
    # The workspace this run made is taken back with the create.
    assert not (root / "workspace").exists()
    # Run again, the create does not take that save for its own output.
    again = pipeline(env, root, doc)
    assert json.loads(again.stderr)["error"]["code"] == "INVALID_PIPELINE_CONFIG"
    assert not (root / "deliveries").exists()


@pytest.mark.python_side
def test_a_save_after_the_seal_is_the_next_edit_and_the_seal_is_delivered(env, project, run_core):
    state, out = project / "workspace/.vostrel", project / "deliveries/agg"
    done = pipeline(env, project, config(UPPER, "update"), SAVE.format(step="export", hand=HAND))
    assert done.returncode == 0, done.stderr
    art = json.loads(done.stdout)["artifact"]
    rows = delivered_rows(out)
    assert len(rows) == 300 and all(r["name"] == r["name"].upper() for r in rows)
    sealed = head(run_core, state)
    assert sealed["revision_id"] == art["revision_id"]
    saved = (project / "saved.jsonl").read_bytes()
    assert saved.endswith(HAND) and sealed["dataset_content_id"] == records_id(saved[:-len(HAND)])
    assert (project / "prepared/training.jsonl").read_bytes() == saved


@pytest.mark.parametrize("step, failure", [
    ("changeset-stage", "OSError(28, 'No space left on device')"),
    ("check", "OSError(5, 'Input/output error')"),
    ("seal", "OSError(28, 'No space left on device')"),
    ("seal", "RuntimeError('interrupted')"),
    ("export", "OSError(28, 'No space left on device')"),
])
@pytest.mark.python_side
def test_every_failure_after_the_candidate_puts_head_back(env, project, run_core, step, failure):
    state = project / "workspace/.vostrel"
    before = (project / "prepared/training.jsonl").read_bytes()
    hook = f'''
from vostrel._core import Core
call = Core.__call__
def failing(self, *args):
    if args[0] == {step!r}:
        raise {failure}
    return call(self, *args)
Core.__call__ = failing
'''
    done = pipeline(env, project, config(UPPER, "update"), hook)
    assert done.returncode == 2 and done.stdout == b""
    doc = json.loads(done.stderr)
    assert set(doc) == {"agent_api_version", "error", "next_actions"}
    dataset = (project / "prepared/training.jsonl").read_bytes()
    if step == "export":
        # Sealed before the export failed: the dataset is the new HEAD, and a rerun delivers it.
        assert records_id(dataset) == head(run_core, state)["dataset_content_id"] != records_id(before)
    else:
        assert dataset == before
        assert not (state / "pipelines" / "update.json").exists()
    assert json.loads(run_core("status", "--state", state).stdout)["artifact"]["decision"] == "clean"
    assert beside(project / "prepared/training.jsonl") == []
    rerun = pipeline(env, project, config(UPPER, "update"))
    assert rerun.returncode == 0, rerun.stderr
    assert all(r["name"] == r["name"].upper() for r in delivered_rows(project / "deliveries/agg"))


@pytest.mark.python_side
def test_an_update_over_unsealed_edits_says_so_and_writes_nothing(env, project, run_core):
    dataset = project / "prepared/training.jsonl"
    # The hints settled: proven by a command past the timestamp tick of the
    # files the create wrote, they are not written again.
    time.sleep(0.05)
    assert run_core("status", "--state", project / "workspace/.vostrel").returncode == 0
    with open(dataset, "ab") as f:
        f.write(HAND)

    def tree():
        return sorted((str(p.relative_to(project)), p.read_bytes() if p.is_file() else None)
                      for p in project.rglob("*") if p.name != "pipeline.json")
    before = tree()
    done = pipeline(env, project, config(UPPER, "update"))
    assert done.returncode == 2
    error = json.loads(done.stderr)["error"]
    assert (error["code"], error["message"]) == (
        "UNSTAGED_CHANGES", f"target dataset {dataset} has edits that are not sealed")
    assert error["remediation"]["summary"] == "Seal or restore the edits of the tracked dataset, then run the pipeline again."
    assert tree() == before


KILLED_AT_SEAL = """
import os
from vostrel._core import Core
call = Core.__call__
def dying(self, *args):
    if args[0] == "changeset-stage":
        os._exit(9)
    return call(self, *args)
Core.__call__ = dying
"""


@pytest.mark.parametrize("case", ["head bytes", "a save taken out", "a save beside another save"])
@pytest.mark.python_side
def test_a_killed_updates_swap_slot_is_cleared_by_the_next_run_refused_or_not(env, project, case):
    """Killed with the candidate in place, an update leaves its slot: HEAD's
    bytes, or in the worst moment a save of the user's it had just taken
    out. The next run clears it first, even when it refuses the update."""
    dataset = project / "prepared/training.jsonl"
    head_bytes = dataset.read_bytes()
    assert pipeline(env, project, config(UPPER, "update"), KILLED_AT_SEAL).returncode == 9
    [slot] = [p for p in dataset.parent.iterdir() if ".vostrel-swap-" in p.name]
    assert slot.read_bytes() == head_bytes
    save = head_bytes + HAND
    if case == "head bytes":
        dataset.write_bytes(save)  # the user's edit since: the update is refused
    elif case == "a save taken out":
        slot.write_bytes(save)  # the kill came just after the exchange took the save out
    else:
        slot.write_bytes(save)
        dataset.write_bytes(save + HAND)  # and the user saved again since
    done = pipeline(env, project, config(UPPER, "update"))
    assert json.loads(done.stderr)["error"]["message"].endswith("has edits that are not sealed")
    if case == "a save beside another save":
        assert dataset.read_bytes() == save + HAND and slot.read_bytes() == save
    else:
        assert dataset.read_bytes() == save and beside(dataset) == []


@pytest.mark.python_side
def test_an_update_killed_twice_with_two_transforms_resumes_the_last(env, project, run_core):
    """Killed with its candidate in place, an update is run again with
    another transform and killed again: the first candidate, now in the
    slot, is the pipeline's own, and the third run seals the last one."""
    other = UPPER.replace("upper(trim(name))", "upper(trim(name)) || '!'")
    for sql in (UPPER, other):
        assert pipeline(env, project, config(sql, "update"), KILLED_AT_SEAL).returncode == 9
    done = pipeline(env, project, config(other, "update"))
    assert done.returncode == 0, done.stderr
    assert all(r["name"].endswith("!") for r in delivered_rows(project / "deliveries/agg"))
    assert beside(project / "prepared/training.jsonl") == []


def _cut(head):
    return head[:len(head) // 3]


@pytest.mark.parametrize("name, content, dataset_kept, proven", [
    # A copy cut short, and a user's own file, at a slot's name: nothing proves them.
    pytest.param(".training.jsonl.vostrel-swap-{dead}-0123456789abcde", _cut, True, False, id="cut slot"),
    pytest.param(".training.jsonl.vostrel-swap-{dead}-backup", lambda head: b"notes\n", True, False, id="notes"),
    # HEAD's bytes are proven by their identity: they take the place of a missing dataset.
    pytest.param(".training.jsonl.vostrel-swap-{dead}-0123456789abcde", lambda head: head, False, True,
                 id="head slot"),
    # What a dead owner was still writing under a temporary name, its own or the core's.
    pytest.param(".training.jsonl.vostrel-tmp-{dead}-0123456789abcdef", _cut, True, True, id="temporary"),
    pytest.param("..training.jsonl.vostrel-swap-{dead}-0123456789abcde.{dead}.0.tmp", _cut, True, True,
                 id="core temporary"),
])
@pytest.mark.python_side
def test_only_a_proven_file_beside_the_dataset_takes_its_place(env, project, run_core, ended_pid, name, content,
                                                                dataset_kept, proven):
    dataset = project / "prepared/training.jsonl"
    head_bytes = dataset.read_bytes()
    left = dataset.parent / name.format(dead=ended_pid)
    left.write_bytes(content(head_bytes))
    if not dataset_kept:
        dataset.unlink()
    before_head = head(run_core, project / "workspace/.vostrel")
    done = pipeline(env, project, config(UPPER, "update"))
    if proven:
        assert done.returncode == 0, done.stderr
        assert beside(dataset) == []
        return
    error = json.loads(done.stderr)["error"]
    assert error["code"] == "PIPELINE_EXECUTION_FAILED", error
    assert error["message"].startswith(f"{left} beside target dataset {dataset} has the name of the swap slot of a "
                                       "pipeline run that ended, but nothing proves what it holds")
    assert error["message"].endswith("it is left as it is, and it was not put in the dataset's place")
    # Neither file lost a byte, and nothing was sealed.
    assert dataset.read_bytes() == head_bytes and left.read_bytes() == content(head_bytes)
    assert head(run_core, project / "workspace/.vostrel") == before_head
    left.unlink()
    assert pipeline(env, project, config(UPPER, "update")).returncode == 0


@pytest.mark.python_side
def test_saves_from_another_process_are_never_lost(env, project, run_core):
    """A real second process saves the dataset at random moments of real
    updates: whatever it saved last is the dataset afterwards, and no
    delivery holds a row the transform did not produce."""
    state, out = project / "workspace/.vostrel", project / "deliveries/agg"
    dataset = project / "prepared/training.jsonl"
    saver = textwrap.dedent('''
        import os, random, sys, time
        rng = random.Random(int(sys.argv[1]))
        time.sleep(rng.uniform(0.0, float(sys.argv[2])))
        for n in range(rng.randint(1, 3)):
            data = open("prepared/training.jsonl", "rb").read()
            data += b'{"id":"hand-%d","label":"a","name":"typed"}\\n' % n
            with open("prepared/.save.tmp", "wb") as f:
                f.write(data)
            os.replace("prepared/.save.tmp", "prepared/training.jsonl")
            open("saved.jsonl", "wb").write(data)
            time.sleep(rng.uniform(0.0, 0.05))
    ''')
    started = time.monotonic()
    assert pipeline(env, project, config(UPPER, "update")).returncode == 0
    duration = time.monotonic() - started
    sqls = [LOWER, UPPER]
    for trial in range(6):
        (project / "saved.jsonl").unlink(missing_ok=True)
        (project / "pipeline.json").write_text(json.dumps(config(sqls[trial % 2], "update")))
        run = subprocess.Popen([sys.executable, "-m", "vostrel.pipeline", "pipeline.json"], cwd=project, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        saving = subprocess.Popen([sys.executable, "-c", saver, str(trial), str(duration)], cwd=project)
        stdout, stderr = run.communicate(timeout=300)
        assert saving.wait(timeout=60) == 0
        if run.returncode != 0:
            assert json.loads(stderr)["error"]["code"] == "UNSTAGED_CHANGES", stderr
        assert dataset.read_bytes() == (project / "saved.jsonl").read_bytes(), f"trial {trial}"
        marker = json.loads((out / ".vostrel-commit.json").read_bytes())
        assert not any(r["id"].startswith("hand") for r in delivered_rows(out))
        assert marker["final_revision"] == head(run_core, state)["revision_id"]
        # Back to HEAD's bytes for the next trial, as the user would restore them.
        (project / "restored.jsonl").unlink(missing_ok=True)
        assert run_core("materialize", marker["final_revision"], "--state", state,
                        "--output", project / "restored.jsonl").returncode == 0
        os.replace(project / "restored.jsonl", dataset)
        assert beside(dataset) == [], f"trial {trial}"


@pytest.mark.python_side
def test_a_delivery_whose_parent_is_swapped_is_not_committed(python_package, provider_python, tmp_path, env):
    """The output's parent renamed away and a link (or a new directory) put
    in its place just before the export: the core writes into the stage by
    its handle, nothing goes through the link, and the move is refused
    before anything is published."""
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "rows.csv").write_text(ROWS)
    task = "from data/rows.csv source-id-field id prepare trim name export id-field id"
    for replacement in ("link", "directory"):
        hook = textwrap.dedent(f'''
            import os
            from vostrel._core import Core
            call = Core.__call__
            def swapping(self, *args):
                if args[0] == "export" and not os.path.exists("out.real"):
                    os.rename("out", "out.real")
                    os.makedirs(f"other/.agg.vostrel-stage-{{os.getpid()}}")
                    os.symlink("other", "out") if {replacement!r} == "link" else os.mkdir("out")
                return call(self, *args)
            Core.__call__ = swapping
            from vostrel._core import core_environment, core_executable
            from vostrel.control.execute import run_command
            sys.exit(run_command(core_executable(), sys.argv[1:], core_environment()))
        ''')
        done = subprocess.run([sys.executable, "-c", "import sys\n" + hook, task, "--yes", "--output", "out/agg"],
                              cwd=tmp_path, env=env, capture_output=True, timeout=300)
        assert done.returncode == 2 and done.stdout == b"", done.stdout
        error = json.loads(done.stderr)["error"]
        assert error["code"] == "RUN_PATH_INVALID" and "moved during the delivery" in error["message"]
        found = [p for p in tmp_path.rglob("*") if p.name in ("vostrel.bundle.json", ".vostrel-commit.json")]
        assert found == [], found
        assert os.listdir(tmp_path / "out.real") == []
        for path in ("out", "other", "out.real"):
            subprocess.run(["rm", "-rf", str(tmp_path / path)], check=True)


@pytest.mark.python_side
def test_the_exchange_gives_back_every_save_of_a_racing_writer(python_package, tmp_path):
    """swap_in, asked to refuse whatever comes out, against a process saving
    the same name as fast as it can: once the writer stops, its last save
    is at the name, and the slot holds what was offered."""
    sys.path.insert(0, str(python_package))
    try:
        from vostrel import _files
    finally:
        sys.path.pop(0)
    writer = textwrap.dedent('''
        import os, sys
        for n in range(int(sys.argv[1])):
            with open("tmp", "wb") as f:
                f.write(b"save %d" % n)
            os.replace("tmp", "data")
        print(n)
    ''')
    (tmp_path / "data").write_bytes(b"first")
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        saving = subprocess.Popen([sys.executable, "-c", writer, "20000"], cwd=tmp_path, stdout=subprocess.PIPE)
        rounds = 0
        while saving.poll() is None or rounds < 50:
            (tmp_path / "slot").write_bytes(b"ours")
            placed = _files.hold(fd, "slot")
            try:
                kept, left = _files.swap_in(fd, "data", "slot", placed, lambda _fd: False, "aside")
            finally:
                os.close(placed)
            os.close(left)
            assert kept is False
            # A save the writer made during the swap may stay out only when
            # a newer one is back at the name.
            out = (tmp_path / "slot").read_bytes()
            if out != b"ours":
                at = (tmp_path / "data").read_bytes()
                assert at.startswith(b"save ") and int(at[5:]) > int(out[5:]), (out, at)
            os.unlink(tmp_path / "slot")
            rounds += 1
        last = int(saving.communicate()[0])
        assert (tmp_path / "data").read_bytes() == b"save %d" % last
        # The same against a removal of what is known to be ours.
        (tmp_path / "ours").write_bytes(b"ours")
        os.replace(tmp_path / "ours", tmp_path / "data")
        own = _files.hold(fd, "data")
        try:
            assert _files.remove_own(fd, "data", own, "slot") is True and not (tmp_path / "data").exists()
        finally:
            os.close(own)
        (tmp_path / "data").write_bytes(b"theirs")
        other = os.open(tmp_path / "slot-held", os.O_CREAT | os.O_WRONLY)
        try:
            assert _files.remove_own(fd, "data", other, "slot") is False
        finally:
            os.close(other)
        assert (tmp_path / "data").read_bytes() == b"theirs" and not (tmp_path / "slot").exists()
    finally:
        os.close(fd)


FULL_DISK = '''
import json, os, shutil, subprocess, sys
disk, template, cases, fresh = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", disk], check=True)
project = os.path.join(disk, "project")
core = os.path.join(os.environ["PYTHONPATH"], "vostrel", "_bin", "vostrel-core")
# Fills the file system, leaving ROOM bytes, just before the pipeline runs PHASE.
FILL = """
import os, sys
from vostrel._core import Core
call = Core.__call__
def filling(self, *args):
    if args[0] == PHASE and not os.path.exists(FILLER):
        info = os.statvfs(os.path.dirname(FILLER))
        fd = os.open(FILLER, os.O_CREAT | os.O_WRONLY)
        os.posix_fallocate(fd, 0, max(1, info.f_bavail * info.f_frsize - ROOM))
        os.close(fd)
    return call(self, *args)
Core.__call__ = filling
import vostrel.pipeline as p
sys.exit(p.main(["pipeline.json"]))
"""

def pipeline(phase=None, room=0):
    code = (f"PHASE, ROOM, FILLER = {phase!r}, {room}, {os.path.join(disk, 'filler')!r}\\n" + FILL if phase
            else "import sys, vostrel.pipeline as p; sys.exit(p.main(['pipeline.json']))")
    out = subprocess.run([sys.executable, "-c", code], cwd=project, capture_output=True)
    return out.returncode, out.stderr.decode()

def head():
    out = subprocess.run([core, "log", "--state", os.path.join(project, "workspace/.vostrel"), "--limit", "1"],
                         capture_output=True, check=True)
    return json.loads(out.stdout)["artifact"]["revisions"][0]["dataset_content_id"]

# The first create at the path every case runs at: the workspace and the
# marker name it.
shutil.copytree(fresh, project)
assert pipeline()[0] == 0
shutil.copyfile(os.path.join(project, "update.json"), os.path.join(project, "pipeline.json"))
shutil.copytree(project, template, symlinks=True)
shutil.rmtree(project)
results = []
for phase, room in cases:
    shutil.copytree(template, project, symlinks=True)
    status, err = pipeline(phase, room)
    data = open(os.path.join(project, "prepared/training.jsonl"), "rb").read()
    left = sorted(n for n in os.listdir(os.path.join(project, "prepared")) if n.startswith("."))
    note = os.path.exists(os.path.join(project, "workspace/.vostrel/pipelines/update.json"))
    was = head()
    if os.path.exists(os.path.join(disk, "filler")):
        os.unlink(os.path.join(disk, "filler"))
    rerun = pipeline()
    results.append({"case": f"{phase} with {room} bytes left", "status": status, "error": err, "data": data.hex(),
                    "head": was, "left": left, "note": note, "rerun": rerun[0], "rerun_error": rerun[1],
                    "after": open(os.path.join(project, "prepared/training.jsonl"), "rb").read().hex(),
                    "after_head": head()})
    shutil.rmtree(project)
print(json.dumps(results))
'''


def test_a_full_disk_at_any_step_of_an_update_leaves_head(env, tmp_path):
    """The file system fills up just before each step of an update, to
    nothing or a little room: wherever the update runs out, the dataset is
    HEAD's bytes afterwards (the old HEAD, or the update once it is sealed),
    the error is one document, and the rerun with room converges."""
    fresh = tmp_path / "fresh"
    (fresh / "data").mkdir(parents=True)
    (fresh / "data" / "rows.csv").write_text(ROWS)
    (fresh / "pipeline.json").write_text(json.dumps(config()))
    (fresh / "update.json").write_text(json.dumps(config(UPPER, "update")))
    (tmp_path / "disk").mkdir()
    cases = [(phase, room) for phase in ("transform-plan", "changeset-begin", "changeset-stage", "check", "seal",
                                         "export") for room in (0, 131072)]
    done = subprocess.run(["unshare", "--mount", "--fork", sys.executable, "-c", FULL_DISK, str(tmp_path / "disk"),
                           str(tmp_path / "template"), json.dumps(cases), str(fresh)], env=env, capture_output=True,
                          timeout=900)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    outcomes = set()
    for r in json.loads(done.stdout):
        if r["status"] == 0:
            outcomes.add("committed")
        else:
            doc = json.loads(r["error"])
            assert set(doc) == {"agent_api_version", "error", "next_actions"}, r["case"]
            outcomes.add("refused")
        assert records_id(bytes.fromhex(r["data"])) == r["head"], f"{r['case']}: the dataset is not HEAD's bytes"
        assert r["left"] == [] and (r["status"] == 0 or not r["note"]), f"{r['case']}: {r['left']}, note {r['note']}"
        assert r["rerun"] == 0, f"{r['case']}: {r['rerun_error']}"
        after = bytes.fromhex(r["after"])
        assert records_id(after) == r["after_head"] and b'"NAME 1"' in after, r["case"]
    assert "refused" in outcomes, outcomes


RENAMER = '''
import os, random, sys, time
rng, end = random.Random(7), time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    os.rename("out", "out.real")
    os.symlink("other", "out")
    time.sleep(rng.uniform(0, 0.004))
    os.unlink("out")
    os.rename("out.real", "out")
    time.sleep(rng.uniform(0, 0.004))
'''


def test_an_export_into_a_handle_is_never_redirected_by_a_rename(run_core, core_exe, tmp_path):
    """The core exports into a directory named by a handle while another
    process keeps renaming that directory's parent away and putting a link
    to another directory in its place: every bundle lands in the held
    directory or the export is refused, and nothing ever reaches the other."""
    records = "".join(json.dumps({"id": str(i), "text": "r\u00e9cord " * (i % 40)}) + "\n" for i in range(4000))
    (tmp_path / "data.jsonl").write_text(records)
    assert run_core("init", tmp_path / "data.jsonl", "--id-field", "id", "--state", tmp_path / "state").returncode == 0
    (tmp_path / "out" / "stage").mkdir(parents=True)
    (tmp_path / "other" / "stage").mkdir(parents=True)
    fd = os.open(tmp_path / "out" / "stage", os.O_RDONLY | os.O_DIRECTORY)
    renaming = subprocess.Popen([sys.executable, "-c", RENAMER, "20"], cwd=tmp_path)
    outcomes = []
    try:
        for i in range(40):
            if renaming.poll() is not None:
                break
            done = subprocess.run([str(core_exe), "export", "--state", tmp_path / "state", "--output",
                                   f"/proc/self/fd/{fd}/b{i}", "--split", "train=1"], pass_fds=(fd,),
                                  capture_output=True)
            if done.returncode == 0:
                outcomes.append("exported")
                assert os.path.isfile(f"/proc/self/fd/{fd}/b{i}/vostrel.bundle.json")
            else:
                outcomes.append(json.loads(done.stderr)["error"]["message"])
    finally:
        renaming.kill()
        renaming.wait()
        os.close(fd)
    assert os.listdir(tmp_path / "other" / "stage") == []
    refused = [o for o in outcomes if o != "exported"]
    assert len(refused) < len(outcomes), outcomes
    # Refused where the parent's path was found to lead elsewhere, or nowhere.
    assert all(o.startswith(("training export output parent changed before publication",
                             "cannot resolve training export output parent")) for o in refused), refused
