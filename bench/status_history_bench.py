#!/usr/bin/env python3
"""`status` of a keyed JSONL workspace as its sealed history grows, side by side
with other builds of vostrel-core and with `git status`.

One history is sealed with the first build given, on a workspace of RECORDS
records of about 1 KB, each change a few records edited through
changeset-begin, changeset-stage, check and seal with its accepted review
(explicit identities, no aliases). At each depth of --depths (10, 100, 1,000
and 4,096 revisions by default) every build gets its own copy of the
workspace (its own dataset file and state directory, so no build reads the
hints of another) and is timed, runs interleaved across the builds:
  status              `status` of the unchanged workspace, warmed, past the
                      timestamp tick of the last writes (median of RUNS);
  begin, stage        `changeset-begin` and `changeset-stage` of one change;
  first status        the first `status` after that change's `seal`
                      (medians of --cycles changes, each sealed in turn);
and `git status` of a repository that holds the same file, committed.
Ratios are against the build given with --baseline (or the last build).
Histories are kept under --cache between runs, keyed by depth and records.

Usage: bench/status_history_bench.py [--quick] [--runs N] [--cycles N] [--records N]
                                     [--depths 10,100,1000,4096] [--cache DIR] [--tmp DIR]
                                     [--baseline CORE] LABEL=CORE [LABEL=CORE ...]
CORE is a vostrel-core executable or the build directory holding it. Run it
under `taskset -c 0,1` to measure on two CPUs.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jsonl_road_bench import FRAME, draw_text, line_of, run, text_words, utf8_size  # noqa: E402

DATA, STATE = "data.jsonl", "state"


def generate(count):
    """The records' lines, about 1 KB each, in the text profile."""
    rnd = random.Random(7)
    words = text_words(rnd)
    word_bytes = statistics.mean(utf8_size(w) + 1 for w in words)
    lines = []
    for i in range(count):
        rec = {"id": f"rec-{i:08d}", "label": rnd.choice(["cat", "dog", "bird"]), "score": round(rnd.random(), 6),
               "tags": ["a", "b"], "meta": {"n": i, "ok": True},
               "text": draw_text(rnd, "text", words, word_bytes, 1000 - FRAME)}
        lines.append(line_of(rec))
    return lines


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.readlines()


