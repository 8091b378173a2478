#!/usr/bin/env python3
"""The everyday keyed JSONL road, timed in one run against its peers.

For each text profile (`ascii`: letters and spaces as before; `text`: words
with an accented Latin letter every few words, CJK and emoji in a share of
the records, and the escapes \\n, \\" and \\u00e9) and each record size
(about 1 KB and 4 KB; a small file with --quick) this times, as medians of
RUNS runs: one `b3sum --num-threads 1` pass (the unit), one `cp` of the file
plus fsync (the floor of materialize; twice it is the floor of export, which
writes a private copy and the shards), `git status` of the committed file
and `git add` + `git commit` of an edit (unless --no-git), and for every build given: init,
status of the unchanged workspace, changeset-begin, changeset-stage, check,
seal, export, export --view, export-info --verify, materialize and inspect
(all cores, and one core through taskset). Each figure is printed in seconds,
as a multiple of the b3sum pass and, for the write-bound commands, of their
floor, with the peak RSS of the slowest run.

250,000 records each (the workspace record cap). Pin the whole run with
taskset (taskset -c 0-3 bench/jsonl_road_bench.py ...): the children, and so
the thread pools of the core, follow the affinity. --quick runs every profile
and size on a few hundred records once, as a smoke test of the bench itself.

Usage: bench/jsonl_road_bench.py [--quick] [--runs N] [--profiles ascii,text] [--record-bytes 1000,4000]
                                 LABEL=BUILD_DIR [LABEL=BUILD_DIR ...]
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
# Bytes of a record around its text.
FRAME = 120

SYLLABLES = ["ka", "lo", "mi", "ne", "ra", "sto", "vel", "dan", "tri", "por", "en", "al", "gu", "si", "ber"]
ACCENTED = "éèàüöñçøåíóúâêô"
# A private-use character that stands for the escape \u00e9 until the line is written.
ESCAPED_E = "\ue000"


def text_words(rnd):
    """Words and their UTF-8 sizes: plain ones, and one in four with an accented letter."""
    words = []
    for _ in range(4000):
        word = "".join(rnd.choices(SYLLABLES, k=rnd.randint(1, 4)))
        if rnd.random() < 0.25:
            at = rnd.randrange(len(word))
            word = word[:at] + rnd.choice(ACCENTED) + word[at + 1:]
        words.append(word)
    # Sentences end now and then, some with a line break or a quotation: one word in fifty.
    words += 20 * ["end.", "end.\n", '"quoted"', "caf" + ESCAPED_E]
    return words


def cjk(rnd, k):
    return "".join(chr(rnd.randint(0x4E00, 0x9FFF)) for _ in range(k))


def emoji(rnd, k):
    return "".join(chr(rnd.randint(0x1F600, 0x1F64F)) for _ in range(k))


def utf8_size(text):
    return len(text.encode()) + text.count(ESCAPED_E) * 3 + text.count("\n") + text.count('"')


def draw_text(rnd, profile, words, word_bytes, target):
    """About `target` bytes of record text in the profile."""
    if profile == "ascii":
        return "".join(rnd.choices(ALPHABET, k=target))
    parts = []
    if rnd.random() < 0.2:
        parts.append(cjk(rnd, rnd.randint(8, 40)))
    if rnd.random() < 0.1:
        parts.append(emoji(rnd, rnd.randint(1, 4)))
    used = sum(utf8_size(p) + 1 for p in parts)
    k = max(1, round((target - used) / word_bytes))
    parts.append(" ".join(rnd.choices(words, k=k)))
    rnd.shuffle(parts)
    return " ".join(parts)


def line_of(rec):
    return json.dumps(rec, ensure_ascii=False).replace(ESCAPED_E, "\\u00e9") + "\n"


def generate(path, count, size, profile):
    """The record shape of jsonl_records.py, about `size` bytes a record, drawn faster (whole texts at once)."""
    rnd = random.Random(1)
    words = text_words(rnd)
    # Bytes of a word in the line, with its space.
    word_bytes = statistics.mean(utf8_size(w) + 1 for w in words)
    with open(path, "w", encoding="utf-8") as f:
        for i in range(count):
            rec = {"id": f"rec-{i:08d}", "label": rnd.choice(["cat", "dog", "bird"]),
                   "score": round(rnd.random(), 6), "tags": ["a", "b"], "meta": {"n": i, "ok": True},
                   "text": draw_text(rnd, profile, words, word_bytes, size - FRAME)}
            f.write(line_of(rec))


def edit(source, target, every=1000):
    """Every `every`-th record's score set to 2: a changed file of the same records."""
    with open(source, encoding="utf-8") as src, open(target, "w", encoding="utf-8") as out:
        for i, line in enumerate(src):
            if i % every == 0:
                rec = json.loads(line)
                rec["score"] = 2
                line = json.dumps(rec, ensure_ascii=False) + "\n"
            out.write(line)


