"""Ctrl-C, Ctrl-\\ and SIGTERM while the control plane runs: whatever step
they catch, what the command had begun is finished or undone (a second
signal does not cut the undo short), the dataset holds HEAD's bytes or the
sealed candidate, a save the user made is kept, the command ends with one
error document and the status of a process ended by that signal, no child
outlives it, and the next run converges. A kill (SIGKILL) leaves only what
the next run sweeps, finishes or takes back."""

import json
import os
import resource
import signal
import subprocess
import sys
import time

import pytest

from test_control_plane import TASK
from test_second_writer import (HAND, ROWS, SAVE, UPPER, beside, config, delivered_rows, env, head, pipeline, project,
                                records_id)

__all__ = ["env", "project"]  # fixtures

# arm(sig, where, step) sends the signal to the pipeline's own process at a
# chosen point: after the n-th dataset exchange, just before or after a core
# command (its n-th run with "#n"), or (a second signal) as the undo
# materializes HEAD's bytes.
SIGNAL = '''
import os, signal
from vostrel import _core, _files, _stop
def arm(sig, where, step):
    exchange = _files.exchange_at
    exchanges = []
    def exchange_at(*args):
        exchange(*args)
        exchanges.append(1)
        if where == "after exchange" and len(exchanges) == step:
            os.kill(os.getpid(), sig)
    _files.exchange_at = exchange_at
    run_process = _core.run_process
    word, _, nth = str(step).partition("#")
    seen = []
    def running(argv, *args, **kwargs):
        seen.append(argv[1])
        if step is not None and argv[1] == word and seen.count(word) != int(nth or seen.count(word)):
            return run_process(argv, *args, **kwargs)
        if where == "before" and argv[1] == word or where == "undo" and argv[1] == "materialize":
            os.kill(os.getpid(), sig)
        done = run_process(argv, *args, **kwargs)
        if where == "after" and argv[1] == word:
            # The command ended, its work done, just as the signal came.
            os.kill(os.getpid(), sig)
            _stop.check()
        return done
    _core.run_process = running
'''


def armed(*points):
    return SIGNAL + "".join(f"arm({int(sig)}, {where!r}, {step!r})\n" for sig, where, step in points)


RESTORED = "the dataset holds its last sealed bytes again; nothing was sealed or delivered"


def interrupted(done, sig, subject="pipeline"):
    """The one error document of a command stopped by sig, and its message."""
    assert done.returncode == 128 + sig, (done.returncode, done.stderr[-2000:])
    assert done.stdout == b"" and done.stderr.count(b"\n") == 1, done.stderr[-2000:]
    doc = json.loads(done.stderr)
    error = doc["error"]
    assert set(doc) == {"agent_api_version", "error", "next_actions"}
    assert (error["code"], error["retryable"]) == ("INTERRUPTED", False)
    assert error["message"].startswith(f"the {subject} was interrupted by {signal.Signals(sig).name}: ")
    assert error["remediation"] == {"summary": f"Run the {subject} again to finish it."}
    return error["message"]


def children_of(pid):
    """The processes below pid (its children, theirs, ...)."""
    found, parents = [], [pid]
    while parents:
        below = []
        for parent in parents:
            try:
                tasks = os.listdir(f"/proc/{parent}/task")
            except OSError:
                continue  # gone
            for task in tasks:
                try:
                    below += [int(c) for c in open(f"/proc/{parent}/task/{task}/children").read().split()]
                except OSError:
                    continue
        found += below
        parents = below
    return found