def write(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(lines)


def artifact(out):
    return json.loads(out)["artifact"]


def edit(work, k):
    """A few records' scores set to k."""
    data = os.path.join(work, DATA)
    lines = read_lines(data)
    rnd = random.Random(k)
    for i in rnd.sample(range(len(lines)), min(5, len(lines))):
        rec = json.loads(lines[i])
        rec["score"] = k
        lines[i] = line_of(rec)
    write(data, lines)


def seal_change(core, work, k):
    """One sealed change; the times of begin, stage and seal."""
    state = os.path.join(work, STATE)
    begin, _, out = run([core, "changeset-begin", "--state", state, "--intent", f"change {k}", "--task-id", f"t-{k}"])
    change = artifact(out)["change_id"]
    edit(work, k)
    stage, _, out = run([core, "changeset-stage", "--state", state, "--change", change])
    changeset = artifact(out)["changeset_id"]
    selectors = ["--change", change, "--changeset", changeset]
    report = artifact(run([core, "check", "--state", state, *selectors])[2])["report_content_id"]
    seal = run([core, "seal", "--state", state, *selectors, "--message", f"change {k}", "--accept-report", report])[0]
    return begin, stage, seal


def revisions_of(work):
    return len(os.listdir(os.path.join(work, STATE, "objects", "revisions")))


def history(core, cache, lines, depth):
    """A workspace with depth revisions, grown from the deepest smaller one kept in cache."""
    name = f"records-{len(lines)}"
    kept = sorted((int(d.split("@")[1]), d) for d in os.listdir(cache) if d.startswith(name + "@"))
    target = os.path.join(cache, f"{name}@{depth}")
    if os.path.isdir(target):
        return target
    work = os.path.join(cache, f"{name}.growing")
    shutil.rmtree(work, ignore_errors=True)
    below = [d for n, d in kept if n < depth]
    if below:
        copy_workspace(os.path.join(cache, below[-1]), work)
    else:
        os.makedirs(work)
        write(os.path.join(work, DATA), lines)
        run([core, "init", os.path.join(work, DATA), "--id-field", "id", "--state", os.path.join(work, STATE)])
    start, have = time.perf_counter(), revisions_of(work)
    while revisions_of(work) < depth:
        seal_change(core, work, revisions_of(work) + 1000)
    print(f"  {depth - have} revisions sealed in {time.perf_counter() - start:.0f} s", file=sys.stderr)
    forget_hints(work)
    os.rename(work, target)
    return target


def forget_hints(work):
    state = os.path.join(work, STATE)
    for name in os.listdir(state):
        if name.endswith((".json", ".bin")) and name not in ("workspace.json", "refs.json"):
            os.remove(os.path.join(state, name))
    shutil.rmtree(os.path.join(state, "cache"), ignore_errors=True)


def copy_or_link(source, target):
    """The stored JSONL blobs, a dataset's bytes for every revision, shared by hard links: no command measured
    reads them, and a long history holds gigabytes of them."""
    if os.sep + "jsonl-blobs" + os.sep in source:
        os.link(source, target)
    else:
        shutil.copy2(source, target)


def copy_workspace(source, work):
    """The workspace with its own dataset file: the descriptor names the copy."""
    shutil.copytree(source, work, symlinks=True, copy_function=copy_or_link)
    forget_hints(work)
    descriptor = os.path.join(work, STATE, "workspace.json")
    with open(descriptor, encoding="utf-8") as f:
        text = f.read()
    old = json.loads(text)["dataset_path"]
    text = text.replace(json.dumps(old), json.dumps(os.path.realpath(os.path.join(work, DATA))))
    os.chmod(descriptor, 0o600)
    with open(descriptor, "w", encoding="utf-8") as f:
        f.write(text)


def git_repository(source, work):
    os.makedirs(work)
    shutil.copy(os.path.join(source, DATA), work)
    git = ["git", "-C", work, "-c", "user.name=b", "-c", "user.email=b@example.invalid"]
    for cmd in (["init", "-q"], ["add", DATA], ["commit", "-q", "-m", "data"]):
        subprocess.run(git + cmd, check=True)
    return ["git", "-C", work, "status", "--porcelain"]


def status_cmd(core, work):
    return [core, "status", "--state", os.path.join(work, STATE)]


def ms(values):
    return statistics.median(values) * 1000


def measure(depth, source, builds, base, tmp, runs, cycles):
    works = {}
    for label, _ in builds:
        works[label] = os.path.join(tmp, f"{label}-{depth}")
        copy_workspace(source, works[label])
    git = git_repository(source, os.path.join(tmp, f"git-{depth}"))
    for label, core in builds:
        for _ in range(2):
            run(status_cmd(core, works[label]))
    time.sleep(0.05)  # past the timestamp tick of the last writes
    times = {label: {"status": [], "begin": [], "stage": [], "first status": []} for label, _ in builds}
    git_times = []
    for _ in range(runs):
        for label, core in builds:
            times[label]["status"].append(run(status_cmd(core, works[label]))[0])
        git_times.append(run(git)[0])
    for c in range(cycles):
        for label, core in builds:
            begin, stage, _ = seal_change(core, works[label], 10 ** 6 + depth * 100 + c)
            first, _, out = run(status_cmd(core, works[label]))
            assert artifact(out)["clean"] is True, out
            times[label]["begin"].append(begin)
            times[label]["stage"].append(stage)
            times[label]["first status"].append(first)
    print(f"\n{depth} revisions (medians: status of {runs} runs, the rest of {cycles} changes), ms")
    print(f"  {'':14}" + "".join(f"{label:>14}" for label, _ in builds) + f"{'git status':>14}"
          + "".join(f"{label + '/' + base:>18}" for label, _ in builds if label != base))
    for what in ("status", "first status", "begin", "stage"):
        row = {label: ms(times[label][what]) for label, _ in builds}
        line = f"  {what:14}" + "".join(f"{row[label]:14.1f}" for label, _ in builds)
        line += f"{ms(git_times):14.1f}" if what == "status" else f"{'':14}"
        line += "".join(f"{row[label] / row[base]:17.2f}x" for label, _ in builds if label != base)
        print(line)
    if runs > 1:
        print("  status vs git: " + "  ".join(f"{label} {ms(times[label]['status']) / ms(git_times):.1f}x"
                                              for label, _ in builds))
    sys.stdout.flush()


def core_path(text):
    path = os.path.abspath(text)
    return os.path.join(path, "vostrel-core") if os.path.isdir(path) else path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="LABEL=CORE")
    parser.add_argument("--baseline", help="a vostrel-core (or its build directory) to compare with, labelled 'baseline'")
    parser.add_argument("--quick", action="store_true", help="a few records and revisions: a smoke test")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--cycles", type=int, default=5)
    parser.add_argument("--records", type=int, default=2000)
    parser.add_argument("--depths", default="10,100,1000,4096")
    parser.add_argument("--cache", default=None, help="directory keeping the sealed histories between runs")
    parser.add_argument("--tmp", default=None, help="directory for the workspaces measured")
    args = parser.parse_args()
    builds = [(label, core_path(core)) for label, core in (b.split("=", 1) for b in args.builds)]
    if args.baseline:
        builds.append(("baseline", core_path(args.baseline)))
    for label, core in builds:
        if not os.access(core, os.X_OK):
            sys.exit(f"{label}: no vostrel-core at {core}")
    base = builds[-1][0]
    depths = [2, 4] if args.quick else [int(d) for d in args.depths.split(",")]
    records, runs, cycles = (50, 3, 2) if args.quick else (args.records, args.runs, args.cycles)
    lines = generate(records)
    print(f"cpus {sorted(os.sched_getaffinity(0))}; {records} records, "
          f"{sum(len(line.encode()) for line in lines) / 1e6:.1f} MB; builds: "
          + ", ".join(f"{label} {core}" for label, core in builds))
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        cache = args.cache or os.path.join(tmp, "histories")
        os.makedirs(cache, exist_ok=True)
        for depth in depths:
            source = history(builds[0][1], cache, lines, depth)
            scratch = os.path.join(tmp, f"measured-{depth}")
            os.makedirs(scratch)
            measure(depth, source, builds, base, scratch, runs, cycles)
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
