"""FIFOs, device nodes and oversized files given as inputs or outputs."""
import json
import os
import socket
import stat
import subprocess

import pytest

TIMEOUT = 20


def special(kind, path):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(str(path))
    else:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    return path


def run(core_exe, *args, cwd=None):
    # A hang is the fault under test: the timeout turns it into a failure.
    out = subprocess.run([str(core_exe), *map(str, args)], capture_output=True, timeout=TIMEOUT, cwd=cwd)
    assert out.returncode == 2, (out.stdout, out.stderr)
    assert out.stdout == b""
    return json.loads(out.stderr)["error"]


def mode_of(path):
    return os.lstat(path).st_mode


@pytest.fixture
def dataset(tmp_path):
    for name in ("before", "after"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "notes.txt").write_bytes(name.encode())
    return tmp_path


REPORT_IO = ("REPORT_IO_ERROR", "cannot read report")

INPUTS = [
    (["findings", "IN"], REPORT_IO),
    (["finding", "IN", "x"], REPORT_IO),
    (["explain", "IN"], REPORT_IO),
    (["snapshot-info", "IN"], ("REPORT_IO_ERROR", "not a regular file: Invalid argument (os error 22)")),
    (["snapshot-diff", "IN", "IN"], ("REPORT_IO_ERROR", "not a regular file: Invalid argument (os error 22)")),
    (["review", "inventory:IN", "after", "--output", "r.json"],
     ("REVIEW_IO_ERROR", "cannot read inventory: not a regular file: Invalid argument (os error 22)")),
]


@pytest.mark.parametrize("kind", ["fifo", "chardev"])
@pytest.mark.parametrize("args,expected", INPUTS, ids=[a[0] for a, _ in INPUTS])
def test_special_input_fails_at_once(core_exe, dataset, kind, args, expected):
    node = special(kind, dataset / "in.json")
    err = run(core_exe, *[str(node) if a == "IN" else a.replace(":IN", f":{node}") for a in args], cwd=dataset)
    assert (err["code"], err["message"]) == expected


@pytest.mark.parametrize("args,limit,expected", [
    (["findings", "IN"], 268435456, ("INVALID_REPORT", "report does not match schema version 1")),
    (["snapshot-info", "IN"], 134217728, ("INVALID_MANIFEST", "manifest is too large (max 134217728 bytes)")),
])
def test_oversized_input_is_refused_by_its_size(core_exe, tmp_path, args, limit, expected):
    big = tmp_path / "big.json"
    with open(big, "wb") as f:
        f.truncate(limit + 1)  # sparse: refused before any byte is read
    err = run(core_exe, *[big if a == "IN" else a for a in args])
    assert (err["code"], err["message"]) == expected


OUTPUTS = [
    ["snapshot", "before", "--output", "OUT"],
    ["inventory", "before", "--output", "OUT"],
    ["review", "before", "after", "--output", "OUT"],
]


@pytest.mark.parametrize("args,expected", [
    (OUTPUTS[0], ("REPORT_IO_ERROR", "cannot publish manifest atomically: Is a directory (os error 21)")),
    (OUTPUTS[1], ("INVENTORY_IO_ERROR", "cannot publish manifest atomically: Is a directory (os error 21)")),
    (["agent-skill", "--output", "OUT"],
     ("AGENT_SKILL_IO_ERROR", "cannot publish agent skill atomically: Is a directory (os error 21)")),
], ids=["snapshot", "inventory", "agent-skill"])
def test_directory_output_fails_where_publication_fails(core_exe, dataset, args, expected):
    node = dataset / "out.json"
    node.mkdir()
    (node / "kept").write_bytes(b"k")
    err = run(core_exe, *[node if a == "OUT" else a for a in args], cwd=dataset)
    assert (err["code"], err["message"]) == expected
    assert sorted(os.listdir(dataset)) == ["after", "before", "out.json"]
    assert os.listdir(node) == ["kept"]


@pytest.mark.parametrize("kind", ["fifo", "chardev", "socket"])
@pytest.mark.parametrize("args", OUTPUTS, ids=[a[0] for a in OUTPUTS])
def test_special_output_is_left_alone(core_exe, dataset, kind, args):
    node = special(kind, dataset / "out.json")
    before = mode_of(node)
    err = run(core_exe, *[node if a == "OUT" else a for a in args], cwd=dataset)
    assert (err["code"], err["message"]) == ("INVALID_ARGUMENT", f"output exists and is not a regular file: {node}")
    assert mode_of(node) == before
    assert sorted(os.listdir(dataset)) == ["after", "before", "out.json"]
