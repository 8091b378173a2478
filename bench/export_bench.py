#!/usr/bin/env python3
"""Times `export` of a generated keyed JSONL workspace into 3 weighted splits,
without and with a subset view, and `export-info --verify` of the bundle,
against one `b3sum --num-threads 1` pass over the source (export) and over
the bundle's shard files (verify): wall time, the multiple of that pass and
peak RSS per command.

Usage: bench/export_bench.py [BUILD_DIR] [RECORDS] [RECORD_BYTES]
"""
import glob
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
SPLITS = ["--split", "train=8", "--split", "val=1", "--split", "test=1"]
RECIPE = {"namespace": "vostrel", "kind": "subset_view", "schema_version": 1,
          "where": [{"field": "label", "op": "in", "values": ["cat", "dog"]}]}


def b3sum(paths):
    start = time.perf_counter()
    subprocess.run(["b3sum", "--num-threads", "1", *paths], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def timed(label, cmd, base):
    out, errs = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=out, stderr=errs)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        errs.seek(0)
        sys.exit(f"{label} failed: {errs.read().decode()[:300]}")
    print(f"{label:<34} {elapsed:8.3f} s {elapsed / base:6.2f}x b3sum  peak RSS {usage.ru_maxrss / 1024:8.1f} MiB")


core = os.path.join(build, "vostrel-core")
with tempfile.TemporaryDirectory() as tmp:
    data = os.path.join(tmp, "data.jsonl")
    state = os.path.join(tmp, "state")
    jsonl_records.write(data, 1, count, size)
    print(f"{count} records, {os.path.getsize(data) / 1e6:.1f} MB")
    subprocess.run(["cat", data], stdout=subprocess.DEVNULL)  # warm the page cache
    source = b3sum([data])
    print(f"{'b3sum over the source':<34} {source:8.3f} s")
    subprocess.run([core, "init", data, "--id-field", "id", "--state", state], stdout=subprocess.DEVNULL, check=True)
    recipe = os.path.join(tmp, "recipe.json")
    with open(recipe, "w") as f:
        json.dump(RECIPE, f)

    timed("export", [core, "export", "--state", state, "--output", os.path.join(tmp, "whole"), *SPLITS], source)
    timed("export --view", [core, "export", "--state", state, "--output", os.path.join(tmp, "view"), *SPLITS,
                            "--view", recipe], source)
    manifest = os.path.join(tmp, "whole", "vostrel.bundle.json")
    shards = sorted(glob.glob(os.path.join(tmp, "whole", "*", "*.jsonl")))
    subprocess.run(["cat", *shards], stdout=subprocess.DEVNULL)
    bundle = b3sum(shards)
    print(f"{'b3sum over the shards':<34} {bundle:8.3f} s")
    timed("export-info --verify", [core, "export-info", manifest, "--verify"], bundle)
