#!/usr/bin/env python3
"""repository-check with 1, 8 and 64 bound JSONL workspaces, beside b3sum over
the same datasets plus a `git diff --quiet` loop over them, and the tutorial
end to end beside the same steps run as separate commands.

Usage: bench/repository_bench.py [BUILD_DIR] [RECORDS_PER_DATASET]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
records = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
core = os.path.abspath(os.path.join(build, "vostrel-core"))


def run(*cmd, cwd=None):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def bound_repository(root, count):
    run("git", "init", "-q", root)
    run("git", "-C", root, "config", "user.email", "b@example.com")
    run("git", "-C", root, "config", "user.name", "b")
    states, datasets = [], []
    for i in range(count):
        ws = os.path.join(root, f"ws{i:02}")
        os.makedirs(ws)
        data = os.path.join(ws, "data.jsonl")
        with open(data, "w") as f:
            for r in range(records):
                f.write(f'{{"id":"r{r}","text":"record {r} of dataset {i}","score":{r % 97}}}\n')
        run(core, "init", data, "--state", os.path.join(ws, ".vostrel"), "--id-field", "id")
        states += ["--state", f"ws{i:02}/.vostrel"]
        datasets.append(data)
    run(core, "repository-install", "--root", root, *states)
    run("git", "-C", root, "add", "-A")
    run("git", "-C", root, "commit", "-q", "--no-verify", "-m", "bench")
    return datasets


def baseline(root, datasets):
    run("b3sum", "--num-threads", "1", *datasets)
    for d in datasets:
        run("git", "-C", root, "diff", "--quiet", "--", os.path.relpath(d, root))


def tutorial_steps(out):
    os.makedirs(out)
    data = os.path.join(out, "dataset.jsonl")
    state = os.path.join(out, ".vostrel")
    with open(data, "w") as f:
        f.write('{"id":"paper-1","score":0.5,"title":"First draft"}\n')
    run(core, "init", data, "--state", state, "--id-field", "id")
    run(core, "changeset-begin", "--state", state, "--intent", "Demonstrate a verified agent dataset edit",
        "--task-id", "tutorial-1")
    with open(data, "w") as f:
        f.write('{"id":"paper-1","score":0.9,"title":"Reviewed draft"}\n'
                '{"id":"paper-2","score":0.8,"title":"New evidence"}\n')
    run(core, "changeset-stage", "--state", state, "--change", "@active")
    checked = json.loads(subprocess.run([core, "check", "--state", state], check=True,
                                        capture_output=True).stdout)
    seal = next(a for a in checked["next_actions"] if a["command"] == "seal")
    run(core, "seal", *seal["args"], "--message", "Accept tutorial dataset revision")
    run(core, "export", "--state", state, "--output", os.path.join(out, "training-bundle"),
        "--seed", "vostrel-tutorial-v1", "--split", "train=10000")


def main():
    work = tempfile.mkdtemp(prefix="vostrel-repo-bench-")
    try:
        print(f"{'bound workspaces':>16} {'repository-check s':>19} {'b3sum + git diff s':>19}  ({records} records each)")
        for count in (1, 8, 64):
            root = os.path.join(work, f"repo{count}")
            datasets = bound_repository(root, count)
            check = best(lambda: run(core, "repository-check", "--root", root))
            base = best(lambda: baseline(root, datasets))
            print(f"{count:>16} {check:>19.3f} {base:>19.3f}")
        n = [0]

        def fresh():
            n[0] += 1
            return os.path.join(work, f"t{n[0]}")

        whole = best(lambda: run(core, "tutorial", fresh()))
        try:
            steps = best(lambda: tutorial_steps(fresh()))
            print(f"tutorial: {whole:.3f} s in one process, {steps:.3f} s as separate commands")
        except subprocess.CalledProcessError as e:
            print(f"tutorial: {whole:.3f} s in one process; separate commands failed: {e.cmd[1]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