@pytest.mark.parametrize("sig, where, step, outcome", [
    # The candidate has just gone in; the stop comes while what came out is checked.
    (signal.SIGINT, "after exchange", 1, RESTORED),
    (signal.SIGTERM, "after exchange", 1, RESTORED),
    (signal.SIGINT, "before", "changeset-stage", RESTORED),
    (signal.SIGTERM, "before", "check", RESTORED),
    (signal.SIGINT, "before", "seal", RESTORED),
    (signal.SIGQUIT, "before", "seal", RESTORED),
    # The seal went through just as the signal came: the candidate is HEAD now.
    (signal.SIGINT, "after", "seal", "sealed"),
    (signal.SIGTERM, "after", "seal", "sealed"),
    # The first export only checks the settings; the second is the delivery's.
    (signal.SIGINT, "before", "export#2", "updated"),
    (signal.SIGINT, "undo", None, RESTORED),
])
@pytest.mark.python_side
def test_a_stopped_update_leaves_heads_bytes_or_the_sealed_candidate(env, project, run_core, sig, where, step,
                                                                     outcome):
    state, out = project / "workspace/.vostrel", project / "deliveries/agg"
    dataset = project / "prepared/training.jsonl"
    before, before_head = dataset.read_bytes(), head(run_core, state)
    marker = (out / ".vostrel-commit.json").read_bytes()
    if where == "undo":
        hook = armed((signal.SIGTERM, "undo", None), (sig, "after exchange", 1))
    else:
        hook = armed((sig, where, step))
    done = pipeline(env, project, config(UPPER, "update"), hook)
    message = interrupted(done, sig)
    now = head(run_core, state)
    if outcome == RESTORED:
        assert message.endswith(RESTORED)
        assert dataset.read_bytes() == before and now == before_head
    else:
        assert now["revision_id"] != before_head["revision_id"]
        assert message.endswith(f"sealed as revision {now['revision_id']} before it stopped, but nothing was "
                                "delivered; run the pipeline again to deliver it"
                                if outcome == "sealed" else
                                f"updated and sealed as revision {now['revision_id']}, but nothing was delivered; "
                                "run the pipeline again to deliver it")
        rows = [json.loads(line) for line in dataset.read_text().splitlines()]
        assert len(rows) == 300 and all(r["name"] == r["name"].upper() for r in rows)
    assert (out / ".vostrel-commit.json").read_bytes() == marker
    assert not (state / "pipelines" / "update.json").exists()
    assert beside(dataset) == [] and sorted(os.listdir(out.parent)) == ["agg"]
    assert json.loads(run_core("status", "--state", state).stdout)["artifact"]["decision"] == "clean"
    rerun = pipeline(env, project, config(UPPER, "update"))
    assert rerun.returncode == 0, rerun.stderr
    assert all(r["name"] == r["name"].upper() for r in delivered_rows(out))


@pytest.mark.python_side
def test_a_stop_that_catches_a_save_keeps_the_save(env, project, run_core):
    """The user saves just before the exchange and the stop comes while the
    exchange checks what came out: the save goes back and stays."""
    state = project / "workspace/.vostrel"
    before_head = head(run_core, state)
    hook = SAVE.format(step="exchange 1", hand=HAND) + armed((signal.SIGINT, "after exchange", 1))
    done = pipeline(env, project, config(UPPER, "update"), hook)
    # The update is refused for the save before the stop could be taken.
    assert done.returncode == 2, done.stderr
    error = json.loads(done.stderr)["error"]
    assert error["code"] == "UNSTAGED_CHANGES" and "changed during the update" in error["message"]
    assert (project / "prepared/training.jsonl").read_bytes() == (project / "saved.jsonl").read_bytes()
    assert head(run_core, state) == before_head
    assert beside(project / "prepared/training.jsonl") == []


def wait_for(pid, word, seconds=120):
    """Waits until a process below pid runs the core command word; its pid."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}/task"):
        for child in children_of(pid):
            try:
                argv = open(f"/proc/{child}/cmdline", "rb").read().split(b"\0")
            except OSError:
                continue
            if argv[0].endswith(b"vostrel-core") and argv[1:2] == [word.encode()]:
                return child
        time.sleep(0.001)
    raise AssertionError(f"no core {word} ran")


@pytest.fixture
def large_project(tmp_path, env):
    """A project whose dataset is large enough that its seal runs a while."""
    root = tmp_path / "large"
    (root / "data").mkdir(parents=True)
    (root / "data" / "rows.csv").write_text("id,name,label\n" + "".join(f"{i}, name {i} ,a\n" for i in range(60000)))
    assert pipeline(env, root, config()).returncode == 0
    return root


@pytest.mark.parametrize("sig, group", [(signal.SIGINT, True), (signal.SIGTERM, False), (signal.SIGQUIT, True)])
def test_a_real_signal_while_the_seal_runs_keeps_what_the_seal_decided(env, large_project, run_core, sig, group):
    """Ctrl-C or Ctrl-\\ in a terminal (the whole group) or SIGTERM to the
    pipeline alone while its core seal runs: the seal either went through
    (the candidate stays as HEAD's bytes) or not (HEAD's bytes are back).
    No process of it dumps its core, where the user's limits let it."""
    project = large_project
    state = project / "workspace/.vostrel"
    dataset = project / "prepared/training.jsonl"
    before, before_head = dataset.read_bytes(), head(run_core, state)
    (project / "pipeline.json").write_text(json.dumps(config(UPPER, "update")))

    def dumps_allowed():
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    proc = subprocess.Popen([sys.executable, "-m", "vostrel.pipeline", "pipeline.json"], cwd=project, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                            preexec_fn=dumps_allowed)
    wait_for(proc.pid, "seal")
    os.killpg(proc.pid, sig) if group else proc.send_signal(sig)
    stdout, stderr = proc.communicate(timeout=120)
    done = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
    assert [p for p in project.rglob("core*") if p.name == "core" or p.name.startswith("core.")] == []
    if proc.returncode == 0:
        return  # the seal and the delivery were done before the signal was taken
    message = interrupted(done, sig)
    now = head(run_core, state)
    if now == before_head:
        assert message.endswith(RESTORED) and dataset.read_bytes() == before
    else:
        assert "sealed as revision" in message
        assert now["dataset_content_id"] != before_head["dataset_content_id"]
        assert json.loads(run_core("status", "--state", state).stdout)["artifact"]["decision"] == "clean"
    assert not (state / "pipelines" / "update.json").exists() and beside(dataset) == []
    rerun = pipeline(env, project, config(UPPER, "update"))
    assert rerun.returncode == 0, rerun.stderr


