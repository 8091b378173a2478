"""Every command that starts from HEAD proves the whole history first, and the
hints that save it the work never change what it finds: with an object of the
walk damaged by an ordinary write, each command is refused with the very error
document it gives once the hints are deleted, and a refused seal writes
nothing."""
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

from test_workspace import ok_doc


def dataset(*ns):
    return b"".join(b'{"id":%d,"n":%d}\n' % (i + 1, n) for i, n in enumerate(ns))


# HEAD holds [4, 2, 5]; the edits after it change record 2, to 4 or to 9, over the policy's maximum.
BASELINE, FIRST, HEAD, EDITED, OUT_OF_RANGE = dataset(1, 2, 3), dataset(4, 2, 3), dataset(4, 2, 5), \
    dataset(4, 4, 5), dataset(4, 9, 5)
POLICY = {"namespace": "vostrel", "schema_version": 1, "adapter": "jsonl", "mode": "full",
          "fields": {"n": {"types": ["number"], "maximum": 5, "required": True}}}
HINTS = ("history-proof.bin", "status-index.json", "cache")
RECIPE = {"namespace": "vostrel", "kind": "subset_view", "schema_version": 1,
          "where": [{"field": "n", "op": "gte", "value": 2}]}


def settle():
    """Past the timestamp tick of the last writes, so that no file is racily clean."""
    time.sleep(0.05)


class Core:
    def __init__(self, exe):
        self.exe = exe

    def __call__(self, *args):
        return subprocess.run([str(self.exe), *map(str, args)], capture_output=True)


def workspace_copy(source, target):
    """The workspace at source (dataset and state) copied to target, its descriptor naming the copy's dataset."""
    shutil.copytree(source, target, symlinks=True)
    descriptor = target / "state/workspace.json"
    config = json.loads(descriptor.read_text())
    config["dataset_path"] = str((target / "data.jsonl").resolve())
    descriptor.write_text(json.dumps(config, indent=2))
    return target


def begin_edit_stage(run, root, text, check=True):
    state = root / "state"
    ok_doc(run("changeset-begin", "--state", state, "--intent", "edit", "--task-id", f"t-{len(text)}"))
    (root / "data.jsonl").write_bytes(text)
    ok_doc(run("changeset-stage", "--state", state, "--change", "@active"))
    if check:
        return run("check", "--state", state, "--change", "@active", "--changeset", "@latest")


def sealed_change(run, root, text):
    check = ok_doc(begin_edit_stage(run, root, text))["artifact"]
    return ok_doc(run("seal", "--state", root / "state", "--change", "@active", "--changeset", "@latest",
                      "--accept-report", check["report_content_id"], "--message", "edit"))["artifact"]


# Each command: what it needs done before the damage, and its arguments.
def no_prep(run, root, facts):
    return {}


def prep_begun(run, root, facts):
    state = root / "state"
    ok_doc(run("changeset-begin", "--state", state, "--intent", "next", "--task-id", "t-next"))
    (root / "data.jsonl").write_bytes(EDITED)
    return {}


def prep_staged(run, root, facts):
    begin_edit_stage(run, root, EDITED, check=False)
    return {}


def prep_checked(run, root, facts):
    return {"report": ok_doc(begin_edit_stage(run, root, EDITED))["artifact"]
            ["report_content_id"]}


def prep_patch(run, root, facts):
    # A range finding to patch: n 9 is over the policy's maximum.
    state = root / "state"
    check = begin_edit_stage(run, root, OUT_OF_RANGE)
    assert check.returncode == 0, check.stderr
    art = json.loads(check.stdout)["artifact"]
    pair = ["--state", state, "--change", art["change_id"], "--changeset", art["changeset_id"]]
    findings = ok_doc(run("findings", state / "latest.review.json"))["findings"]
    finding = next(f["id"] for f in findings if f["code"] == "JSONL_POLICY_RANGE")
    ok_doc(run("patch-draft", state / "latest.review.json", finding, *pair, "--after-json", "4",
               "--output", root / "req.json"))
    patch = ok_doc(run("patch-preview", root / "req.json", state / "latest.review.json", *pair))["artifact"]
    return {"change": art["change_id"], "changeset": art["changeset_id"], "patch": patch["patch_id"]}


