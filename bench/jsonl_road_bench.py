#!/usr/bin/env python3
"""The everyday keyed JSONL road, timed in one run against its peers.

For each generated file (251 MB and 1 GB; a small one with --quick) this
times, as medians of RUNS runs: one `b3sum --num-threads 1` pass, `git status`
of the committed file and `git add` + `git commit` of an edit, and for every
build given: init, status of the unchanged workspace, changeset-begin,
changeset-stage, check, seal, export, export --view, export-info --verify,
materialize and inspect (all cores, and one core through taskset). Each figure
is printed in seconds and as a multiple of the b3sum pass, with the peak RSS
of the slowest run.

250,000 records each (the workspace record cap), so the larger file has larger
records.

Usage: bench/jsonl_road_bench.py [--quick] [--runs N] [--sizes MB,MB] LABEL=BUILD_DIR [LABEL=BUILD_DIR ...]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The record cap of a workspace: larger files have larger records.
RECORDS = 250000
SPLITS = ["--split", "train=8", "--split", "val=1", "--split", "test=1"]
RECIPE = {"namespace": "vostrel", "kind": "subset_view", "schema_version": 1,
          "where": [{"field": "label", "op": "in", "values": ["cat", "dog"]}]}
ALPHABET = "abcdefghij klmnop"


def generate(path, count, size):
    """The record shape of jsonl_records.py, about `size` bytes a record, drawn faster (whole texts at once)."""
    rnd = random.Random(1)
    with open(path, "w") as f:
        for i in range(count):
            text = "".join(rnd.choices(ALPHABET, k=size - 120))
            rec = {"id": f"rec-{i:08d}", "label": rnd.choice(["cat", "dog", "bird"]),
                   "score": round(rnd.random(), 6), "tags": ["a", "b"], "meta": {"n": i, "ok": True},
                   "text": text}
            f.write(json.dumps(rec) + "\n")


def edit(source, target, every=1000):
    """Every `every`-th record's score set to 2: a changed file of the same records."""
    with open(source) as src, open(target, "w") as out:
        for i, line in enumerate(src):
            if i % every == 0:
                rec = json.loads(line)
                rec["score"] = 2
                line = json.dumps(rec) + "\n"
            out.write(line)


def run(cmd, cwd=None):
    """Wall time and peak RSS (MiB) of one child; output to files so a long page cannot stall it."""
    out, errs = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=out, stderr=errs, cwd=cwd)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        errs.seek(0)
        out.seek(0)
        sys.exit(f"{' '.join(map(str, cmd))} failed: {errs.read().decode()[:300]} {out.read().decode()[:300]}")
    out.seek(0)
    return elapsed, usage.ru_maxrss / 1024, out.read()


class Table:
    def __init__(self, base):
        self.base = base
        self.rows = {}

    def add(self, label, sample):
        self.rows.setdefault(label, []).append(sample)

    def median(self, label):
        return statistics.median(t for t, _ in self.rows[label])

    def print(self, title):
        print(f"\n{title}")
        print(f"{'command':<36} {'median s':>10} {'x b3sum':>9} {'peak MiB':>9}   runs")
        for label, samples in self.rows.items():
            med = statistics.median(t for t, _ in samples)
            rss = max(r for _, r in samples)
            runs = " ".join(f"{t:.3f}" for t, _ in samples)
            print(f"{label:<36} {med:10.4f} {med / self.base:9.2f} {rss:9.1f}   {runs}")


def peers(tmp, data, edited, runs):
    """b3sum, git status of the committed file, git add + commit of an edit."""
    b3 = [run(["b3sum", "--num-threads", "1", data])[0] for _ in range(runs)]
    base = statistics.median(b3)
    table = Table(base)
    for t in b3:
        table.add("b3sum --num-threads 1", (t, 0))
    repo = os.path.join(tmp, "git")
    os.mkdir(repo)
    git = ["git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid"]
    run([*git, "init", "-q"], cwd=repo)
    live = os.path.join(repo, "data.jsonl")
    shutil.copyfile(data, live)
    run([*git, "add", "data.jsonl"], cwd=repo)
    run([*git, "commit", "-q", "-m", "base"], cwd=repo)
    run([*git, "status", "--porcelain"], cwd=repo)  # settles the racily clean entry
    for _ in range(runs):
        table.add("git status", run([*git, "status", "--porcelain"], cwd=repo)[:2])
    for k in range(runs):
        shutil.copyfile(edited if k % 2 == 0 else data, live)
        a = run([*git, "add", "data.jsonl"], cwd=repo)
        c = run([*git, "commit", "-q", "-m", f"edit {k}"], cwd=repo)
        table.add("git add + git commit", (a[0] + c[0], max(a[1], c[1])))
    shutil.rmtree(repo)
    return table


