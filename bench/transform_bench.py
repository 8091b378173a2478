"""transform-plan + transform-apply over a 1,000,000-row CSV against the same
query in DuckDB's own Python API, with the parts of a run timed separately
(staging, in-place output verification, the SQL policy gate on a 64 KiB
query) by build/transform_parts_bench. transform-apply and the DuckDB run
are the medians of RUNS runs (default 5); the ratio is taken from them.

Usage: .venv/bin/python bench/transform_bench.py [ROWS]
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
# CSV cells load as text in the provider, so the query casts.
RUNS = int(os.environ.get("RUNS", "5"))
SQL = ("SELECT CAST(id AS BIGINT) AS id, name, CAST(score AS BIGINT) AS score FROM events "
       "WHERE CAST(score AS BIGINT) % 10 < 5 ORDER BY id")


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


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    import duckdb

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        source = tmp / "events.csv"
        with source.open("w") as f:
            f.write("id,name,score\n")
            for i in range(rows):
                # Not in id order, so the ORDER BY does work.
                k = (i * 7919) % rows
                f.write(f"{k},name{k % 1000},{(k * 31) % 1000}\n")
        env = dict(os.environ, _VOSTREL_PROVIDER_PYTHON=str(provider_python(tmp / "venv")))
        core = BUILD / "vostrel-core"

        plan_s, planned = timed([core, "transform-plan", "--input", f"events={source}", "--sql", SQL,
                                 "--id-field", "id", "--output", tmp / "out.jsonl", "--plan", tmp / "plan.json"], env)
        art = planned["artifact"]
        applies = []
        for _ in range(RUNS):
            (tmp / "out.jsonl").unlink(missing_ok=True)
            Path(str(tmp / "out.jsonl") + ".vostrel.transform.json").unlink(missing_ok=True)
            applies.append(timed([core, "transform-apply", art["plan"], "--accept-plan", art["plan_id"]], env)[0])
        apply_s = statistics.median(applies)

        ducks = []
        for _ in range(RUNS):
            (tmp / "duck.jsonl").unlink(missing_ok=True)
            start = time.perf_counter()
            con = duckdb.connect()
            con.execute(f"COPY ({SQL.replace('FROM events', f'FROM read_csv({str(source)!r}, all_varchar = true)')}) "
                        f"TO '{tmp / 'duck.jsonl'}' (FORMAT JSON)")
            con.close()
            ducks.append(time.perf_counter() - start)
        duck_s = statistics.median(ducks)

        parts_s, parts = timed([BUILD / "transform_parts_bench", source, tmp / "out.jsonl"])
        provider_s = plan_s - parts["staging_seconds"] - parts["verify_seconds"]
        print(json.dumps({
            "source_rows": rows, "output_rows": art["rows"], "output_bytes": art["bytes"],
            "transform_plan_seconds": round(plan_s, 3), "transform_apply_seconds": round(apply_s, 3),
            "duckdb_python_seconds": round(duck_s, 3), "ratio": round(apply_s / duck_s, 2), "runs": RUNS,
            "staging_seconds": round(parts["staging_seconds"], 3),
            "verification_seconds": round(parts["verify_seconds"], 3),
            "provider_round_trip_seconds_estimate": round(provider_s, 3),
            "policy_gate_seconds_64kib": parts["gate_seconds"], "policy_gate_sql_bytes": parts["gate_sql_bytes"],
        }, indent=2))


if __name__ == "__main__":
    main()
