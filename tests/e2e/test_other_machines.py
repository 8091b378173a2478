"""The control plane on machines unlike this one: without /proc mounted
(a chroot, a minimal container), and on file systems that answer
renameat2's flags with EINVAL (FUSE 2, NFS and others), simulated by a
seccomp filter. Either it works as everywhere else, writing nothing outside
the project, or it refuses before it changes anything, naming what is
missing."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import built, sanitized
from test_control_plane import ROWS, TASK
from test_delivery_safety import settled
from test_second_writer import UPPER, beside, config, delivered_rows, env, head, project

__all__ = ["env", "project"]  # fixtures

# Runs the command in a mount namespace of its own with /proc unmounted,
# then lists what the command left in the /proc directory underneath.
NO_PROC = 'umount -l /proc && "$@"; status=$?; echo "left in /proc: $(ls -A /proc)"; exit $status'


def without_proc(command, cwd, env):
    if sanitized():
        pytest.skip("the sanitizers' runtime stops the world through /proc; the plain build runs this")
    return subprocess.run(["unshare", "--mount", "--fork", "sh", "-c", NO_PROC, "sh", *command], cwd=cwd, env=env,
                          capture_output=True, timeout=300)


def verified(run_core, out):
    done = run_core("export-info", out / "bundle" / "vostrel.bundle.json", "--verify")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)["artifact"]["bundle_id"]


def test_a_run_delivers_without_proc_and_writes_nothing_outside(env, tmp_path, run_core):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "rows.csv").write_text(ROWS)
    command = [sys.executable, "-m", "vostrel", "run", TASK, "--yes", "--output", "out/bundle"]
    for _ in range(2):  # a new delivery, then one replacing it
        done = without_proc(command, tmp_path, env)
        assert done.returncode == 0, done.stderr
        envelope, left = done.stdout.decode().splitlines()
        assert left == "left in /proc: "
        assert json.loads(envelope)["artifact"]["execution_status"] == "committed"
        assert verified(run_core, tmp_path / "out" / "bundle")


CHECK_FAILS = '''
from vostrel._core import Core
call = Core.__call__
def failing(self, *args):
    if args[0] == "check":
        raise OSError(5, "Input/output error")
    return call(self, *args)
Core.__call__ = failing
'''


def test_a_pipeline_updates_and_puts_heads_bytes_back_without_proc(env, project, run_core):
    dataset = project / "prepared/training.jsonl"
    before = dataset.read_bytes()
    (project / "pipeline.json").write_text(json.dumps(config(UPPER, "update")))
    code = "import sys\n" + CHECK_FAILS + "import vostrel.pipeline as p\nsys.exit(p.main(['pipeline.json']))\n"
    # A failed update puts HEAD's bytes back, materialized inside the dataset's directory.
    failed = without_proc([sys.executable, "-c", code], project, env)
    assert failed.returncode == 2 and failed.stdout.decode().endswith("left in /proc: \n"), failed.stderr
    assert dataset.read_bytes() == before and beside(dataset) == []
    done = without_proc([sys.executable, "-m", "vostrel.pipeline", "pipeline.json"], project, env)
    assert done.returncode == 0 and done.stdout.decode().endswith("left in /proc: \n"), done.stderr
    assert all(r["name"] == r["name"].upper() for r in delivered_rows(project / "deliveries/agg"))
    assert verified(run_core, project / "deliveries/agg")


@pytest.fixture(scope="module")
def refusing():
    """The launcher that runs a command with renameat2's flags refused."""
    return str(built("refuse-rename-flags"))


def refused_flags(refusing, which, root, env, doc, hook=""):
    (root / "pipeline.json").write_text(json.dumps(doc))
    code = "import sys\n" + textwrap.dedent(hook) + "\nimport vostrel.pipeline as p\nsys.exit(p.main(['pipeline.json']))\n"
    return subprocess.run([refusing, which, sys.executable, "-c", code], cwd=root, env=env, capture_output=True,
                          timeout=300)


def test_without_exchange_updates_and_deliveries_replace_by_renames(env, project, run_core, refusing):
    out, dataset = project / "deliveries/agg", project / "prepared/training.jsonl"
    done = refused_flags(refusing, "exchange", project, env, config(UPPER, "update"))
    assert done.returncode == 0, done.stderr
    rows = [json.loads(line) for line in dataset.read_text().splitlines()]
    assert len(rows) == 300 and all(r["name"] == r["name"].upper() for r in rows)
    assert all(r["name"] == r["name"].upper() for r in delivered_rows(out))
    assert json.loads(done.stdout)["artifact"]["bundle_id"] == verified(run_core, out)
    assert beside(dataset) == [] and sorted(os.listdir(out.parent)) == ["agg"]
    # A run's delivery replaces the previous one the same way.
    (project / "data" / "task.csv").write_text(ROWS)
    command = [refusing, "exchange", sys.executable, "-m", "vostrel", "run",
               TASK.replace("data/rows.csv", "data/task.csv"), "--yes", "--output", "out/bundle"]
    for _ in range(2):
        ran = subprocess.run(command, cwd=project, env=env, capture_output=True, timeout=300)
        assert ran.returncode == 0, ran.stderr
    assert verified(run_core, project / "out" / "bundle")
    assert sorted(os.listdir(project / "out")) == ["bundle"]


