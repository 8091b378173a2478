import json
import os
import resource
import struct
import subprocess
import time

import blake3
import pytest


def snapshot_id(entries):
    h = blake3.blake3(b"vostrel-snapshot-v1\0")
    for path, data in sorted(entries.items(), key=lambda kv: kv[0].encode()):
        p = path.encode()
        h.update(struct.pack(">I", len(p)) + p + struct.pack(">Q", len(data)) + blake3.blake3(data).digest())
    return "snap_" + h.hexdigest()


def make_tree(root, files):
    for path, data in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
    return json.loads(result.stdout)


def failure(result):
    assert result.returncode == 2
    assert result.stdout == b""
    return json.loads(result.stderr)["error"]


@pytest.fixture
def tree(tmp_path):
    files = {"a/one.txt": b"one", "b.bin": bytes(range(256)) * 4000, "é/ü.txt": b""}
    make_tree(tmp_path / "ds", files)
    return tmp_path, files


def test_snapshot_manifest_and_info(run_core, tree, monkeypatch):
    tmp, files = tree
    monkeypatch.chdir(tmp)
    out = ok(run_core("snapshot", "ds", "--output", "out/m.json", "--threads", "16"))
    expected_id = snapshot_id(files)
    assert out == {
        "agent_api_version": 1,
        "backend": "native",
        "kind": "snapshot_created",
        "manifest_schema_version": 1,
        "output": str((tmp / "out/m.json").resolve()),
        "snapshot_id": expected_id,
        "summary": {"total_bytes": sum(map(len, files.values())), "total_files": 3},
    }
    manifest = json.loads((tmp / "out/m.json").read_bytes())
    assert [e["path"] for e in manifest["entries"]] == ["a/one.txt", "b.bin", "é/ü.txt"]
    assert manifest["entries"][1]["content_hash"] == blake3.blake3(files["b.bin"]).hexdigest()
    assert not (tmp / "out/m.json").read_bytes().endswith(b"\n")

    info = ok(run_core("snapshot-info", tmp / "out/m.json"))
    assert list(info) == ["agent_api_version", "kind", "manifest_schema_version", "snapshot_id", "summary"]
    assert info["kind"] == "snapshot_info" and info["snapshot_id"] == expected_id


@pytest.mark.parametrize(
    "args,code,message",
    [
        (["--threads", "0"], "INVALID_ARGUMENT", "threads must be at least 1"),
        (["--output", "INSIDE"], "INVALID_ARGUMENT", "output must stay outside the dataset source"),
    ],
)
def test_snapshot_refusals(run_core, tree, args, code, message):
    tmp, _ = tree
    output = str(tmp / "ds/m.json") if "INSIDE" in args else str(tmp / "m.json")
    args = [a for a in args if a not in ("--output", "INSIDE")]
    err = failure(run_core("snapshot", tmp / "ds", "--output", output, *args))
    assert err["code"] == code and err["message"] == message


def test_snapshot_link_escape_and_stale_codes(run_core, tree):
    tmp, _ = tree
    (tmp / "secret").write_bytes(b"s")
    (tmp / "ds/esc").symlink_to(tmp / "secret")
    err = failure(run_core("snapshot", tmp / "ds", "--output", tmp / "m.json"))
    assert err["code"] == "INVALID_ARGUMENT"
    assert err["message"] == "snapshot entry escapes dataset root"
    assert not (tmp / "m.json").exists()


def reading(pid, path):
    """Whether the process holds path open."""
    fds = f"/proc/{pid}/fd"
    try:
        names = os.listdir(fds)
    except FileNotFoundError:
        return False
    for name in names:
        try:
            if os.readlink(f"{fds}/{name}") == str(path):
                return True
        except FileNotFoundError:
            continue
    return False