@pytest.mark.parametrize("sig, group, word", [(signal.SIGTERM, False, "transform-apply"),
                                              (signal.SIGINT, True, "transform-apply"),
                                              (signal.SIGQUIT, True, "transform-apply"),
                                              (signal.SIGTERM, False, "export")])
def test_a_stopped_run_delivers_nothing_and_leaves_no_process(env, tmp_path, sig, group, word):
    (tmp_path / "data").mkdir()
    # Rows enough that each step runs long enough to be caught.
    (tmp_path / "data" / "rows.csv").write_text("id,name,score\n" + "".join(
        f"{i}, n{i} ,{i % 10}\n" for i in range(60000)))
    command = [sys.executable, "-m", "vostrel", "run", TASK, "--yes", "--output", "out/bundle"]
    proc = subprocess.Popen(command, cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    wait_for(proc.pid, word)
    below = children_of(proc.pid)
    os.killpg(proc.pid, sig) if group else proc.send_signal(sig)
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 128 + sig and stdout == b"", stderr
    error = json.loads(stderr)["error"]
    assert (error["code"], error["message"]) == (
        "INTERRUPTED", f"the task was interrupted by {signal.Signals(sig).name}: nothing was delivered; the "
        "previous delivery is unchanged")
    # The core and its provider went with it.
    assert [pid for pid in below if os.path.exists(f"/proc/{pid}")] == []
    assert not (tmp_path / "out" / "bundle").exists()
    assert [n for n in os.listdir(tmp_path / "out") if n != ".bundle.vostrel-lock"] == []
    again = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, timeout=300)
    assert again.returncode == 0, again.stderr
    assert (tmp_path / "out" / "bundle" / ".vostrel-commit.json").is_file()


