#!/usr/bin/env python3
"""`run` plan and resume as whole processes over one CSV source, beside
`b3sum --num-threads 1` over the same file in the same run (the plan
fingerprints the source; the resume fingerprints it again).

Usage: bench/run_bench.py [BUILD_DIR] [SOURCE_MB]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import blake3

build = sys.argv[1] if len(sys.argv) > 1 else "build"
size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 256
core = os.path.abspath(os.path.join(build, "vostrel-core"))

MEMBERS = {
    "protocol": "vostrel.transform-provider.v1", "protocol_version": 1,
    "implementation": "vostrel-duckdb-python", "implementation_version": "0.9.0",
    "duckdb_version": "1.1.0", "python_implementation": "CPython", "python_version": "3.11.2",
    "serializer_version": 1, "source_loader_policy_version": 2, "sql_policy_version": 1,
}
payload = json.dumps(MEMBERS, separators=(",", ":")).encode()
PROVIDER = json.dumps({**MEMBERS, "provider_id": "provider_" +
                       blake3.blake3(b"vostrel-transform-provider-v1\0" + payload).hexdigest()})
TASK = "from a.csv source-id-field auto export id-field _vostrel_source_id"


def timed(cmd, cwd):
    start = time.perf_counter()
    out = subprocess.run(cmd, cwd=cwd, check=True, capture_output=True).stdout
    return time.perf_counter() - start, out


def main():
    work = tempfile.mkdtemp(prefix="vostrel-run-bench-")
    env_clean = {k: v for k, v in os.environ.items() if k != "VOSTREL_STRICT"}
    os.environ.clear()
    os.environ.update(env_clean)
    try:
        row = b"".join(b"%d,value %d\n" % (i, i) for i in range(10000))
        with open(os.path.join(work, "a.csv"), "wb") as f:
            f.write(b"x,y\n")
            while f.tell() < size_mb * 1024 * 1024:
                f.write(row)
        plans, resumes, sums = [], [], []
        for _ in range(3):
            t, out = timed([core, "run", TASK, "--provider-identity", PROVIDER], work)
            art = json.loads(out)["artifact"]
            plans.append(t)
            t, _ = timed([core, "run", "--resume", art["attempt_id"], "--accept-plan", art["plan_id"],
                          "--output", "bundle/"], work)
            resumes.append(t)
            t, _ = timed(["b3sum", "--num-threads", "1", "a.csv"], work)
            sums.append(t)
        print(f"source {size_mb} MiB CSV, best of 3")
        print(f"  run (new plan)      {min(plans):.3f} s")
        print(f"  run --resume        {min(resumes):.3f} s")
        print(f"  b3sum --num-threads 1  {min(sums):.3f} s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