# An editor's save in the moment the dataset's name is free, its bytes set
# aside by the update that replaces it without an exchange.
SAVE_WHILE_ASIDE = '''
import os
from vostrel import _files
move = _files.move_aside
def move_aside(dir_fd, name, aside):
    move(dir_fd, name, aside)
    if name == "training.jsonl" and not os.path.exists("saved.jsonl"):
        data = open("prepared/" + aside, "rb").read() + b'{"id":"hand","label":"a","name":"typed by hand"}\\n'
        with open("prepared/.edit.tmp", "wb") as f:
            f.write(data)
        os.replace("prepared/.edit.tmp", "prepared/training.jsonl")
        open("saved.jsonl", "wb").write(data)
_files.move_aside = move_aside
'''


def test_without_exchange_a_save_made_meanwhile_is_kept(env, project, run_core, refusing):
    state = project / "workspace/.vostrel"
    before_head = head(run_core, state)
    done = refused_flags(refusing, "exchange", project, env, config(UPPER, "update"), SAVE_WHILE_ASIDE)
    assert done.returncode == 2, done.stderr
    error = json.loads(done.stderr)["error"]
    assert error["code"] == "UNSTAGED_CHANGES" and "changed during the update" in error["message"]
    assert (project / "prepared/training.jsonl").read_bytes() == (project / "saved.jsonl").read_bytes()
    assert head(run_core, state) == before_head and beside(project / "prepared/training.jsonl") == []


def tree(root):
    return sorted((str(p.relative_to(root)), p.read_bytes() if p.is_file() else None)
                  for p in root.rglob("*") if p.name != "pipeline.json")


@pytest.mark.parametrize("mode", ["create", "update", "run"])
def test_without_no_replace_renames_nothing_is_changed(env, project, tmp_path, run_core, refusing, mode):
    """A limit of the output's file system, not of the configuration or
    the path: refused as the core's export refuses it."""
    root = project
    if mode != "update":
        root = tmp_path / "fresh"
        (root / "data").mkdir(parents=True)
        (root / "data" / "rows.csv").write_text((project / "data" / "rows.csv").read_text())
    else:
        settled(run_core, root / "workspace/.vostrel")
    before, output = tree(root), root / "deliveries/agg"
    if mode == "run":
        (root / "data" / "task.csv").write_text(ROWS)
        before, output = tree(root), root / "out/bundle"
        done = subprocess.run([refusing, "all", sys.executable, "-m", "vostrel", "run",
                               TASK.replace("data/rows.csv", "data/task.csv"), "--yes", "--output", "out/bundle"],
                              cwd=root, env=env, capture_output=True, timeout=300)
    else:
        done = refused_flags(refusing, "all", root, env, config(UPPER, mode))
    assert done.returncode == 2, done.stderr
    error = json.loads(done.stderr)["error"]
    assert error["code"] == "EXPORT_ERROR"
    assert error["message"] == (f"{'output' if mode == 'run' else 'delivery output'} {output} is on a file system "
                                "that does not rename without replacing (renameat2 RENAME_NOREPLACE), which "
                                "publishing a delivery needs; nothing was changed")
    after = tree(root)
    if mode == "run":
        # Only the plan, and the output's parent, empty.
        assert not output.exists() and os.listdir(output.parent) == []
        after = [e for e in after if e[0] != "out" and not e[0].startswith(".vostrel")]
    assert after == before


FILE_HELPERS = r'''
import os, sys
sys.path.insert(0, sys.argv[1])
from vostrel import _files
fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
def write(name, data):
    with open(name, "wb") as f:
        f.write(data)
# A file moves to a free name, never over a taken one.
write("a", b"a"); write("b", b"b")
try:
    _files.rename_new_at(fd, "a", "b")
    raise SystemExit("a taken name was replaced")
except FileExistsError:
    pass
_files.rename_new_at(fd, "a", "c")
assert not os.path.exists("a") and open("c", "rb").read() == b"a"
# A directory cannot: the refusal names the operation.
os.mkdir("d")
try:
    _files.rename_new_at(fd, "d", "e")
    raise SystemExit("a directory was renamed")
except _files.Unsupported as exc:
    assert "RENAME_NOREPLACE" in str(exc), exc
# The swap puts the slot in, and what came out is what was expected.
write("data", b"old"); write("slot", b"new")
placed = _files.hold(fd, "slot")
kept, left = _files.swap_in(fd, "data", "slot", placed, lambda f: os.read(f, 9) == b"old", "aside")
assert kept and open("data", "rb").read() == b"new" and open("slot", "rb").read() == b"old"
assert _files.same_entry(left, _files.hold(fd, "slot")) and not os.path.exists("aside")
# Not what was expected: it goes back.
write("slot2", b"newer")
placed = _files.hold(fd, "slot2")
kept, left = _files.swap_in(fd, "data", "slot2", placed, lambda f: False, "aside")
assert not kept and open("data", "rb").read() == b"new" and open("slot2", "rb").read() == b"newer"
# Removing our own file goes by a free name; another's stays.
own = _files.hold(fd, "data")
assert _files.remove_own(fd, "data", own, "aside") and not os.path.exists("data")
write("data", b"theirs")
assert not _files.remove_own(fd, "data", own, "aside") and open("data", "rb").read() == b"theirs"
print("ok")
'''


def test_the_file_helpers_keep_their_promises_without_rename_flags(python_package, tmp_path, refusing):
    done = subprocess.run([refusing, "all", sys.executable, "-c", FILE_HELPERS, str(python_package)], cwd=tmp_path,
                          capture_output=True, timeout=60)
    assert done.returncode == 0 and done.stdout == b"ok\n", done.stderr