def waiting_on(pid, lock, seconds=120, proc=None):
    """Waits until the process has held the lock file open for a while with
    no core child running: it waits for the lock. With proc (its Popen),
    returns too once it ended, for its answer to say why."""
    target, since = os.path.realpath(lock), None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return
        try:
            held = any(os.readlink(f"/proc/{pid}/fd/{fd}") == target for fd in os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            held = False  # a descriptor closed meanwhile
        if not held or children_of(pid):
            since = None
        elif since is None:
            since = time.monotonic()
        elif time.monotonic() - since > 0.3:
            return
        time.sleep(0.005)
    raise AssertionError(f"the process never waited for {lock}")


def run_intent(env, root):
    """The working area of the task's intent, made by planning it alone."""
    planned = subprocess.run([sys.executable, "-m", "vostrel", "run", TASK, "--strict", "--output", "out/bundle"],
                             cwd=root, env=env, capture_output=True, timeout=120)
    assert planned.returncode == 0, planned.stderr
    return root / ".vostrel" / "runs" / json.loads(planned.stdout)["artifact"]["intent_id"] / "workspace"


@pytest.mark.parametrize("command, lock, sig", [
    ("pipeline", "workspace/.vostrel.vostrel-state-lock", signal.SIGINT),
    ("pipeline", "deliveries/.agg.vostrel-lock", signal.SIGTERM),
    ("run", "out/.bundle.vostrel-lock", signal.SIGINT),
    ("run", "execution", signal.SIGHUP),
])
def test_a_stop_ends_the_wait_for_a_lock_another_process_holds(env, project, run_core, command, lock, sig):
    """Another process holds the lock (flock, as long as it likes): Ctrl-C
    to the group, SIGTERM or SIGHUP ends the wait at once, and nothing was
    changed."""
    state, dataset, out = project / "workspace/.vostrel", project / "prepared/training.jsonl", project / "deliveries/agg"
    if command == "pipeline":
        (project / "pipeline.json").write_text(json.dumps(config(UPPER, "update")))
        argv = [sys.executable, "-m", "vostrel.pipeline", "pipeline.json"]
    else:
        (project / "data" / "rows.csv").write_text("id,name,score\n1, ann ,7\n2,bob,3\n3, cy,10\n")
        argv = [sys.executable, "-m", "vostrel", "run", TASK, "--yes", "--output", "out/bundle"]
        if lock == "execution":
            lock = run_intent(env, project) / ".vostrel-execution.lock"
    lock = project / lock
    lock.parent.mkdir(exist_ok=True)
    before = (dataset.read_bytes(), head(run_core, state), (out / ".vostrel-commit.json").read_bytes())
    holder = subprocess.Popen(["flock", lock, "sleep", "120"])
    try:
        proc = subprocess.Popen(argv, cwd=project, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        with proc:
            waiting_on(proc.pid, lock)
            os.killpg(proc.pid, sig) if sig == signal.SIGINT else proc.send_signal(sig)
            stopped = time.monotonic()
            try:
                stdout, stderr = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                raise AssertionError("the stop was not taken while the lock was waited for") from None
            took = time.monotonic() - stopped
    finally:
        holder.kill()
        holder.wait()
    message = interrupted(subprocess.CompletedProcess(argv, proc.returncode, stdout, stderr), sig,
                          "pipeline" if command == "pipeline" else "task")
    assert took < 1, took
    assert message.endswith("nothing was changed: the dataset, its state and the previous delivery are as they were"
                            if command == "pipeline" else "nothing was delivered; the previous delivery is unchanged")
    assert (dataset.read_bytes(), head(run_core, state), (out / ".vostrel-commit.json").read_bytes()) == before
    assert not (project / "out" / "bundle").exists() and beside(dataset) == []
    assert [n for n in os.listdir(out.parent) if n != ".agg.vostrel-lock"] == ["agg"]


def test_ctrl_backslash_stops_a_long_core_step_at_once(env, tmp_path):
    """Ctrl-\\ to the group while the core runs seconds of DuckDB work: the
    core is asked to stop in a way it takes, and the run ends at once."""
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "rows.csv").write_text("id,name,score\n" + "".join(f"{i},n{i},{i % 9}\n"
                                                                           for i in range(100000)))
    slow = ("from data/rows.csv source-id-field id transform `SELECT a.id AS id, count(*) AS n FROM source a "
            "JOIN source b ON true GROUP BY a.id ORDER BY id` export id-field id")
    proc = subprocess.Popen([sys.executable, "-m", "vostrel", "run", slow, "--yes"], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    wait_for(proc.pid, "transform-plan")
    below = children_of(proc.pid)
    stopped = time.monotonic()
    os.killpg(proc.pid, signal.SIGQUIT)
    stdout, stderr = proc.communicate(timeout=120)
    # Well within the grace a child that does not stop is given before it is killed.
    assert time.monotonic() - stopped < 3
    assert proc.returncode == 128 + signal.SIGQUIT and json.loads(stderr)["error"]["code"] == "INTERRUPTED"
    assert [pid for pid in below if os.path.exists(f"/proc/{pid}")] == []


def start(env, root, doc, hook=""):
    """The pipeline on doc in a session of its own (hook as pipeline() takes it)."""
    (root / "pipeline.json").write_text(json.dumps(doc))
    code = "import sys\n" + hook + "\nimport vostrel.pipeline as p\nsys.exit(p.main(['pipeline.json']))\n"
    return subprocess.Popen([sys.executable, "-c", code], cwd=root, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)


def ended(proc):
    stdout, stderr = proc.communicate(timeout=120)
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)


# The cleanup's log started as a child that first sends SIGTERM to the
# pipeline's process group, then becomes the core.
TERM_AT_UNDO = """
import os, sys
from vostrel import _core
run_process = _core.run_process
seen = []
def running(argv, *args, **kwargs):
    seen.append(argv[1])
    if argv[1] == "log" and "seal" in seen:
        argv = [sys.executable, "-c", "import os, signal, sys; os.killpg(int(sys.argv[1]), signal.SIGTERM); "
                "os.execv(sys.argv[2], sys.argv[2:])", str(os.getpgrp()), *argv]
    return run_process(argv, *args, **kwargs)
_core.run_process = running
"""


@pytest.mark.parametrize("second", ["10 ms later", "as the undo's log starts"])
def test_a_second_signal_to_the_group_does_not_cut_the_undo_short(env, large_project, run_core, second):
    """SIGINT to the group while the seal runs, then SIGINT again 10 ms
    later or SIGTERM just as the undo's log starts: the undo finishes (its
    core processes are out of the group's reach) and says what it left."""
    project = large_project
    state, dataset = project / "workspace/.vostrel", project / "prepared/training.jsonl"
    before, before_head = dataset.read_bytes(), head(run_core, state)
    proc = start(env, project, config(UPPER, "update"), TERM_AT_UNDO if second != "10 ms later" else "")
    wait_for(proc.pid, "seal")
    os.killpg(proc.pid, signal.SIGINT)
    if second == "10 ms later":
        time.sleep(0.01)
        os.killpg(proc.pid, signal.SIGINT)
    done = ended(proc)
    if done.returncode == 0:
        return  # the seal and the delivery were done before the signal was taken
    message = interrupted(done, signal.SIGINT)
    now = head(run_core, state)
    if now == before_head:
        assert message.endswith(RESTORED) and dataset.read_bytes() == before
    else:
        assert message.endswith(f"sealed as revision {now['revision_id']} before it stopped, but nothing was "
                                "delivered; run the pipeline again to deliver it")
    assert not (state / "pipelines" / "update.json").exists() and beside(dataset) == []
    assert pipeline(env, project, config(UPPER, "update")).returncode == 0


# Writes into the dataset's directory slowly, as a slow disk does: the copy
# into the slot takes a while.
SLOW_DISK = """
import os, time
from vostrel import _files
write_all = _files.write_all
def slowly(fd, chunk):
    if os.readlink(f"/proc/self/fd/{fd}").startswith(os.path.abspath("prepared")):
        time.sleep(0.1)
    return write_all(fd, chunk)
_files.write_all = slowly
"""


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGQUIT])
@pytest.mark.parametrize("mode", ["create", "update"])
def test_a_kill_or_quit_while_the_slot_is_filled_leaves_no_part_of_a_file(env, large_project, run_core, sig, mode):
    """SIGKILL or Ctrl-\\ to the group while the candidate is copied beside
    the dataset, in a first create or an update: the dataset is never a
    part of a file, and the next run delivers the whole candidate."""
    project = large_project
    dataset = project / "prepared/training.jsonl"
    if mode == "create":
        for path in ("prepared", "workspace", "deliveries"):
            subprocess.run(["rm", "-rf", str(project / path)], check=True)
    before = dataset.read_bytes() if mode == "update" else None
    doc = config(UPPER, mode)
    proc = start(env, project, doc, SLOW_DISK)
    while proc.poll() is None and not [n for n in (os.listdir(dataset.parent) if dataset.parent.exists() else [])
                                       if ".vostrel-" in n]:
        time.sleep(0.001)
    os.killpg(proc.pid, sig)
    done = ended(proc)
    if sig == signal.SIGQUIT:
        assert interrupted(done, sig).endswith("nothing was changed: the dataset, its state and the previous "
                                               "delivery are as they were")
        assert not dataset.parent.exists() or beside(dataset) == []
    else:
        assert done.returncode == -signal.SIGKILL
    assert (dataset.read_bytes() if dataset.exists() else None) == before
    rerun = pipeline(env, project, doc)
    assert rerun.returncode == 0, rerun.stderr
    rows = delivered_rows(project / "deliveries/agg")
    assert len(rows) == 60000 and all(r["name"] == r["name"].upper() for r in rows)
    assert records_id(dataset.read_bytes()) == head(run_core, project / "workspace/.vostrel")["dataset_content_id"]
    assert beside(dataset) == []
    assert all(n.startswith("pipe_") for n in os.listdir(project / "workspace/.vostrel/pipelines"))


