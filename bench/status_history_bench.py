#!/usr/bin/env python3
"""`status` of a keyed JSONL workspace with a sealed history, and what proving
that history costs a command.

Builds with the first build given a workspace of RECORDS records (250,000
by default: the workspace record cap) whose sizes vary from about 100 bytes
to 1.2 KB, in the `text` profile of jsonl_road_bench.py (accented Latin, CJK
and emoji in a share of the records, the escapes \\n, \\" and \\u00e9), and
seals REVISIONS changes on it (50 by default), each a few records edited
through changeset-begin, changeset-stage, check and seal with its accepted
review. Then each build seals one more change on it and is timed: that seal,
the first `status` after it, `status` of the unchanged workspace (median of
RUNS runs) and, with history_validation_bench (built beside vostrel-core),
HEAD proven as every command proves it first, `seal` included, beside the
full walk from HEAD to the root (medians of RUNS runs).

Usage: bench/status_history_bench.py [--quick] [--runs N] [--records N] [--revisions N] [--tmp DIR]
                                     LABEL=BUILD_DIR [LABEL=BUILD_DIR ...]
"""
import argparse
import json
import os
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jsonl_road_bench import FRAME, draw_text, line_of, run, text_words, utf8_size  # noqa: E402


def generate(count):
    """The records' lines, of varied sizes, in the text profile."""
    rnd = random.Random(7)
    words = text_words(rnd)
    word_bytes = statistics.mean(utf8_size(w) + 1 for w in words)
    lines = []
    for i in range(count):
        size = int(rnd.triangular(100, 1200, 200))
        rec = {"id": f"rec-{i:08d}", "label": rnd.choice(["cat", "dog", "bird"]), "score": round(rnd.random(), 6),
               "tags": ["a", "b"], "meta": {"n": i, "ok": True},
               "text": draw_text(rnd, "text", words, word_bytes, max(8, size - FRAME))}
        lines.append(line_of(rec))
    return lines


def write(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(lines)


def seal_change(core, state, data, lines, k, rnd):
    """One sealed change: a few records' scores edited."""
    run([core, "changeset-begin", "--state", state, "--intent", f"change {k}", "--task-id", f"t-{k}"])
    for i in rnd.sample(range(len(lines)), 5):
        rec = json.loads(lines[i])
        rec["score"] = k
        lines[i] = line_of(rec)
    write(data, lines)
    run([core, "changeset-stage", "--state", state, "--change", "@active"])
    check = json.loads(run([core, "check", "--state", state, "--change", "@active", "--changeset", "@latest"])[2])
    accept = ["--accept-report", check["artifact"]["report_content_id"]]
    return run([core, "seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                "--message", f"change {k}", *accept])[0]


def core_of(build):
    return os.path.abspath(os.path.join(build, "vostrel-core"))


def build_workspace(work, build, lines, revisions, rnd):
    core = core_of(build)
    data, state = os.path.join(work, "data.jsonl"), os.path.join(work, "state")
    write(data, lines)
    run([core, "init", data, "--id-field", "id", "--state", state])
    for k in range(revisions):
        seal_change(core, state, data, lines, k + 1, rnd)
    return data, state


def bench(label, build, data, state, lines, k, rnd, runs):
    core = core_of(build)
    seal = seal_change(core, state, data, lines, k, rnd)
    first = run([core, "status", "--state", state])[0]
    time.sleep(0.05)  # past the timestamp tick of the last writes, so nothing is racily clean
    run([core, "status", "--state", state])
    status = [run([core, "status", "--state", state])[0] for _ in range(runs)]
    doc = json.loads(run([core, "status", "--state", state])[2])
    assert doc["artifact"]["clean"] is True, doc
    print(f"\n{label} ({build}): {k} revisions")
    print(f"  seal:{seal * 1000:38.1f} ms")
    print(f"  first status after that seal:{first * 1000:14.1f} ms")
    print(f"  status (unchanged), median of {runs}:{statistics.median(status) * 1000:8.1f} ms   "
          + " ".join(f"{t * 1000:.1f}" for t in status))
    validation = os.path.join(build, "history_validation_bench")
    if os.access(validation, os.X_OK):
        for line in run([validation, state, str(runs)])[2].decode().splitlines():
            print(f"  {line}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="LABEL=BUILD_DIR")
    parser.add_argument("--quick", action="store_true", help="a few hundred records, two revisions: a smoke test")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--records", type=int, default=250000)
    parser.add_argument("--revisions", type=int, default=50)
    parser.add_argument("--tmp", default=None, help="directory for the generated files")
    args = parser.parse_args()
    count, revisions, runs = (300, 2, 3) if args.quick else (args.records, args.revisions, args.runs)
    builds = [b.split("=", 1) for b in args.builds]
    for label, build in builds:
        if not os.access(os.path.join(build, "vostrel-core"), os.X_OK):
            sys.exit(f"{label}: no vostrel-core in {build}")
    lines = generate(count)
    size = sum(len(line.encode()) for line in lines)
    print(f"cpus {sorted(os.sched_getaffinity(0))}; {count} records, {size / 1e6:.1f} MB, "
          f"{min(map(len, lines))} to {max(map(len, lines))} characters a line")
    rnd = random.Random(11)
    with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        start = time.perf_counter()
        data, state = build_workspace(tmp, builds[0][1], lines, revisions, rnd)
        print(f"{revisions + 1} revisions sealed by {builds[0][0]} in {time.perf_counter() - start:.0f} s")
        for k, (label, build) in enumerate(builds):
            bench(label, build, data, state, lines, revisions + 2 + k, rnd, runs)


if __name__ == "__main__":
    main()