def prep_applied(run, root, facts):
    prepared = prep_patch(run, root, facts)
    applied = ok_doc(run(*COMMANDS["patch-apply"][1](root, {**facts, **prepared})))["artifact"]
    return {"undo": applied["undo_id"]}


def prep_recipe(run, root, facts):
    (root / "recipe.json").write_text(json.dumps(RECIPE))
    return {}


def pair(root, facts):
    return ["--state", root / "state", "--change", "@active", "--changeset", "@latest"]


COMMANDS = {
    "status": (no_prep, lambda root, f: ["status", "--state", root / "state"]),
    "changeset-begin": (no_prep, lambda root, f: ["changeset-begin", "--state", root / "state", "--intent", "i",
                                                  "--task-id", "t-9"]),
    "changeset-stage": (prep_begun, lambda root, f: ["changeset-stage", "--state", root / "state",
                                                     "--change", "@active"]),
    "check": (prep_staged, lambda root, f: ["check", *pair(root, f)]),
    "seal": (prep_checked, lambda root, f: ["seal", *pair(root, f), "--accept-report", f["report"],
                                            "--message", "m"]),
    "export": (no_prep, lambda root, f: ["export", "--state", root / "state", "--output", root / "bundle",
                                         "--split", "train=9", "--split", "val=1"]),
    "materialize": (no_prep, lambda root, f: ["materialize", f["head"], "--state", root / "state",
                                              "--output", root / "out.jsonl"]),
    "view-check": (prep_recipe, lambda root, f: ["view-check", "--state", root / "state",
                                                 "--recipe", root / "recipe.json"]),
    "patch-apply": (prep_patch, lambda root, f: [
        "patch-apply", root / "req.json", root / "state/latest.review.json", "--state", root / "state",
        "--change", f["change"], "--changeset", f["changeset"], "--accept-patch", f["patch"]]),
    "patch-undo": (prep_applied, lambda root, f: ["patch-undo", f["undo"], "--state", root / "state"]),
    "log": (no_prep, lambda root, f: ["log", "--state", root / "state"]),
}