# A SIGKILL (as the kernel's OOM killer sends) at a chosen moment of a
# create: as the first byte is written beside the dataset, once a file is
# linked at the slot's or the dataset's name, or as a core command starts
# ("init#2": its second run; the first checks the id field).
KILL = """
import os, signal
from vostrel import _core, _files
WHERE = {where!r}
def kill():
    os.kill(os.getpid(), signal.SIGKILL)
write_all = _files.write_all
def writing(fd, chunk):
    if WHERE == "writing" and os.readlink(f"/proc/self/fd/{{fd}}").startswith(os.path.abspath("prepared")):
        kill()
    return write_all(fd, chunk)
_files.write_all = writing
link_new_at = _files.link_new_at
def linking(dir_fd, a, b):
    link_new_at(dir_fd, a, b)
    if WHERE == "slot named" and ".vostrel-swap-" in b or WHERE == "dataset named" and b == "training.jsonl":
        kill()
_files.link_new_at = linking
run_process = _core.run_process
seen = []
def running(argv, *args, **kwargs):
    seen.append(argv[1])
    if WHERE == "%s#%d" % (argv[1], seen.count(argv[1])):
        kill()
    return run_process(argv, *args, **kwargs)
_core.run_process = running
"""


@pytest.mark.parametrize("where", ["writing", "slot named", "dataset named", "init#2", "export#2"])
@pytest.mark.parametrize("rows", ["the same", "other"])
@pytest.mark.python_side
def test_a_killed_create_is_finished_or_taken_back_by_the_next_run(env, tmp_path, run_core, where, rows):
    root = tmp_path / "fresh"
    (root / "data").mkdir(parents=True)
    (root / "data" / "rows.csv").write_text(ROWS)
    assert pipeline(env, root, config(), KILL.format(where=where)).returncode == -signal.SIGKILL
    if rows == "other":
        (root / "data" / "rows.csv").write_text(ROWS + "300, one more ,b\n")
    done = pipeline(env, root, config())
    if where == "export#2" and rows == "other":
        # The workspace was complete: it is the earlier create's, and an update takes the other rows.
        assert json.loads(done.stderr)["error"]["message"].endswith("use mode update")
        done = pipeline(env, root, config(mode="update"))
    assert done.returncode == 0, done.stderr
    dataset, state = root / "prepared/training.jsonl", root / "workspace/.vostrel"
    assert len(delivered_rows(root / "deliveries/agg")) == (300 if rows == "the same" else 301)
    assert records_id(dataset.read_bytes()) == head(run_core, state)["dataset_content_id"]
    assert beside(dataset) == [] and not (state / "pipelines" / "create.json").exists()
    assert json.loads(run_core("status", "--state", state).stdout)["artifact"]["decision"] == "clean"


