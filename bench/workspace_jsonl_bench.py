#!/usr/bin/env python3
"""Times the keyed JSONL workspace commands on a generated dataset against one
`b3sum --num-threads 1` pass over the same file: wall time, the multiple of
that pass, and peak RSS per command. Then grows the history to 10,000
revisions and times `status` and `log` on it (the identity walk per command).

Usage: bench/workspace_jsonl_bench.py [BUILD_DIR] [RECORDS] [RECORD_BYTES] [REVISIONS]
"""
import json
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
revisions = int(sys.argv[4]) if len(sys.argv) > 4 else 10000


def write(path, seed, change=0):
    jsonl_records.write(path, seed, count, size, change)


def timed(label, cmd, base):
    # os.wait4 gives the child's own peak RSS; files, not pipes, take the
    # output so that a long page cannot stall the child.
    out, errs = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=out, stderr=errs)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    out.seek(0)
    errs.seek(0)
    if status != 0:
        message = errs.read().decode().strip()[:160]
        print(f"{label:<34} not available: {message}")
        return None
    ratio = f"{elapsed / base:6.2f}x b3sum" if base else ""
    print(f"{label:<34} {elapsed:8.3f} s {ratio}  peak RSS {usage.ru_maxrss / 1024:8.1f} MiB")
    return out.read()


core = os.path.join(build, "vostrel-core")
with tempfile.TemporaryDirectory() as tmp:
    data = os.path.join(tmp, "data.jsonl")
    state = os.path.join(tmp, "state")
    write(data, 1)
    n = os.path.getsize(data)
    print(f"{count} records, {n / 1e6:.1f} MB")
    subprocess.run(["cat", data], stdout=subprocess.DEVNULL)  # warm the page cache
    start = time.perf_counter()
    subprocess.run(["b3sum", "--num-threads", "1", data], stdout=subprocess.DEVNULL, check=True)
    b3 = time.perf_counter() - start
    print(f"{'b3sum --num-threads 1':<34} {b3:8.3f} s")

    timed("init", [core, "init", data, "--id-field", "id", "--state", state], b3)
    timed("status (clean)", [core, "status", "--state", state], b3)
    rev = json.load(open(os.path.join(state, "refs.json")))["head"]
    timed("materialize", [core, "materialize", rev, "--output", os.path.join(tmp, "out.jsonl"), "--state", state], b3)

    # The staged life cycle, where this build has it.
    began = timed("changeset-begin", [core, "changeset-begin", "--state", state, "--intent", "bench",
                                      "--task-id", "bench"], b3)
    if began:
        write(data, 1, change=1000)
        staged = timed("changeset-stage", [core, "changeset-stage", "--state", state, "--change", "@active"], b3)
        if staged:
            checked = timed("check", [core, "check", "--state", state, "--change", "@active",
                                      "--changeset", "@latest"], b3)
            if checked:
                art = json.loads(checked)["artifact"]
                accept = ["--accept-report", art["report_content_id"]] if art["findings"] else []
                timed("seal", [core, "seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                               "--message", "bench", *accept], b3)
        write(data, 1)

    fresh = os.path.join(tmp, "history")
    small = os.path.join(tmp, "small.jsonl")
    with open(small, "w") as f:
        f.write('{"id":1}\n')
    subprocess.run([core, "init", small, "--id-field", "id", "--state", fresh], stdout=subprocess.DEVNULL, check=True)
    subprocess.run([os.path.join(build, "workspace_history_bench"), fresh, str(revisions)],
                   stdout=subprocess.DEVNULL, check=True)
    print(f"history of {revisions + 1} revisions (one-record dataset):")
    timed("  status", [core, "status", "--state", fresh], 0)
    timed("  log --limit 50", [core, "log", "--state", fresh], 0)
    timed("  log --offset 9900 --limit 100", [core, "log", "--state", fresh, "--offset", "9900", "--limit", "100"], 0)