def b3sum_command(path):
    """One single-thread BLAKE3 pass: b3sum, or the blake3 package where b3sum is missing."""
    if shutil.which("b3sum"):
        return ["b3sum", "--num-threads", "1", path]
    return [sys.executable, "-c", "import sys, blake3; print(blake3.blake3(max_threads=1).update_mmap(sys.argv[1]).hexdigest())",
            path]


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

    def print(self, title, floors=None):
        """Seconds, multiples of the b3sum pass and, where `floors` names one, of the command's floor."""
        floors = floors or {}
        print(f"\n{title}")
        print(f"{'command':<36} {'median s':>10} {'x b3sum':>9} {'x floor':>9} {'peak MiB':>9}   runs")
        for label, samples in self.rows.items():
            med = statistics.median(t for t, _ in samples)
            rss = max(r for _, r in samples)
            runs = " ".join(f"{t:.3f}" for t, _ in samples)
            floor = f"{med / floors[label]:9.2f}" if label in floors else f"{'':9}"
            print(f"{label:<36} {med:10.4f} {med / self.base:9.2f} {floor} {rss:9.1f}   {runs}")


def peers(tmp, data, edited, runs, git=True):
    """b3sum, cp + fsync, git status of the committed file, git add + commit of an edit."""
    b3 = [run(b3sum_command(data))[0] for _ in range(runs)]
    base = statistics.median(b3)
    table = Table(base)
    for t in b3:
        table.add("b3sum --num-threads 1", (t, 0))
    copy = os.path.join(tmp, "copy.jsonl")
    for _ in range(runs):
        table.add("cp + fsync", run(["sh", "-c", 'cp "$1" "$2" && sync "$2"', "sh", data, copy])[:2])
        os.unlink(copy)
    if not git:
        return table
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
    # Outputs go once timed (the first bundle is verified below): a 1 GB file has 1 GB outputs.
    for k in range(runs):
        bundle = os.path.join(work, f"export-{k}")
        table.add("export", run([core, "export", "--state", state, "--output", bundle, *SPLITS])[:2])
        if k:
            shutil.rmtree(bundle)
    for k in range(runs):
        view = os.path.join(work, f"view-{k}")
        table.add("export --view", run([core, "export", "--state", state, "--output", view, *SPLITS,
                                        "--view", recipe])[:2])
        shutil.rmtree(view)
    manifest = os.path.join(work, "export-0", "vostrel.bundle.json")
    for _ in range(runs):
        table.add("export-info --verify", run([core, "export-info", manifest, "--verify"])[:2])
    shutil.rmtree(os.path.join(work, "export-0"))
    head = json.load(open(os.path.join(state, "refs.json")))["head"]
    for k in range(runs):
        materialized = os.path.join(work, f"mat-{k}.jsonl")
        table.add("materialize", run([core, "materialize", head, "--state", state, "--output", materialized])[:2])
        os.unlink(materialized)
    for _ in range(runs):
        table.add("inspect (all cores)", run([core, "inspect", live, "--id-field", "id"])[:2])
    for _ in range(runs):
        table.add("inspect (1 core)", run(["taskset", "-c", str(min(os.sched_getaffinity(0))), core, "inspect", live, "--id-field", "id"])[:2])
    shutil.rmtree(work)
    os.unlink(live)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("builds", nargs="+", help="LABEL=BUILD_DIR")
    parser.add_argument("--quick", action="store_true", help="a few hundred records, one run: a smoke test")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--profiles", default="ascii,text", help="text profiles, comma separated")
    parser.add_argument("--record-bytes", default="1000,4000", help="record sizes in bytes, comma separated")
    parser.add_argument("--tmp", default=None, help="directory for the generated files")
    parser.add_argument("--no-git", action="store_true", help="leave out the git peers (minutes on a 1 GB file)")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    profiles = args.profiles.split(",")
    for profile in profiles:
        if profile not in ("ascii", "text"):
            sys.exit(f"unknown profile {profile}: ascii or text")
    sizes = [int(s) for s in args.record_bytes.split(",")]
    count = 300 if args.quick else RECORDS
    runs = 1 if args.quick else args.runs
    for label, build in builds:
        if not os.access(os.path.join(build, "vostrel-core"), os.X_OK):
            sys.exit(f"{label}: no vostrel-core in {build}")
    print(f"cpus {sorted(os.sched_getaffinity(0))}, {runs} runs each, medians")
    for profile in profiles:
        for size in sizes:
            with tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
                data = os.path.join(tmp, "a.jsonl")
                edited = os.path.join(tmp, "b.jsonl")
                generate(data, count, size, profile)
                edit(data, edited)
                total = os.path.getsize(data)
                subprocess.run(["cat", data, edited], stdout=subprocess.DEVNULL, check=True)  # warm the page cache
                table = peers(tmp, data, edited, runs, git=not args.no_git)
                title = f"{profile}, {count} records, {total / count:.0f} B a record, {total / 1e6:.1f} MB"
                table.print(f"{title}: peers")
                base = table.base
                copy = table.median("cp + fsync")
                floors = {"materialize": copy, "export": 2 * copy, "export --view": 2 * copy}
                for label, build in builds:
                    ours = Table(base)
                    road(tmp, label, os.path.abspath(os.path.join(build, "vostrel-core")), data, edited, runs, ours)
                    ours.print(f"{title}: {label} ({build})", floors)
                    if not args.no_git:
                        print(f"status / git status: {ours.median('status (unchanged)') / table.median('git status'):.1f}x;"
                              f" edit cycle / (git add + git commit):"
                              f" {ours.median('edit cycle (begin+stage+check+seal)') / table.median('git add + git commit'):.2f}x")
                    print(f"inspect {total / 1e6 / ours.median('inspect (all cores)'):.0f} MB/s all cores,"
                          f" {total / 1e6 / ours.median('inspect (1 core)'):.0f} MB/s one core")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
