#!/usr/bin/env python3
"""Whole-process time of the contract commands, best of many runs, beside
`jq -n 1` and a bare Python start-up measured in the same run. Each contract
command recomputes the agent contract identity.

Usage: bench/contract_bench.py [BUILD_DIR] [RUNS]
"""
import os
import shutil
import subprocess
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
core = os.path.join(build, "vostrel-core")


def best(cmd):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    times.sort()
    return times[0] * 1000, times[len(times) // 2] * 1000


cases = [
    ("vostrel-core --version", [core, "--version"]),
    ("vostrel-core describe", [core, "describe"]),
    ("vostrel-core capabilities", [core, "capabilities"]),
    ("vostrel-core artifact-schema transform-plan", [core, "artifact-schema", "transform-plan"]),
]
if shutil.which("jq"):
    cases.append(("jq -n 1", ["jq", "-n", "1"]))
cases.append(("python3 -c pass", [sys.executable, "-c", "pass"]))

print(f"{'command':48} {'best ms':>8} {'median ms':>10}   ({runs} runs each)")
for label, cmd in cases:
    low, mid = best(cmd)
    print(f"{label:48} {low:8.2f} {mid:10.2f}")
