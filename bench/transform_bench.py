"""transform-apply against the same query in DuckDB's own Python API, at each
of the given source sizes (default 250,000 and 1,000,000 CSV rows), side by
side: RUNS rounds (default 5), each an apply and then the peer writing the
same JSONL, so that both meet the same machine; the figures are medians and
the ratio is taken from them. The peer runs in this process with DuckDB
imported, and once more as a script of its own (interpreter start and import
included). The parts of a run are timed separately (staging, in-place output
verification, the SQL policy gate on a 64 KiB query) by
build/transform_parts_bench.

Usage: .venv/bin/python bench/transform_bench.py [ROWS ...]
"""
import json
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("VOSTREL_CORE_BUILD", REPO / "build"))
RUNS = int(os.environ.get("RUNS", "5"))
# CSV cells load as text in the provider, so the query casts.
SQL = ("SELECT CAST(id AS BIGINT) AS id, name, CAST(score AS BIGINT) AS score FROM events "
       "WHERE CAST(score AS BIGINT) % 10 < 5 ORDER BY id")
PEER_SCRIPT = """import sys, duckdb
con = duckdb.connect()
con.execute(sys.argv[1])
con.close()
"""


def provider_python(root):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True)
    python = root / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    Path(site, "vostrel-bench.pth").write_text(f"{sysconfig.get_paths()['purelib']}\n{REPO / 'python'}\n")
    return python


def timed(args, env=None):
    start = time.perf_counter()
    out = subprocess.run([str(a) for a in args], capture_output=True, env=env)
    elapsed = time.perf_counter() - start
    if out.returncode != 0:
        sys.exit(out.stderr.decode())
    return elapsed, json.loads(out.stdout) if out.stdout.strip() else None


def write_source(path, rows):
    with path.open("w") as f:
        f.write("id,name,score\n")
        for i in range(rows):
            # Not in id order, so the ORDER BY does work.
            k = (i * 7919) % rows
            f.write(f"{k},name{k % 1000},{(k * 31) % 1000}\n")


def bench(rows, tmp, env):
    import duckdb

    source = tmp / f"events-{rows}.csv"
    write_source(source, rows)
    out, peer_out = tmp / f"out-{rows}.jsonl", tmp / f"duck-{rows}.jsonl"
    receipt = Path(str(out) + ".vostrel.transform.json")
    core = BUILD / "vostrel-core"
    plan_s, planned = timed([core, "transform-plan", "--input", f"events={source}", "--sql", SQL, "--id-field", "id",
                             "--output", out, "--plan", tmp / f"plan-{rows}.json"], env)
    art = planned["artifact"]
    peer_sql = (f"COPY ({SQL.replace('FROM events', f'FROM read_csv({str(source)!r}, all_varchar = true)')}) "
                f"TO '{peer_out}' (FORMAT JSON)")

    applies, peers, scripts = [], [], []
    for _ in range(RUNS):
        out.unlink(missing_ok=True)
        receipt.unlink(missing_ok=True)
        applies.append(timed([core, "transform-apply", art["plan"], "--accept-plan", art["plan_id"]], env)[0])

        peer_out.unlink(missing_ok=True)
        start = time.perf_counter()
        con = duckdb.connect()
        con.execute(peer_sql)
        con.close()
        peers.append(time.perf_counter() - start)

        peer_out.unlink(missing_ok=True)
        scripts.append(timed([sys.executable, "-c", PEER_SCRIPT, peer_sql])[0])
    same_bytes = peer_out.read_bytes() == out.read_bytes() if peer_out.exists() else None
    apply_s, peer_s, script_s = (statistics.median(v) for v in (applies, peers, scripts))

    _, parts = timed([BUILD / "transform_parts_bench", source, out])
    return {
        "source_rows": rows, "output_rows": art["rows"], "output_bytes": art["bytes"], "runs": RUNS,
        "transform_plan_seconds": round(plan_s, 3),
        "transform_apply_seconds": round(apply_s, 3), "duckdb_python_seconds": round(peer_s, 3),
        "ratio": round(apply_s / peer_s, 2),
        "duckdb_script_seconds": round(script_s, 3), "ratio_to_script": round(apply_s / script_s, 2),
        "peer_writes_the_same_bytes": same_bytes,
        "staging_seconds": round(parts["staging_seconds"], 3),
        "verification_seconds": round(parts["verify_seconds"], 3),
        "policy_gate_seconds_64kib": parts["gate_seconds"], "policy_gate_sql_bytes": parts["gate_sql_bytes"],
    }


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [250_000, 1_000_000]
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        env = dict(os.environ, _VOSTREL_PROVIDER_PYTHON=str(provider_python(tmp / "venv")))
        results = [bench(rows, tmp, env) for rows in sizes]
    print(json.dumps(results, indent=2))
    for r in results:
        print(f"{r['source_rows']:>9} rows: transform-apply {r['transform_apply_seconds']:.3f} s, DuckDB "
              f"{r['duckdb_python_seconds']:.3f} s in process ({r['ratio']:.2f}x), "
              f"{r['duckdb_script_seconds']:.3f} s as a script ({r['ratio_to_script']:.2f}x); medians of {RUNS}",
              file=sys.stderr)


if __name__ == "__main__":
    main()