@pytest.mark.parametrize("command", ["snapshot", "inventory"])
def test_a_file_swapped_for_a_link_out_of_the_root_while_reading_is_the_escape(core_exe, tmp_path, command):
    # The swap lands while the command reads a large sparse file, after its
    # walk and before it opens the swapped file, which sorts after it.
    ds = tmp_path / "ds"
    (ds / "train/cat").mkdir(parents=True)
    large = ds / "train/cat/a.png"
    with open(large, "wb") as f:
        f.truncate(1 << 30)
    swapped = ds / "train/cat/zz.png"
    swapped.write_bytes(b"small")
    (tmp_path / "secret.png").write_bytes(b"secret")
    os.symlink("../../../secret.png", tmp_path / "link")

    core = subprocess.Popen([str(core_exe), command, str(ds), "--output", str(tmp_path / "out.json"), "--threads", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not reading(core.pid, large):
        assert core.poll() is None, "the command ended before it read the large file"
        assert time.monotonic() < deadline
        time.sleep(0.0005)
    os.replace(tmp_path / "link", swapped)
    out, err = core.communicate(timeout=120)
    assert core.returncode == 2 and out == b""
    error = json.loads(err)["error"]
    assert (error["code"], error["message"]) == ("INVALID_ARGUMENT", "snapshot entry escapes dataset root")
    assert not (tmp_path / "out.json").exists()


def test_snapshot_diff_pages(run_core, tree):
    tmp, files = tree
    ok(run_core("snapshot", tmp / "ds", "--output", tmp / "before.json"))
    (tmp / "ds/a/one.txt").rename(tmp / "ds/moved.txt")
    (tmp / "ds/b.bin").write_bytes(b"changed")
    (tmp / "ds/new.txt").write_bytes(b"new")
    ok(run_core("snapshot", tmp / "ds", "--output", tmp / "after.json"))

    raw = run_core("snapshot-diff", tmp / "before.json", tmp / "after.json", "--limit", "2")
    page = ok(raw)
    assert raw.stdout.startswith(b'{"agent_api_version":1,"kind":"manifest_diff",')
    assert list(page) == ["agent_api_version", "kind", "before_snapshot_id", "after_snapshot_id", "summary",
                          "page", "changes", "budget_truncated"]
    assert page["summary"] == {"unchanged": 1, "modified": 1, "renamed": 1, "removed": 0, "added": 1}
    assert page["page"] == {"offset": 0, "limit": 2, "returned": 2, "total": 3, "has_more": True}
    assert [c["kind"] for c in page["changes"]] == ["modified", "renamed"]
    renamed = page["changes"][1]
    assert (renamed["before_path"], renamed["after_path"]) == ("a/one.txt", "moved.txt")
    payload = json.dumps({k: renamed[k] for k in sorted(renamed) if k != "id"}, separators=(",", ":"))
    assert renamed["id"] == "chg_" + blake3.blake3(b"vostrel-manifest-change-v1\0" + payload.encode()).hexdigest()

    rest = ok(run_core("snapshot-diff", tmp / "before.json", tmp / "after.json", "--offset", "2"))
    assert [c["kind"] for c in rest["changes"]] == ["added"]
    assert rest["changes"][0]["before_path"] is None
    beyond = ok(run_core("snapshot-diff", tmp / "before.json", tmp / "after.json", "--offset", "9", "--limit", "200"))
    assert beyond["changes"] == [] and beyond["page"]["has_more"] is False


@pytest.mark.parametrize("args", [["--offset", "-1"], ["--limit", "0"], ["--limit", "-1"], ["--limit", "201"]])
def test_snapshot_diff_range_checked_before_reading(run_core, tmp_path, args):
    err = failure(run_core("snapshot-diff", tmp_path / "missing1", tmp_path / "missing2", *args))
    assert err["code"] == "INVALID_ARGUMENT"
    assert err["message"] == "offset must be non-negative and limit must be between 1 and 200"


def test_manifest_read_errors(run_core, tree):
    tmp, _ = tree
    ok(run_core("snapshot", tmp / "ds", "--output", tmp / "m.json"))
    doc = json.loads((tmp / "m.json").read_bytes())
    doc["summary"]["total_files"] += 1
    (tmp / "bad.json").write_text(json.dumps(doc))
    err = failure(run_core("snapshot-info", tmp / "bad.json"))
    assert err["code"] == "INVALID_MANIFEST" and err["message"] == "manifest summary does not match entries"
    err = failure(run_core("snapshot-diff", tmp / "missing.json", tmp / "m.json"))
    assert err["code"] == "REPORT_IO_ERROR"
    assert err["message"].startswith("cannot open manifest: No such file or directory")


@pytest.mark.parametrize("command", ["snapshot", "inventory"])
def test_output_through_a_missing_directory_and_dot_dot_is_refused(run_core, tree, command):
    tmp, _ = tree
    (tmp / "other").mkdir()
    before = sorted(p.relative_to(tmp) for p in tmp.rglob("*"))
    err = failure(run_core(command, tmp / "ds", "--output", "other/x/../../ds/new/out.json", cwd=tmp))
    assert err["code"] == "INVALID_ARGUMENT"
    assert err["message"] == "output must stay outside the dataset source"
    assert sorted(p.relative_to(tmp) for p in tmp.rglob("*")) == before


def test_deep_directory_chains_are_walked(core_exe, tmp_path):
    # With few descriptors and a small stack, a walk that holds a descriptor
    # or a stack frame per level fails long before the chain ends.
    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, 256 * 1024))

    root = tmp_path / "ds"
    root.mkdir()
    (root / "top.txt").write_bytes(b"t")
    depth = 1500
    fd = os.open(root, os.O_RDONLY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        deeper = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    try:
        for command, count in (("snapshot", "total_files"), ("inventory", "enumerated_files")):
            result = subprocess.run([str(core_exe), command, str(root), "--output", str(tmp_path / "out.json")],
                                    capture_output=True, preexec_fn=limited)
            assert ok(result)["summary"][count] == 1
    finally:
        # Taken down from the bottom: the chain is longer than any path.
        for _ in range(depth):
            parent = os.open("..", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = parent
            os.rmdir("d", dir_fd=fd)
        os.close(fd)
