#!/usr/bin/env python3
"""Generates keyed JSONL files and measures, side by side in one run, `inspect`
(jsonl_bench) against `b3sum --num-threads 1` and a json.loads-per-line
script, plus the record-state build and the record diff: MB/s and peak RSS.

Usage: bench/jsonl_bench.py [BUILD_DIR] [RECORDS] [RECORD_BYTES]
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jsonl_records  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 250000
size = int(sys.argv[3]) if len(sys.argv) > 3 else 1000

PY_SCRIPT = r"""
import json, sys
seen = set()
with open(sys.argv[1], 'rb') as f:
    for raw in f:
        line = raw.rstrip(b'\n').rstrip(b'\r').decode()
        if line.strip():
            rec = json.loads(line)
            seen.add(rec.get('id'))
"""


def write(path, seed, change=0):
    jsonl_records.write(path, seed, count, size, change)


def run(label, cmd, nbytes):
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode().strip()
    if status != 0:
        print(f"{label}: failed: {err}")
        return elapsed
    print(f"{label:<28} {elapsed:7.3f} s {nbytes / elapsed / 1e6:8.1f} MB/s  peak RSS {usage.ru_maxrss / 1024:7.1f} MiB")
    return elapsed


with tempfile.TemporaryDirectory() as tmp:
    a, b = os.path.join(tmp, "a.jsonl"), os.path.join(tmp, "b.jsonl")
    write(a, 1)
    write(b, 1, change=1000)
    n = os.path.getsize(a)
    print(f"{count} records, {n / 1e6:.1f} MB per file")
    bench = os.path.join(build, "jsonl_bench")
    for cmd in (["cat", a], ["cat", b]):  # warm the page cache
        subprocess.run(cmd, stdout=subprocess.DEVNULL)
    t_b3 = run("b3sum --num-threads 1", ["b3sum", "--num-threads", "1", a], n)
    t_in = run("inspect", [bench, "inspect", a], n)
    t_py = run("python json.loads per line", [sys.executable, "-c", PY_SCRIPT, a], n)
    run("record-state build", [bench, "state", a], n)
    run("record-diff (both files)", [bench, "diff", a, b], 2 * n)
    print(f"inspect / b3sum throughput: {t_b3 / t_in:.2f}; inspect / python: {t_py / t_in:.1f}x")