def flip(path, other, scratch):
    """One byte flipped in place, the size and both times put back."""
    st = path.stat()
    with open(path, "r+b") as f:
        f.seek(st.st_size // 2)
        byte = f.read(1)
        f.seek(st.st_size // 2)
        f.write(bytes([byte[0] ^ 1]))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def truncate(path, other, scratch):
    os.truncate(path, path.stat().st_size // 2)


def delete(path, other, scratch):
    path.unlink()


def copy(path, other, scratch):
    """Overwritten in place with another object's bytes."""
    shutil.copyfile(other, path)


def link(path, other, scratch):
    """A symbolic link to a byte-identical copy outside the state directory."""
    target = scratch / ("copy-" + path.name)
    shutil.copyfile(path, target)
    path.unlink()
    path.symlink_to(target)


DAMAGES = {"flipped": flip, "truncated": truncate, "deleted": delete, "copied over": copy, "linked": link}
# Each target: the file below objects/ and another object of its kind.
TARGETS = ["root revision", "parent revision", "HEAD's accepted review", "HEAD's record state",
           "a page of HEAD's state", "root's record state", "a page of root's state"]


@pytest.fixture(scope="module")
def history(core_exe, tmp_path_factory):
    """A policy-pinned keyed JSONL workspace with three revisions, HEAD's and its parent's with accepted
    reviews, and per command a copy made ready for it."""
    run = Core(core_exe)
    base = tmp_path_factory.mktemp("history")
    (base / "data.jsonl").write_bytes(BASELINE)
    (base / "policy.json").write_text(json.dumps(POLICY))
    ok_doc(run("init", base / "data.jsonl", "--id-field", "id", "--policy", base / "policy.json",
               "--state", base / "state"))
    sealed_change(run, base, FIRST)
    sealed_change(run, base, HEAD)
    head, parent, root = ok_doc(run("log", "--state", base / "state"))["artifact"]["revisions"]
    objects = base / "state/objects"

    def page(revision):
        state = json.loads((objects / "record-states" / f"{revision['state_id']}.json").read_text())
        return f"record-pages/{state['page_ids'][0]}.json"

    files = {
        "root revision": (f"revisions/{root['revision_id']}.json", f"revisions/{head['revision_id']}.json"),
        "parent revision": (f"revisions/{parent['revision_id']}.json", f"revisions/{root['revision_id']}.json"),
        "HEAD's accepted review": (f"reviews/{head['accepted_report_id']}.json",
                                   f"reviews/{parent['accepted_report_id']}.json"),
        "HEAD's record state": (f"record-states/{head['state_id']}.json", f"record-states/{root['state_id']}.json"),
        "a page of HEAD's state": (page(head), page(root)),
        "root's record state": (f"record-states/{root['state_id']}.json", f"record-states/{head['state_id']}.json"),
        "a page of root's state": (page(root), page(head)),
    }
    facts = {"head": head["revision_id"]}
    ready = {}
    for name, (prep, _) in COMMANDS.items():
        copy_root = workspace_copy(base, tmp_path_factory.mktemp("ready") / "ws")
        ready[name] = (copy_root, {**facts, **prep(run, copy_root, facts)})
    return run, files, ready


def objects_snapshot(state):
    objects = state / "objects"
    return (sorted((str(p.relative_to(objects)), p.read_bytes()) for p in objects.rglob("*") if p.is_file()),
            (state / "refs.json").read_bytes())


@pytest.mark.parametrize("damage", [None, *DAMAGES])
@pytest.mark.parametrize("target", TARGETS)
@pytest.mark.parametrize("command", list(COMMANDS))
def test_a_damaged_history_is_refused_as_without_hints(history, tmp_path, command, target, damage):
    if damage is None and target != TARGETS[0]:
        pytest.skip("one undamaged run per command")
    run, files, ready = history
    template, facts = ready[command]
    root = workspace_copy(template, tmp_path / "ws")
    state = root / "state"
    args = COMMANDS[command][1](root, facts)
    # The hints made as every command makes them, on files past their tick.
    settle()
    ok_doc(run("log", "--state", state, "--limit", "1"))
    if COMMANDS[command][0] in (no_prep, prep_recipe):
        ok_doc(run("status", "--state", state))
        assert (state / "status-index.json").is_file()
    assert (state / "history-proof.bin").is_file()

    if damage is None:
        ok_doc(run(*args))
        return
    path, other = (state / "objects" / f for f in files[target])
    DAMAGES[damage](path, other, tmp_path)
    before = objects_snapshot(state)
    hinted = run(*args)
    assert hinted.returncode != 0 and hinted.stdout == b"", hinted.stdout
    if command == "seal":
        assert objects_snapshot(state) == before
    for hint in HINTS:
        shutil.rmtree(state / hint) if (state / hint).is_dir() else (state / hint).unlink(missing_ok=True)
    walked = run(*args)
    assert (hinted.returncode, json.loads(hinted.stderr)) == (walked.returncode, json.loads(walked.stderr))


@pytest.fixture(scope="module")
def image_history(core_exe, tmp_path_factory):
    """An ImageFolder workspace with two revisions, and its root revision's files."""
    from test_workspace import noise
    run = Core(core_exe)
    base = tmp_path_factory.mktemp("images")
    for offset, label in ((1000, "cat"), (2000, "dog")):
        (base / "images/train" / label).mkdir(parents=True)
        for i in range(3):
            noise(base / "images/train" / label / f"{i}.png", offset + i)
    state = base / "state"
    ok_doc(run("init", base / "images", "--state", state))
    noise(base / "images/train/cat/new.png", 4242)
    check = ok_doc(run("check", "--state", state))["artifact"]
    ok_doc(run("seal", "--state", state, "--accept-report", check["report_content_id"], "--message", "m"))
    head, root = ok_doc(run("log", "--state", state))["artifact"]["revisions"]
    return run, base, {"root revision": (f"revisions/{root['revision_id']}.json",
                                         f"revisions/{head['revision_id']}.json"),
                       "root's inventory": (f"inventories/{root['inventory_id']}.json",
                                            f"inventories/{head['inventory_id']}.json")}


@pytest.mark.parametrize("damage", list(DAMAGES))
@pytest.mark.parametrize("target", ["root revision", "root's inventory"])
@pytest.mark.parametrize("command", ["status", "check", "log"])
def test_a_damaged_imagefolder_history_is_refused_as_without_hints(image_history, tmp_path, command, target, damage):
    run, base, files = image_history
    shutil.copytree(base, tmp_path / "ws", symlinks=True)
    state = tmp_path / "ws/state"
    descriptor = state / "workspace.json"
    descriptor.write_text(json.dumps({**json.loads(descriptor.read_text()),
                                      "dataset_root": str((tmp_path / "ws/images").resolve())}, indent=2))
    settle()
    ok_doc(run("status", "--state", state))
    path, other = (state / "objects" / f for f in files[target])
    DAMAGES[damage](path, other, tmp_path)
    hinted = run(command, "--state", state)
    assert hinted.returncode != 0 and hinted.stdout == b"", hinted.stdout
    (state / "history-proof.bin").unlink()
    walked = run(command, "--state", state)
    assert (hinted.returncode, json.loads(hinted.stderr)) == (walked.returncode, json.loads(walked.stderr))


# Makes the first record page that appears in the directory no JSON, at once, its size and times kept.
FLIPPER = r"""
import os, sys, time
pages = sys.argv[1]
known = set(os.listdir(pages))
print("ready", flush=True)
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    new = [n for n in os.listdir(pages) if n not in known and not n.startswith(".")]
    if new:
        path = os.path.join(pages, new[0])
        st = os.stat(path)
        with open(path, "r+b") as f:
            data = f.read()
            at = data.index(b'"line": ') + len(b'"line": ')
            f.seek(at)
            f.write(b"x")
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        print(new[0], flush=True)
        break
"""


def test_a_record_page_damaged_as_it_is_published_is_refused_as_without_hints(core_exe, tmp_path):
    run = Core(core_exe)
    root = tmp_path / "ws"
    root.mkdir()
    (root / "data.jsonl").write_bytes(dataset(*range(3000)))
    state = root / "state"
    ok_doc(run("init", root / "data.jsonl", "--id-field", "id", "--state", state))
    change = ok_doc(run("changeset-begin", "--state", state, "--intent", "edit", "--task-id", "t"))["artifact"]
    (root / "data.jsonl").write_bytes(dataset(*range(1, 3001)))
    flipper = subprocess.Popen([sys.executable, "-c", FLIPPER, state / "objects/record-pages"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert flipper.stdout.readline() == "ready\n"
        staged = ok_doc(run("changeset-stage", "--state", state, "--change", change["change_id"]))["artifact"]
        assert flipper.stdout.readline().startswith("recordpage_")
    finally:
        flipper.kill()
        flipper.wait()
    selectors = ["--change", change["change_id"], "--changeset", staged["changeset_id"]]
    hinted = run("check", "--state", state, *selectors)
    assert hinted.returncode != 0, hinted.stdout
    message = json.loads(hinted.stderr)["error"]["message"]
    assert message.startswith("invalid JSONL record page: "), message
    for hint in HINTS:
        shutil.rmtree(state / hint) if (state / hint).is_dir() else (state / hint).unlink(missing_ok=True)
    walked = run("check", "--state", state, *selectors)
    assert (hinted.returncode, json.loads(hinted.stderr)) == (walked.returncode, json.loads(walked.stderr))
