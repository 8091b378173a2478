"""The files of the state directory as the store reaches them: a seal that
could not move HEAD publishes nothing, and a symbolic link in place of a state
file is refused as one, never followed."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from test_workspace import err, noise, ok_doc

BASELINE = b'{"id":1,"n":1}\n{"id":2,"n":2}\n'
EDITED = b'{"id":1,"n":1}\n{"id":2,"n":3}\n'


def head(state):
    return json.loads((state / "refs.json").read_text())["head"]


def objects_and_head(state):
    """Every object and kind directory, with HEAD: an empty directory counts as well."""
    objects = state / "objects"
    return (sorted((str(p.relative_to(objects)), p.read_bytes() if p.is_file() else None)
                   for p in objects.rglob("*")),
            (state / "refs.json").read_bytes())


def jsonl_checked(run_core, root):
    """A keyed JSONL workspace with a change staged and checked: the arguments of its seal."""
    data, state = root / "data.jsonl", root / "state"
    data.write_bytes(BASELINE)
    ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "edit", "--task-id", "t-1"))
    data.write_bytes(EDITED)
    ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))
    check = ok_doc(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))
    return state, ["seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                   "--accept-report", check["artifact"]["report_content_id"], "--message", "m"]


def imagefolder_checked(run_core, root):
    """An ImageFolder workspace with a new image checked: the arguments of its seal."""
    images, state = root / "images", root / "state"
    for label in ("cat", "dog"):
        (images / "train" / label).mkdir(parents=True)
        for i in range(3):
            noise(images / "train" / label / f"{i}.png", (1000 if label == "cat" else 2000) + i)
    ok_doc(run_core("init", images, "--state", state))
    noise(images / "train/cat/new.png", 4242)
    check = ok_doc(run_core("check", "--state", state))
    return state, ["seal", "--state", state, "--accept-report", check["artifact"]["report_content_id"],
                   "--message", "m"]


def replace_by_directory(path, elsewhere):
    path.unlink()
    path.mkdir()


def replace_by_fifo(path, elsewhere):
    path.unlink()
    os.mkfifo(path)


def replace_by_link(path, elsewhere):
    target = elsewhere / path.name
    shutil.copyfile(path, target) if path.is_file() else shutil.copytree(path, target)
    shutil.rmtree(path) if path.is_dir() else path.unlink()
    path.symlink_to(target)


LOCK = "cannot open workspace refs lock: "
# What is damaged, how, and the start of the seal's refusal, which names the damage as it always did.
SEAL_REFUSALS = [
    (".refs.lock", replace_by_directory, LOCK + "Is a directory (os error 21)"),
    (".refs.lock", replace_by_fifo, LOCK + "workspace refs lock must be a direct, unlinked regular file"),
    (".refs.lock", replace_by_link, LOCK + "Too many levels of symbolic links (os error 40)"),
    ("objects/jsonl-blobs", replace_by_link,
     "cannot create JSONL revision blob: symbolic link where a directory is expected: "),
]


@pytest.mark.parametrize("adapter", ["jsonl", "imagefolder"])
@pytest.mark.parametrize("name,damage,refusal", SEAL_REFUSALS,
                         ids=[f"{n} {d.__name__}" for n, d, _ in SEAL_REFUSALS])
def test_a_seal_that_cannot_move_head_publishes_nothing(run_core, tmp_path, adapter, name, damage, refusal):
    if adapter == "imagefolder" and "jsonl" in name:
        pytest.skip("ImageFolder workspaces keep no blobs")
    state, seal = (jsonl_checked if adapter == "jsonl" else imagefolder_checked)(run_core, tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    damage(state / name, elsewhere)
    before = objects_and_head(state)
    # Each retry as well: no revision, review or blob is left that nothing names.
    for _ in range(2):
        e = err(run_core(*seal))
        assert e["message"].startswith(refusal), e
        assert objects_and_head(state) == before

    # Mended, the same seal goes through.
    target = state / name
    if target.is_symlink():
        target.unlink()
        if (elsewhere / target.name).is_dir():
            (elsewhere / target.name).rename(target)
    elif target.is_dir():
        target.rmdir()
    else:
        target.unlink()
    sealed = ok_doc(run_core(*seal))["artifact"]
    assert head(state) == sealed["revision_id"]


def jsonl_sealed(run_core, root):
    """A keyed JSONL workspace whose HEAD was sealed."""
    state, seal = jsonl_checked(run_core, root)
    ok_doc(run_core(*seal))
    return state


# Each state file, found from HEAD, with a command that reads it and the start of the refusal's message.
def refs(state):
    return state / "refs.json"


def descriptor(state):
    return state / "workspace.json"


def head_revision(state):
    return state / "objects/revisions" / f"{head(state)}.json"


def head_blob(state):
    revision = json.loads(head_revision(state).read_text())
    return state / "objects/jsonl-blobs" / f"{revision['dataset_content_id']}.jsonl"


def head_inventory(state):
    revision = json.loads(head_revision(state).read_text())
    return state / "objects/inventories" / f"{revision['inventory_id']}.json"


def status(state, tmp_path):
    return ["status", "--state", state]


def materialize(state, tmp_path):
    return ["materialize", head(state), "--state", state, "--output", tmp_path / "out.jsonl"]


def export(state, tmp_path):
    return ["export", "--state", state, "--revision", head(state), "--output", tmp_path / "bundle",
            "--split", "train=1"]


LINKED = [
    ("jsonl", refs, status, "WORKSPACE_ERROR", "cannot inspect workspace refs: "),
    ("jsonl", refs, "seal", "WORKSPACE_ERROR", "cannot inspect workspace refs: "),
    ("jsonl", descriptor, status, "WORKSPACE_ERROR", "cannot inspect workspace configuration: "),
    ("jsonl", head_revision, status, "WORKSPACE_ERROR", "cannot inspect workspace revision object: "),
    ("jsonl", head_blob, materialize, "REVISION_CONTENT_CORRUPT", ""),
    ("jsonl", head_blob, export, "REVISION_CONTENT_CORRUPT", ""),
    ("imagefolder", refs, status, "WORKSPACE_ERROR", "cannot inspect workspace refs: "),
    ("imagefolder", head_inventory, status, "WORKSPACE_ERROR",
     "cannot load workspace inventory object: cannot inspect inventory: "),
]


@pytest.mark.parametrize("adapter,file_of,command,code,context", LINKED,
                         ids=[f"{a} {f.__name__} {c if isinstance(c, str) else c.__name__}"
                              for a, f, c, _, _ in LINKED])
def test_a_state_file_replaced_by_a_link_is_refused_as_a_link(run_core, tmp_path, adapter, file_of, command, code,
                                                              context):
    """Linked to a byte-identical copy outside the state directory, the file is still refused."""
    if command == "seal":
        state, args = jsonl_checked(run_core, tmp_path)
    else:
        state = jsonl_sealed(run_core, tmp_path) if adapter == "jsonl" else imagefolder_checked(run_core, tmp_path)[0]
        args = command(state, tmp_path)
    path = file_of(state)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    copy = path.read_bytes()
    replace_by_link(path, elsewhere)
    e = err(run_core(*args))
    assert (e["code"], e["message"]) == (code, f"{context}workspace state file is a symbolic link: {path}")
    # Nothing was written over the link, nor through it.
    assert path.is_symlink() and (elsewhere / path.name).read_bytes() == copy


INIT_REFUSALS = [damage for damage in SEAL_REFUSALS if damage[0] == ".refs.lock"]


@pytest.mark.parametrize("adapter", ["jsonl", "imagefolder"])
@pytest.mark.parametrize("name,damage,refusal", INIT_REFUSALS,
                         ids=[f"{n} {d.__name__}" for n, d, _ in INIT_REFUSALS])
def test_an_init_that_cannot_set_head_publishes_nothing(run_core, tmp_path, adapter, name, damage, refusal):
    if adapter == "jsonl":
        dataset = tmp_path / "data.jsonl"
        dataset.write_bytes(BASELINE)
        init = ["init", dataset, "--id-field", "id"]
    else:
        dataset = tmp_path / "images"
        (dataset / "train" / "cat").mkdir(parents=True)
        noise(dataset / "train/cat/0.png", 1)
        init = ["init", dataset]
    state, elsewhere = tmp_path / "state", tmp_path / "elsewhere"
    state.mkdir()
    elsewhere.mkdir()
    (state / name).touch()
    damage(state / name, elsewhere)
    # Each retry as well: no root revision is left that nothing names.
    for _ in range(3):
        e = err(run_core(*init, "--state", state))
        assert e["message"].startswith(refusal), e
        assert not (state / "objects").exists()
    (state / name).unlink() if (state / name).is_symlink() or not (state / name).is_dir() else (state / name).rmdir()
    made = ok_doc(run_core(*init, "--state", state))["artifact"]
    assert [p.name for p in (state / "objects/revisions").iterdir()] == [made["head_revision_id"] + ".json"]


def leftovers(state):
    """What writers leave while they run: temporaries and private dataset snapshots."""
    return sorted(str(p.relative_to(state)) for p in state.rglob("*")
                  if re.fullmatch(r"\..+\.\d+\.\d+\.tmp|\.vostrel-snapshot-\d+-\d+", p.name))


def marks(state):
    """The marks of owners that may have temporaries in objects/ or cache/."""
    return sorted(p.name for p in state.iterdir() if re.fullmatch(r"\.vostrel-writing-(objects|cache)-\d+", p.name))


def plant_leftovers(state, owner):
    """What a writer with this process id leaves when it is killed, in each directory the store writes, with the
    marks it sets before its first temporary in objects/ and cache/."""
    (state / "cache/record-states").mkdir(parents=True, exist_ok=True)
    (state / f".vostrel-writing-objects-{owner}").touch()
    (state / f".vostrel-writing-cache-{owner}").touch()
    rev, page, cached = "rev_" + "a" * 64, "recordpage_" + "b" * 64, "recordstate_" + "c" * 64
    for place in (f".refs.json.{owner}.0.tmp", f".latest.review.json.{owner}.1.tmp",
                  f"objects/revisions/.{rev}.json.{owner}.0.tmp", f"objects/record-pages/.{page}.json.{owner}.0.tmp",
                  f"cache/record-states/.{cached}.bin.{owner}.0.tmp"):
        (state / place).write_bytes(b"{")
    snapshot = state / f".vostrel-snapshot-{owner}-0"
    snapshot.mkdir()
    (snapshot / "copy.jsonl").write_bytes(BASELINE)


@pytest.mark.parametrize("owner", ["ended_pid", "zombie_pid"])
def test_a_writing_command_sweeps_what_dead_writers_left(run_core, tmp_path, request, owner):
    data, state = tmp_path / "data.jsonl", tmp_path / "state"
    data.write_bytes(BASELINE)
    ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    plant_leftovers(state, request.getfixturevalue(owner))
    plant_leftovers(state, os.getpid())
    alive = [p for p in leftovers(state) if f".{os.getpid()}." in p or p.endswith(f"-{os.getpid()}-0")]
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "edit", "--task-id", "t-1"))
    # A living writer keeps its files.
    assert len(alive) == 6 and leftovers(state) == alive
    assert marks(state) == sorted(f".vostrel-writing-{k}-{os.getpid()}" for k in ("cache", "objects"))


@pytest.mark.parametrize("command", [["status"], ["log"]], ids=["status", "log"])
def test_a_reading_command_sweeps_what_dead_exclusive_owners_left(run_core, tmp_path, ended_pid, command):
    data, state = tmp_path / "data.jsonl", tmp_path / "state"
    data.write_bytes(BASELINE)
    ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    plant_leftovers(state, ended_pid)
    plant_leftovers(state, os.getpid())
    alive = [p for p in leftovers(state) if f".{os.getpid()}." in p or p.endswith(f"-{os.getpid()}-0")]
    ok_doc(run_core(*command, "--state", state))
    # Other readers write caches too, perhaps from another PID namespace: those wait for a writer.
    cached = f"cache/record-states/.recordstate_{'c' * 64}.bin.{ended_pid}.0.tmp"
    assert leftovers(state) == sorted(alive + [cached])
    assert f".vostrel-writing-objects-{ended_pid}" not in marks(state)
    assert f".vostrel-writing-cache-{ended_pid}" in marks(state)
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "edit", "--task-id", "t-1"))
    assert leftovers(state) == alive
    assert marks(state) == sorted(f".vostrel-writing-{k}-{os.getpid()}" for k in ("cache", "objects"))


def test_without_a_dead_owners_mark_no_object_directory_is_swept(run_core, tmp_path, ended_pid):
    data, state = tmp_path / "data.jsonl", tmp_path / "state"
    data.write_bytes(BASELINE)
    ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    unmarked = f"objects/revisions/.rev_{'a' * 64}.json.{ended_pid}.0.tmp"
    (state / unmarked).write_bytes(b"{")
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "edit", "--task-id", "t-1"))
    # Every writer marks the state directory first, so nothing else is listed.
    assert leftovers(state) == [unmarked]
    (state / f".vostrel-writing-objects-{ended_pid}").touch()
    ok_doc(run_core("status", "--state", state))
    assert leftovers(state) == [] and marks(state) == []


def begun(run_core, root, lines):
    """A new workspace of these lines with a change declared; its dataset and state."""
    root.mkdir()
    data, state = root / "data.jsonl", root / "state"
    data.write_bytes(b"".join(lines))
    ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "edit", "--task-id", "t-1"))
    return data, state


def staging(core_exe, state):
    return subprocess.Popen([str(core_exe), "changeset-stage", "--state", str(state), "--change", "@active"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_a_writer_killed_at_any_instant_leaves_what_the_next_command_sweeps(run_core, core_exe, tmp_path):
    lines = [b'{"id":%d,"t":"%s"}\n' % (i, b"x" * 200) for i in range(20000)]
    killed = 0
    for attempt in range(12):
        data, state = begun(run_core, tmp_path / f"w{attempt}", lines)
        data.write_bytes(b"".join(lines[:attempt * 1500] + [b'{"id":-1}\n'] + lines[attempt * 1500:]))
        proc = staging(core_exe, state)
        time.sleep(0.005 * attempt)
        proc.kill()
        proc.wait()
        killed += proc.returncode == -signal.SIGKILL
        # Whatever instant the kill took, each temporary in objects/ and cache/ has its owner's mark.
        for path in leftovers(state):
            if path.startswith(("objects/", "cache/")):
                owner = re.fullmatch(r".*\.(\d+)\.\d+\.tmp", path).group(1)
                place = "objects" if path.startswith("objects/") else "cache"
                assert f".vostrel-writing-{place}-{owner}" in marks(state), path
        ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))
        assert leftovers(state) == [] and marks(state) == []
    assert killed > 0


def test_a_stage_killed_while_a_page_is_written_has_marked_it(run_core, core_exe, tmp_path):
    # The kill lands the moment a record page's temporary shows; a stage that
    # wrote its pages before the kill was taken is tried again on a new workspace.
    lines = [b'{"id":%d,"t":"%s"}\n' % (i, b"y" * 300) for i in range(20000)]
    caught = False
    for attempt in range(30):
        data, state = begun(run_core, tmp_path / f"w{attempt}", lines)
        data.write_bytes(b"".join(line.replace(b"y", b"z", 1) for line in lines))
        pages = state / "objects/record-pages"
        proc = staging(core_exe, state)
        temporaries = []
        while not temporaries and proc.poll() is None:
            temporaries = [name for name in os.listdir(pages) if name.endswith(".tmp")]
        if temporaries:
            proc.kill()
        proc.wait()
        caught = bool(temporaries) and proc.returncode == -signal.SIGKILL
        if not caught:
            continue
        assert marks(state) == [f".vostrel-writing-objects-{proc.pid}"]
        # A reading command takes what the killed writer left; the stage then converges.
        ok_doc(run_core("log", "--state", state))
        assert leftovers(state) == [] and marks(state) == []
        ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))
        break
    assert caught


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGINT], ids=["SIGKILL", "SIGTERM", "SIGINT"])
def test_a_seal_killed_while_its_revision_is_written_leaves_nothing_after_the_rerun(run_core, core_exe, tmp_path,
                                                                                    sig):
    def staged(root):
        data, state = root / "data.jsonl", root / "state"
        root.mkdir()
        data.write_bytes(b"".join(b'{"id":%d,"t":"%s"}\n' % (i, b"x" * 100) for i in range(5000)))
        ok_doc(run_core("init", data, "--id-field", "id", "--state", state))
        ok_doc(run_core("changeset-begin", "--state", state, "--intent", "edit", "--task-id", "t-1"))
        data.write_bytes(data.read_bytes().replace(b'{"id":3,', b'{"id":3,"k":1,', 1))
        ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))
        check = ok_doc(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))
        return state, ["seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                       "--accept-report", check["artifact"]["report_content_id"], "--message", "m"]

    # The signal goes to the seal's group the moment its revision's temporary
    # shows; a seal that finished before the signal was taken is tried again
    # on a new workspace.
    stopped = False
    for attempt in range(30):
        state, seal = staged(tmp_path / f"w{attempt}")
        revisions = state / "objects/revisions"
        proc = subprocess.Popen([str(core_exe), *map(str, seal)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        caught = False
        while not caught and proc.poll() is None:
            caught = any(name.endswith(".tmp") for name in os.listdir(revisions))
        if caught:
            os.killpg(proc.pid, sig)
        proc.wait()
        stopped = caught and proc.returncode != 0
        if stopped:
            break
    assert stopped, "the seal was never stopped while its revision was written"
    sealed = ok_doc(run_core(*seal))["artifact"]
    assert head(state) == sealed["revision_id"]
    assert leftovers(state) == []