def road(tmp, label, core, data, edited, runs, table):
    live = os.path.join(tmp, f"{label}.jsonl")
    shutil.copyfile(data, live)
    work = os.path.join(tmp, label)
    os.mkdir(work)
    state = os.path.join(work, "state")
    for k in range(runs):
        target = state if k == 0 else os.path.join(work, f"init-{k}")
        table.add("init", run([core, "init", live, "--id-field", "id", "--state", target])[:2])
        if k:
            shutil.rmtree(target)
    for _ in range(runs):
        table.add("status (unchanged)", run([core, "status", "--state", state])[:2])

    for k in range(runs):
        begin = run([core, "changeset-begin", "--state", state, "--intent", "bench", "--task-id", f"bench-{k}"])
        table.add("changeset-begin", begin[:2])
        shutil.copyfile(edited if k % 2 == 0 else data, live)
        table.add("changeset-stage", run([core, "changeset-stage", "--state", state, "--change", "@active"])[:2])
        check = run([core, "check", "--state", state, "--change", "@active", "--changeset", "@latest"])
        table.add("check", check[:2])
        art = json.loads(check[2])["artifact"]
        accept = ["--accept-report", art["report_content_id"]] if art["findings"] else []
        table.add("seal", run([core, "seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                               "--message", f"bench {k}", *accept])[:2])
        table.add("edit cycle (begin+stage+check+seal)",
                  (sum(s[-1][0] for s in (table.rows[n] for n in ("changeset-begin", "changeset-stage", "check",
                                                                   "seal"))), 0))

    recipe = os.path.join(work, "recipe.json")
    with open(recipe, "w") as f:
        json.dump(RECIPE, f)
    for k in range(runs):
        table.add("export", run([core, "export", "--state", state, "--output", os.path.join(work, f"export-{k}"),
                                 *SPLITS])[:2])
    for k in range(runs):
        table.add("export --view", run([core, "export", "--state", state, "--output",
                                        os.path.join(work, f"view-{k}"), *SPLITS, "--view", recipe])[:2])
    manifest = os.path.join(work, "export-0", "vostrel.bundle.json")
    for k in range(runs):
        table.add("export-info --verify", run([core, "export-info", manifest, "--verify"])[:2])
    head = json.load(open(os.path.join(state, "refs.json")))["head"]
    for k in range(runs):
        table.add("materialize", run([core, "materialize", head, "--state", state, "--output",
                                      os.path.join(work, f"mat-{k}.jsonl")])[:2])
    for k in range(runs):
        table.add("inspect (all cores)", run([core, "inspect", live, "--id-field", "id"])[:2])
    for k in range(runs):
        table.add("inspect (1 core)", run(["taskset", "-c", str(min(os.sched_getaffinity(0))), core, "inspect", live, "--id-field", "id"])[:2])
    shutil.rmtree(work)
    os.unlink(live)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="LABEL=BUILD_DIR")
    parser.add_argument("--quick", action="store_true", help="one small file, 3 runs: a smoke test")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="251,1024", help="file sizes in MB, comma separated")
    parser.add_argument("--tmp", default=None, help="directory for the generated files")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    sizes = [2] if args.quick else [int(s) for s in args.sizes.split(",")]
    runs = 3 if args.quick else args.runs
    for label, build in builds:
        if not os.access(os.path.join(build, "vostrel-core"), os.X_OK):
            sys.exit(f"{label}: no vostrel-core in {build}")
    for mb in sizes:
        count = 2000 if args.quick else RECORDS
        size = mb * 1000 * 1000 // count
        with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
            data = os.path.join(tmp, "a.jsonl")
            edited = os.path.join(tmp, "b.jsonl")
            generate(data, count, size)
            edit(data, edited)
            size = os.path.getsize(data)
            subprocess.run(["cat", data, edited], stdout=subprocess.DEVNULL, check=True)  # warm the page cache
            table = peers(tmp, data, edited, runs)
            table.print(f"{count} records, {size / 1e6:.1f} MB: peers")
            base = table.base
            git_status = table.median("git status")
            git_commit = table.median("git add + git commit")
            for label, build in builds:
                ours = Table(base)
                road(tmp, label, os.path.abspath(os.path.join(build, "vostrel-core")), data, edited, runs, ours)
                ours.print(f"{count} records, {size / 1e6:.1f} MB: {label} ({build})")
                print(f"status / git status: {ours.median('status (unchanged)') / git_status:.1f}x;"
                      f" edit cycle / (git add + git commit):"
                      f" {ours.median('edit cycle (begin+stage+check+seal)') / git_commit:.2f}x;"
                      f" inspect {size / 1e6 / ours.median('inspect (all cores)'):.0f} MB/s all cores,"
                      f" {size / 1e6 / ours.median('inspect (1 core)'):.0f} MB/s one core")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
