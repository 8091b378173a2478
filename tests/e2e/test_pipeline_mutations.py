"""Thousands of mutated pipeline configurations, run in one process: every
refusal is one error document on stderr and leaves the project byte for byte
as it was, whichever check refuses it, early or late."""

import copy
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import time
import traceback
from collections import Counter
from pathlib import Path

from test_delivery_safety import SQL, env  # noqa: F401 (fixture)

SEED = int(os.environ.get("VOSTREL_MUTATION_SEED", "20240611"))
COUNT = int(os.environ.get("VOSTREL_MUTATIONS", "2500"))
CONFIG = "pipeline.json"
# One mutation in LATE_EVERY is one of those refused late (each costs a
# transform or a core check, ten times a refusal by the schema).
LATE_EVERY = 35
ERROR_KEYS = {"agent_api_version", "error", "next_actions"}

POLICY = {"namespace": "vostrel", "schema_version": 1, "adapter": "jsonl", "mode": "full",
          "fields": {"total": {"required": True, "types": ["string"]}}}


def base_config(policy=True):
    # Optional members present (seed, params, run_dir, the policy), so that
    # mutations reach them too.
    doc = {"schema_version": 1, "pipeline": {"name": "agg", "provider": "duckdb"},
           "inputs": [{"alias": "events", "format": "csv", "path": "data/events.csv"}],
           "transform": {"id_field": "id", "params": [], "sql": SQL},
           "target": {"dataset": "prepared/training.jsonl", "mode": "create", "state": "workspace/.vostrel"},
           "export": {"split": ["train=7", "val=2", "test=1"], "seed": "s1"},
           "consumption_plan": [{"consumer": "python", "split": "train", "run_id": "r1", "run_dir": "runs/r1"}],
           "delivery": {"output": "deliveries/agg"}}
    if policy:
        doc["validate"] = {"quality_policy": {"inline": copy.deepcopy(POLICY)}}
    return doc


def nest(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


POOL = [None, True, False, 0, -1, 1.5, 2 ** 70, 1e300, "", "\u0000", "a\u0000b", "x" * 300, "x" * 5000,
        "x" * 200000, "\u00e9t\u00e9 \u6f22\u5b57 \U0001f642", "../x", "/abs", ".", "a//b", [], {},
        {"a": [None, {"b": [1, "c", {}]}], "": {"\u0000": []}}, [[], [{}], [None, [1.5, "x"]]], nest(200)]
TEXTS = [v for v in POOL if isinstance(v, str)] + ["a/./b", "data/events.csv", "deliveries/agg", "--help", " ",
                                                   "notes/todo.txt", "workspace", "DATA", "runs/r1"]
NAMES = ["x", "", "\u0000", "\u00e9", "k" * 300, "inline", "file", "run", "Name", "schema_version "]


def show(value):
    text = repr(value)
    return text if len(text) <= 70 else f"{text[:60]}... ({len(text)} chars)"


def show_path(where):
    return "/".join(map(str, where)) or "(document)"


# ------------------------------------------------------------------ structural mutations

def members(doc):
    """Every (container, key, path) below the document, in a stable order."""
    out, stack = [], [(doc, [])]
    while stack:
        value, where = stack.pop()
        items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, list) else ()
        for key, member in items:
            out.append((value, key, where + [key]))
            stack.append((member, where + [key]))
    return out


def containers(doc, kind):
    found = [(doc, [])] if isinstance(doc, kind) else []
    return found + [(c[k], w) for c, k, w in members(doc) if isinstance(c[k], kind)]