@pytest.mark.python_side
def test_a_dataset_of_no_bytes_beside_a_state_without_a_workspace_is_created_over(env, tmp_path):
    root = tmp_path / "fresh"
    (root / "data").mkdir(parents=True)
    (root / "data" / "rows.csv").write_text(ROWS)
    (root / "workspace" / ".vostrel").mkdir(parents=True)
    (root / "prepared").mkdir()
    (root / "prepared" / "training.jsonl").write_bytes(b"")
    done = pipeline(env, root, config())
    assert done.returncode == 0, done.stderr
    assert len(delivered_rows(root / "deliveries/agg")) == 300
    # A dataset that holds bytes is never taken for the create's own.
    (root / "elsewhere").mkdir()
    (root / "elsewhere" / ".vostrel").mkdir()
    (root / "prepared" / "mine.jsonl").write_bytes(HAND)
    doc = config()
    doc["target"].update(dataset="prepared/mine.jsonl", state="elsewhere/.vostrel")
    doc["delivery"]["output"] = "deliveries/mine"
    error = json.loads(pipeline(env, root, doc).stderr)["error"]
    assert error["message"].startswith("target mode create needs a new dataset and state: target dataset ")
    assert "use mode update" not in error["message"] and (root / "prepared" / "mine.jsonl").read_bytes() == HAND


STATE_LOCK = "workspace/.vostrel.vostrel-state-lock"


