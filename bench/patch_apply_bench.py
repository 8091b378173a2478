#!/usr/bin/env python3
"""Times `patch-apply` on generated keyed JSONL datasets of the given sizes
against a plain Python script that rewrites the one line, and counts the
full passes the command makes over the dataset (bytes it read / dataset size,
from /proc/<pid>/io of the finished child). Each figure is the median of
RUNS runs (default 5): the apply is undone between runs, and the rewrite runs
on a fresh copy each time; the ratio is taken from the two medians.

Usage: bench/patch_apply_bench.py [BUILD_DIR] [SIZE_MB ...]   (default 10 100 1000)
Records are 4 KiB or larger, so that every size stays within the 250,000-record cap.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build")
sizes = [int(s) for s in sys.argv[2:]] or [10, 100, 1000]
EXE = str(build / "vostrel-core")
RECORD_BYTES = 4096
RUNS = int(os.environ.get("RUNS", "5"))
POLICY = {"namespace": "vostrel", "schema_version": 1, "adapter": "jsonl", "mode": "changed_only",
          "fields": {"n": {"types": ["number"], "maximum": 5}}}

PYTHON_REWRITE = r"""
import os, sys
path, line_no, new = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode() + b"\n"
tmp = path + ".tmp"
with open(path, "rb") as src, open(tmp, "wb") as dst:
    for number, line in enumerate(src, 1):
        dst.write(new if number == line_no else line)
    dst.flush()
    os.fsync(dst.fileno())
os.replace(tmp, path)
"""


def run(*args, env=None):
    out = subprocess.run([EXE, *map(str, args)], capture_output=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"{args[0]} failed: {out.stderr.decode()[:300]}")
    return json.loads(out.stdout)


def measured(cmd):
    """Wall time and bytes read of one child, read from its /proc entry before it is reaped."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    elapsed = time.perf_counter() - start
    rchar = 0
    with open(f"/proc/{proc.pid}/io") as io:
        for row in io:
            if row.startswith("rchar:"):
                rchar = int(row.split()[1])
    proc.wait()
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[1]} failed: {proc.stderr.read().decode()[:300]}")
    return elapsed, rchar


def record_bytes(size_mb):
    return max(RECORD_BYTES, size_mb * 1024 * 1024 // 240000 + 1)


def dataset(path, size_mb, bad):
    records = max(3, size_mb * 1024 * 1024 // record_bytes(size_mb))
    pad = "x" * (record_bytes(size_mb) - 40)
    with open(path, "w") as f:
        for i in range(records):
            f.write(json.dumps({"id": i, "n": 9 if i == bad else 1, "text": pad}, separators=(",", ":")) + "\n")
    return records


def bench(size_mb, root):
    data, state = root / "data.jsonl", root / "state"
    dataset(data, size_mb, bad=-1)
    (root / "policy.json").write_text(json.dumps(POLICY))
    run("init", data, "--id-field", "id", "--policy", root / "policy.json", "--state", state)
    run("changeset-begin", "--state", state, "--intent", "bench", "--task-id", "b")
    records = dataset(data, size_mb, bad=1)
    size = data.stat().st_size
    run("changeset-stage", "--state", state, "--change", "@active")
    check = run("check", "--state", state, "--change", "@active", "--changeset", "@latest")["artifact"]
    pair = ["--state", state, "--change", check["change_id"], "--changeset", check["changeset_id"]]
    report = state / "latest.review.json"
    finding = next(f["id"] for f in run("findings", report)["findings"] if f["code"] == "JSONL_POLICY_RANGE")
    run("patch-draft", report, finding, *pair, "--after-json", "4", "--output", root / "req.json")
    patch_id = run("patch-preview", root / "req.json", report, *pair)["artifact"]["patch_id"]

    apply_cmd = [EXE, "patch-apply", str(root / "req.json"), str(report), *map(str, pair), "--accept-patch", patch_id]
    applies, reads = [], []
    for _ in range(RUNS):
        seconds, rchar = measured(apply_cmd)
        applies.append(seconds)
        reads.append(rchar)
        # Undone and forgotten, so the next run applies afresh.
        transactions = state / "private" / "patch-transactions"
        (transaction,) = transactions.iterdir()
        run("patch-undo", transaction.name, "--state", state)
        shutil.rmtree(transaction)
        for receipts in ("patch-applies", "patch-undos"):
            shutil.rmtree(state / "objects" / receipts, ignore_errors=True)
    copy = root / "copy.jsonl"
    line = json.dumps({"id": 1, "n": 4, "text": "x" * (record_bytes(size_mb) - 40)}, separators=(",", ":"))
    rewrites = []
    for _ in range(RUNS):
        subprocess.run(["cp", data, copy], check=True)
        rewrites.append(measured([sys.executable, "-c", PYTHON_REWRITE, str(copy), "2", line])[0])
    apply_s, python_s = statistics.median(applies), statistics.median(rewrites)
    print(f"{size_mb:>5} MB ({records} records): patch-apply {apply_s:7.2f} s, "
          f"{statistics.median(reads) / size:5.2f} passes read; python rewrite {python_s:6.2f} s; "
          f"ratio {apply_s / python_s:5.2f}x (medians of {RUNS})")


def main():
    for size_mb in sizes:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as tmp:
            bench(size_mb, Path(tmp))


if __name__ == "__main__":
    main()