def mutate_structure(rng, doc):
    ops, touched = [], []

    def apart(where):
        # A later change must not take away an earlier one.
        return all(where[:len(t)] != t and t[:len(where)] != where for t in touched)

    # One change alone reaches the later checks but is often harmless; more
    # are seldom accepted, and an accepted run costs what thirty refusals do.
    wanted = rng.choice((1, 2, 2, 2, 2, 3, 3, 3, 3, 3))
    while len(ops) < wanted:
        nodes = [n for n in members(doc) if apart(n[2])]
        op = rng.choice(("delete", "replace", "replace", "add", "list", "string", "string"))
        lists = [c for c in containers(doc, list) if apart(c[1])]
        if op == "delete" and nodes:
            parent, key, where = rng.choice(nodes)
            del parent[key]
            ops.append(f"delete {show_path(where)}")
        elif op == "replace" and nodes:
            parent, key, where = rng.choice(nodes)
            parent[key] = copy.deepcopy(rng.choice(POOL))
            ops.append(f"replace {show_path(where)} with {show(parent[key])}")
        elif op == "add":
            target, where = rng.choice(containers(doc, dict))
            name, value = rng.choice(NAMES), copy.deepcopy(rng.choice(POOL))
            target[name] = value
            where = where + [name]
            ops.append(f"add member {show(name)}={show(value)} at {show_path(where)}")
        elif op == "list" and lists:
            target, where = rng.choice(lists)
            if target and rng.random() < 0.4:
                i = rng.randrange(len(target))
                del target[i]
                ops.append(f"remove item {i} of {show_path(where)}")
            elif target and rng.random() < 0.7:
                i = rng.randrange(len(target))
                target.insert(rng.randrange(len(target) + 1), copy.deepcopy(target[i]))
                ops.append(f"duplicate item {i} of {show_path(where)}")
            else:
                value = copy.deepcopy(rng.choice(POOL))
                target.append(value)
                ops.append(f"append {show(value)} to {show_path(where)}")
        else:
            strings = [n for n in nodes if isinstance(n[0][n[1]], str)]
            if not strings:
                ops.append("no text left to change")
                continue
            parent, key, where = rng.choice(strings)
            old, new = parent[key], rng.choice(TEXTS)
            parent[key] = rng.choice((new, new, old + new, new + old, old.upper()))
            if parent[key] == old:
                continue
            ops.append(f"string {show_path(where)} = {show(parent[key])}")
        touched.append(where)
    return json.dumps(doc, ensure_ascii=rng.random() < 0.5).encode(), ops


# ------------------------------------------------------------------ text mutations

INSERTS = [b"\x00", b"\xff", b",", b"{", b"]", b'"', b"\\", b"1e400", b"NaN", b"\xef\xbb\xbf", b"\xed\xa0\x80",
           b"\xc3", b"\x01", b"//"]