def locking(pid, lock, seconds=120):
    """Waits until the process holds a lock on the file (an flock)."""
    inode = os.stat(lock).st_ino
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open("/proc/locks") as locks:
            if any(f[1] == "FLOCK" and f[4] == str(pid) and f[5].endswith(f":{inode}")
                   for f in (line.split() for line in locks)):
                return
        time.sleep(0.001)
    raise AssertionError(f"{pid} never locked {lock}")


def concluded(done):
    """The one document of an update that ended well."""
    assert done.returncode == 0 and done.stdout.count(b"\n") == 1 and done.stderr == b"", done.stderr[-2000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("step, whole", [
    ("changeset-stage", False), ("check", False), ("seal", False),
    ("changeset-stage", True), ("check", True), ("seal", True),
])
def test_a_second_update_waits_for_the_first_wherever_it_is(env, large_project, run_core, step, whole):
    """A second update of the same pipeline starts while the first is in one
    of its steps, held there by SIGSTOP (its core command alone, or all of
    it, as Ctrl-Z stops it): the second waits for the first and is never
    refused busy; both end well, one document each, and the dataset is
    whole (HEAD's bytes, the workspace clean)."""
    project = large_project
    state, dataset = project / "workspace/.vostrel", project / "prepared/training.jsonl"
    first = start(env, project, config(UPPER, "update"))
    core = wait_for(first.pid, step)
    locking(core, state / ".workspace.lock")
    held = (lambda sig: os.killpg(first.pid, sig)) if whole else (lambda sig: os.kill(core, sig))
    held(signal.SIGSTOP)
    try:
        second = subprocess.Popen([sys.executable, "-m", "vostrel.pipeline", "pipeline.json"], cwd=project,
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        waiting_on(second.pid, project / STATE_LOCK, proc=second)
    finally:
        held(signal.SIGCONT)
    docs = [concluded(ended(first)), concluded(ended(second))]
    assert [d["kind"] for d in docs] == ["pipeline_committed"] * 2
    now = head(run_core, state)
    assert records_id(dataset.read_bytes()) == now["dataset_content_id"]
    assert json.loads(run_core("status", "--state", state).stdout)["artifact"]["decision"] == "clean"
    assert not (state / "pipelines" / "update.json").exists() and beside(dataset) == []


# The first log of the process holds the workspace's lock shared until the
# file "go" is made, as a slow log would: a wrapper takes it, says so in the
# file "holding", and then becomes the core.
SLOW_FIRST_LOG = '''
import sys
from vostrel import _core
run_process = _core.run_process
logs = []
WRAPPER = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
fcntl.flock(fd, fcntl.LOCK_SH)
open("holding", "w").close()
while not os.path.exists("go"):
    time.sleep(0.01)
os.execv(sys.argv[2], sys.argv[2:])
"""
def running(argv, *args, **kwargs):
    if argv[1] == "log" and not logs:
        logs.append(1)
        argv = [sys.executable, "-c", WRAPPER, "workspace/.vostrel/.workspace.lock", *argv]
    return run_process(argv, *args, **kwargs)
_core.run_process = running
'''


def test_a_second_update_never_holds_the_workspace_while_the_first_runs(env, large_project, run_core):
    """The first update is in its transform when a second starts whose
    reading of the workspace is slow: the first's locked steps that follow
    never meet the second's reading (no WORKSPACE_BUSY for the first), and
    both end well."""
    project = large_project
    state, dataset = project / "workspace/.vostrel", project / "prepared/training.jsonl"
    first = start(env, project, config(UPPER, "update"))
    core = wait_for(first.pid, "transform-apply")
    os.kill(core, signal.SIGSTOP)
    try:
        second = start(env, project, config(UPPER, "update"), SLOW_FIRST_LOG)
        deadline = time.monotonic() + 120
        while not (project / "holding").exists() and time.monotonic() < deadline:
            try:
                waiting_on(second.pid, project / STATE_LOCK, seconds=1, proc=second)
                break
            except AssertionError:
                continue
    finally:
        os.kill(core, signal.SIGCONT)
    try:
        done = ended(first)
    finally:
        (project / "go").touch()
    concluded(done)
    concluded(ended(second))
    now = head(run_core, state)
    assert records_id(dataset.read_bytes()) == now["dataset_content_id"]
    assert json.loads(run_core("status", "--state", state).stdout)["artifact"]["decision"] == "clean"
    assert beside(dataset) == []