BAD_UTF8 = [b"\xff", b"\xc3\x28", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\x80", b"\xe2\x82"]
NUMBERS = [b"1e400", b"-1e400", b"NaN", b"Infinity", b"-Infinity", b"1.0", b"1e0", b"01", b"0x1", b"1" + b"0" * 400,
           b"-0", b"+1", b"1."]


def mutate_text(rng, doc):
    data = bytearray(json.dumps(doc, indent=1, ensure_ascii=rng.random() < 0.5).encode())
    op = rng.choice(("flip", "flip", "truncate", "insert", "number", "duplicate", "utf8", "surrogate", "whole"))
    if op == "flip":
        flips = []
        for _ in range(rng.choice((1, 1, 2, 4))):
            pos, bit = rng.randrange(len(data)), rng.randrange(8)
            data[pos] ^= 1 << bit
            flips.append(f"{pos}^{1 << bit}")
        return bytes(data), [f"flip bytes {', '.join(flips)}"]
    if op == "truncate":
        pos = rng.randrange(len(data))
        return bytes(data[:pos]), [f"truncate at {pos}"]
    if op == "insert":
        pos, piece = rng.randrange(len(data) + 1), rng.choice(INSERTS)
        return bytes(data[:pos] + piece + data[pos:]), [f"insert {piece!r} at {pos}"]
    if op == "number":
        spots = [i for i in range(1, len(data)) if data[i:i + 1].isdigit() and data[i - 1:i] in (b" ", b"-")]
        pos, number = rng.choice(spots), rng.choice(NUMBERS)
        end = pos
        while end < len(data) and data[end:end + 1].isdigit():
            end += 1
        return bytes(data[:pos] + number + data[end:]), [f"number at {pos} becomes {number[:20]!r}"]
    if op == "duplicate":
        lines = bytes(data).split(b"\n")
        spots = [i for i, line in enumerate(lines) if b'": ' in line and line.endswith(b",")
                 and not line.endswith((b"{,", b"[,"))]
        i = rng.choice(spots)
        lines.insert(i + 1, lines[i])
        return b"\n".join(lines), [f"duplicate member line {lines[i].strip()[:60]!r}"]
    if op in ("utf8", "surrogate"):
        spots = [i + 1 for i in range(len(data)) if data[i:i + 1] == b'"']
        pos = rng.choice(spots)
        piece = rng.choice(BAD_UTF8) if op == "utf8" else rng.choice((b"\\ud800", b"\\udfff", b"\\ud83d", b"\\udc00x"))
        return bytes(data[:pos] + piece + data[pos:]), [f"insert {piece!r} at {pos}"]
    whole = rng.choice((b"", b"   ", b"null", b"[]", b"1", b'"x"', b"{}", b"\xef\xbb\xbf" + bytes(data),
                        b"[" * 5000 + b"]" * 5000, bytes(data) + b"{}", bytes(data) * 2))
    return whole, [f"whole document {whole[:40]!r} ({len(whole)} bytes)"]


# ------------------------------------------------------------------ mutations refused late

def _set(path, value):
    def change(doc):
        *parents, last = path.split(".")
        node = doc
        for p in parents:
            node = node[int(p)] if isinstance(node, list) else node[p]
        node[last] = copy.deepcopy(value)
    change.__name__ = f"{path} = {show(value)}"
    return change


def _policy(**fields):
    return {**POLICY, "fields": fields}


REFUSED_SQL = ["DROP TABLE events", "SELECT 1; SELECT 2", "COPY events TO 'x.csv'", "ATTACH 'x.db' AS x",
               "SELECT * FROM read_csv('/etc/passwd') ORDER BY 1", "PRAGMA version",
               "SELECT user_id AS id FROM events", "SELECT user_id AS id FROM nowhere ORDER BY id",
               "SELECT 'a' AS id FROM events ORDER BY id", "SELECT user_id AS id, $1 AS p FROM events ORDER BY id",
               "SELECT user_id AS id FROM events ORDER BY id LIMIT 0"]

# Each passes the schema and the path checks; the later checks (the core's
# export settings, id field and policy, the transform, the target, the
# delivery) must refuse it without leaving anything behind.
LATE = [
    _set("export.max_shard_records", 2 ** 70),
    _set("export.max_shard_records", 0),
    _set("export.max_shard_bytes", 2 ** 70),
    _set("export.seed", "s" * 257),
    _set("export.seed", "s" * 131072),
    _set("export.split", ["train=" + "9" * 40]),
    _set("export.split", ["train=1", "train=2"]),
    _set("transform.id_field", "i" * 5000),
    _set("transform.id_field", "nope"),
    _set("transform.id_field", "--state"),
    _set("transform.params", [2 ** 70]),
    _set("transform.params", ["x"]),
    *[_set("transform.sql", sql) for sql in REFUSED_SQL],
    _set("validate.quality_policy.inline", {"x": 1}),
    _set("validate.quality_policy.inline", _policy(total={"pattern": "(", "types": ["string"]})),
    _set("validate.quality_policy.inline", _policy(total={"pattern": "[z-a]"})),
    _set("validate.quality_policy.inline", _policy(missing={"required": True})),
    _set("validate.quality_policy.inline", _policy(total={"types": ["number"]})),
    _set("validate.quality_policy", {"file": "policies/none.json"}),
    _set("validate.quality_policy", {"file": "notes/todo.txt"}),
    _set("delivery.output", "deliveries/" + "o" * 240),
    _set("target.dataset", "prepared/" + "d" * 250),
    _set("target.state", "ws/" + "s" * 250),
    _set("target.mode", "update"),
    _set("target.dataset", "notes/todo.txt"),
    _set("delivery.output", "notes"),
    _set("inputs", [{"alias": "events", "format": "csv", "path": "data/events.csv"}] * 2),
    _set("inputs.0.path", "data/missing.csv"),
    _set("inputs.0.path", "notes"),
    _set("consumption_plan.0.split", "zzz"),
    _set("consumption_plan", [{"consumer": "python", "split": "train", "run_id": "r1"},
                              {"consumer": "python", "split": "val", "run_id": "r1", "run_dir": "runs/other"}]),
    _set("consumption_plan", [{"consumer": "python", "split": "train", "run_id": ".."}]),
    _set("consumption_plan", [{"consumer": "python", "split": "train", "run_id": "."}]),
    _set("consumption_plan", [{"consumer": "huggingface", "split": "nope", "run_id": "h"}]),
]


def mutate_late(doc, index, change, fresh):
    ops = []
    if fresh:
        # Targets nobody made yet: the create really writes before the late refusal.
        doc["target"].update(dataset=f"fresh/m{index}.jsonl", state=f"fresh/ws{index}/.vostrel")
        doc["delivery"]["output"] = f"fresh/out{index}"
        ops.append("fresh target and output")
    change(doc)
    ops.append(f"late: {change.__name__}")
    return json.dumps(doc).encode(), ops


# ------------------------------------------------------------------ the driver (run in a child process)

def tree(top, skip, cache):
    """Every entry below top, directories included, with its bytes. cache
    keeps the bytes read by path: a file whose inode, size and change times
    are the ones cached is not read again."""
    out, stack = {}, [top]
    while stack:
        with os.scandir(stack.pop()) as entries:
            for entry in entries:
                if entry.path == skip:
                    continue
                rel = entry.path[len(top) + 1:]
                if entry.is_symlink():
                    out[rel] = ("link", os.readlink(entry.path))
                elif entry.is_dir():
                    out[rel] = None
                    stack.append(entry.path)
                else:
                    info = entry.stat()
                    stamp = (info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns)
                    if cache.get(rel, (None,))[0] != stamp:
                        with open(entry.path, "rb") as f:
                            cache[rel] = (stamp, f.read())
                    out[rel] = cache[rel][1]
    return out


def tree_changes(before, after):
    changed = [f"+{p}" for p in sorted(set(after) - set(before))]
    changed += [f"-{p}" for p in sorted(set(before) - set(after))]
    changed += [f"~{p}" for p in sorted(set(before) & set(after)) if before[p] != after[p]]
    return changed


class Capture:
    """A stand-in for sys.stdout or sys.stderr that keeps the bytes."""

    def __init__(self):
        self.buffer = io.BytesIO()
        self.encoding = "utf-8"

    def write(self, text):
        self.buffer.write(text.encode("utf-8", "backslashreplace"))
        return len(text)

    def flush(self):
        pass


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


def strict_line(data):
    """The one JSON document of one line, or why it is not one."""
    if not data.endswith(b"\n") or data.count(b"\n") != 1:
        return None, f"not exactly one line: {data[:200]!r}"
    try:
        return json.loads(data.decode("utf-8"), parse_constant=_no_constant), None
    except ValueError as exc:
        return None, f"not JSON ({exc}): {data[:200]!r}"


def judge(status, out, err):
    """None when the outcome is well formed, else (kind, detail)."""
    if not isinstance(status, int) or isinstance(status, bool) or not 0 <= status <= 255:
        return "exit status", repr(status)
    if status == 0:
        doc, why = strict_line(out)
        if doc is None or err:
            return "accepted output", why or f"stderr {err[:200]!r}"
        if not isinstance(doc, dict) or doc.get("kind") != "pipeline_committed":
            return "accepted output", f"kind {doc.get('kind') if isinstance(doc, dict) else doc!r}"
        return None
    if out:
        return "refusal wrote to stdout", repr(out[:200])
    doc, why = strict_line(err)
    if doc is None:
        return "error document", why
    if not isinstance(doc, dict) or set(doc) != ERROR_KEYS:
        return "error document", f"members {sorted(doc) if isinstance(doc, dict) else show(doc)}"
    error = doc["error"]
    if not isinstance(error, dict) or not isinstance(doc["next_actions"], list):
        return "error document", f"error {show(error)}, next_actions {show(doc['next_actions'])}"
    if not (isinstance(error.get("code"), str) and error["code"] and isinstance(error.get("message"), str)
            and isinstance(error.get("retryable"), bool)):
        return "error document", f"error {show(error)}"
    if error["code"] == "INTERNAL_ERROR":
        # An exception main caught but did not expect.
        return "internal error", error["message"][:300]
    return None


def run_main(main, path):
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = Capture(), Capture()
    try:
        status = main([path])
        return status, sys.stdout.buffer.getvalue(), sys.stderr.buffer.getvalue()
    finally:
        sys.stdout, sys.stderr = saved


def open_fds():
    out = {}
    for fd in map(int, os.listdir("/proc/self/fd")):
        try:
            out[fd] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass  # the listing's own
    return out


def restore(top, before, after):
    """Puts the project back as it was before a refusal that changed it, so
    that later mutations do not meet what it left."""
    for rel in sorted(after, reverse=True):
        if before.get(rel, "absent") != after[rel]:
            path = os.path.join(top, rel)
            if after[rel] is None:
                shutil.rmtree(path, ignore_errors=True)
            elif os.path.lexists(path):
                os.unlink(path)
    for rel in sorted(before):
        path = os.path.join(top, rel)
        if os.path.lexists(path):
            continue
        if before[rel] is None:
            os.mkdir(path)
        elif isinstance(before[rel], tuple):
            os.symlink(before[rel][1], path)
        else:
            Path(path).write_bytes(before[rel])


def mutation(seed, index, seen):
    """The configuration bytes of mutation index, its kind and what was done.
    Every LATE_EVERY-th takes the next of LATE, on fresh targets the first
    time round and on the base's the next; the others are drawn again (from
    the same generator) while they repeat an earlier configuration."""
    rng = random.Random(f"{seed}:{index}")
    if index % LATE_EVERY == 0:
        turn, which = divmod(index // LATE_EVERY, len(LATE))
        data, ops = mutate_late(base_config(), index, LATE[which], fresh=turn % 2 == 0)
        return data, "late", ops
    for _ in range(20):
        kind = rng.choices(("structure", "text"), weights=(78, 22))[0]
        if kind == "structure":
            # Changes below the inline policy each cost the core's policy
            # check: most structural mutations start without one.
            data, ops = mutate_structure(rng, base_config(policy=rng.random() < 0.3))
        else:
            data, ops = mutate_text(rng, base_config())
        digest = hashlib.sha256(data).digest()
        if digest not in seen:
            break
    seen.add(digest)
    return data, kind, ops


def drive(params_path):
    from vostrel.pipeline import main

    params = json.loads(Path(params_path).read_text())
    top, seed = params["top"], params["seed"]
    config_path = os.path.join(params["project"], CONFIG)
    scratch = os.environ["TMPDIR"]
    failures, codes, kinds, seconds, slowest, seen, cache = [], Counter(), Counter(), Counter(), [], set(), {}

    def fail(kind, index, ops, detail, data):
        failures.append({"kind": kind, "index": index, "mutation": ops, "detail": detail,
                         "config": data[:600].decode("utf-8", "replace")})

    # The base configuration commits: later mutations meet its delivery and workspace.
    Path(config_path).write_text(json.dumps(base_config()))
    first = run_main(main, config_path)
    if first[0] != 0:
        fail("base configuration refused", -1, [], first[2][:600].decode("utf-8", "replace"), b"")
    before = tree(top, config_path, cache)
    fds = open_fds()
    started = time.monotonic()
    for index in range(params["count"]):
        data, kind, ops = mutation(seed, index, seen)
        kinds[kind] += 1
        Path(config_path).write_bytes(data)
        Path(params["progress"]).write_text(json.dumps({"seed": seed, "index": index, "mutation": ops}))
        t0 = time.monotonic()
        try:
            status, out, err = run_main(main, config_path)
        except BaseException:
            status, err, wrong = None, b"", ("exception escaped main", traceback.format_exc()[-2000:])
        else:
            wrong = judge(status, out, err)
        spent = time.monotonic() - t0
        seconds[kind] += spent
        slowest = sorted(slowest + [(round(spent, 2), index, ops)], reverse=True)[:5]
        if wrong is not None:
            fail(wrong[0], index, ops, wrong[1], data)
        after = tree(top, config_path, cache)
        if status == 0:
            codes["(committed)"] += 1
            seconds["committed"] += spent
            before = after
        else:
            if wrong is None:
                codes[json.loads(err)["error"]["code"]] += 1
            if after != before:
                fail("refusal changed the project", index, ops,
                     f"{err[:300].decode('utf-8', 'replace')} changes: {tree_changes(before, after)[:12]}", data)
                restore(top, before, after)
                assert tree(top, config_path, cache) == before
        left = os.listdir(scratch)
        if left:
            fail("temporary leftover", index, ops, str(left[:5]), data)
            for name in left:
                shutil.rmtree(os.path.join(scratch, name), ignore_errors=True)
        now = open_fds()
        if len(now) > len(fds):
            fail("descriptor leak", index, ops, str({k: v for k, v in now.items() if k not in fds}), data)
            fds = now
    report = {"seed": seed, "count": params["count"], "seconds": round(time.monotonic() - started, 1),
              "mix": kinds, "seconds_by_kind": {k: round(v, 1) for k, v in seconds.items()}, "codes": codes,
              "slowest": slowest, "failures": failures}
    Path(params["report"]).write_text(json.dumps(report, ensure_ascii=True))


# ------------------------------------------------------------------ the test

def test_mutated_configurations_are_refused_with_a_document_and_change_nothing(env, tmp_path):  # noqa: F811
    top = tmp_path / "top"
    project = top / "project"
    (project / "data").mkdir(parents=True)
    (project / "data" / "events.csv").write_text("user_id,amount\nu1,3\nu2,4\n")
    (project / "notes").mkdir()
    (project / "notes" / "todo.txt").write_text("keep\n")
    # Beside the project, to see writes that escape it.
    (top / "victim").mkdir()
    (top / "victim" / "keep.txt").write_text("keep\n")
    (tmp_path / "tmp").mkdir()
    params = {"top": str(top), "project": str(project), "seed": SEED, "count": COUNT,
              "report": str(tmp_path / "report.json"), "progress": str(tmp_path / "progress.json")}
    (tmp_path / "params.json").write_text(json.dumps(params))
    child_env = dict(env, TMPDIR=str(tmp_path / "tmp"),
                     PYTHONPATH=os.pathsep.join((env["PYTHONPATH"], str(Path(__file__).parent))))
    try:
        out = subprocess.run([sys.executable, "-c", "import sys; from test_pipeline_mutations import drive; "
                              "drive(sys.argv[1])", str(tmp_path / "params.json")],
                             env=child_env, cwd=project, capture_output=True, timeout=900)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"seed {SEED}: stuck at {(tmp_path / 'progress.json').read_text()}") from None
    assert out.returncode == 0, (out.stderr[-3000:], (tmp_path / "progress.json").read_text())
    report = json.loads((tmp_path / "report.json").read_text())
    print(json.dumps({k: v for k, v in report.items() if k != "failures"}, indent=1))
    groups = {}
    for f in report["failures"]:
        groups.setdefault(f["kind"], []).append(f)
    lines = [f"{len(report['failures'])} failures; VOSTREL_MUTATION_SEED={SEED} repeats the same mutations"]
    for kind, found in sorted(groups.items()):
        lines.append(f"== {kind}: {len(found)}")
        # One example of each distinct outcome (the error document leads the detail).
        examples = {}
        for f in found:
            examples.setdefault(f["detail"][:160], f)
        for f in list(examples.values())[:8]:
            lines.append(f"  #{f['index']} {'; '.join(f['mutation'])}\n    {f['detail']}\n    config: {f['config']!r}")
    assert not groups, "\n".join(lines)
