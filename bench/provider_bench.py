"""Makes a Parquet source of ROWS rows, runs one transform through
build/provider_bench (staging, SQL gate, probe, provider execution,
independent verification, each timed) with the real DuckDB provider, and
times the same query in DuckDB's own Python API in this process, once
fetching the rows and once writing them as JSON.

Usage: provider_bench.py [ROWS] [DIR]
"""
import json
import site
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
out = Path(sys.argv[2] if len(sys.argv) > 2 else "/tmp/vostrel-provider-bench")
out.mkdir(parents=True, exist_ok=True)
root = Path(__file__).resolve().parent.parent
bench = root / "build" / "bench" / "provider_bench"
if not bench.exists():
    bench = root / "build" / "provider_bench"

source = out / "source.parquet"
rng = np.random.default_rng(7)
ids = rng.permutation(rows).astype(np.int64)
words = np.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"])
pq.write_table(pa.table({
    "id": pa.array(ids),
    "label": pa.array(rng.integers(0, 1000, rows, dtype=np.int32)),
    "score": pa.array(rng.random(rows)),
    "name": pa.array(words[rng.integers(0, len(words), rows)]),
}), source)

# The provider's interpreter: a virtual environment that sees the package
# and this interpreter's DuckDB, as the end-to-end tests make it.
venv = out / "provider-venv"
if not (venv / "bin" / "python").exists():
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
purelib = subprocess.run([str(venv / "bin" / "python"), "-I", "-c",
                          "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                         check=True, capture_output=True, text=True).stdout.strip()
(Path(purelib) / "vostrel_bench_paths.pth").write_text("\n".join([str(root / "python"), *site.getsitepackages()]) + "\n")

sql = "SELECT id, label, score, name FROM src WHERE label < ? ORDER BY id"
work = out / "work"
work.mkdir(exist_ok=True)
start = time.perf_counter()
done = subprocess.run([str(bench), str(venv / "bin" / "python"), str(source), str(work), sql, "500"],
                      capture_output=True, text=True)
total = time.perf_counter() - start
if done.returncode != 0:
    sys.exit(done.stderr)
figures = json.loads(done.stdout)
figures["native_total_s"] = round(total, 3)

con = duckdb.connect(config={"threads": 1})
start = time.perf_counter()
con.execute(f"CREATE TABLE src AS SELECT * FROM read_parquet('{source}')")
fetched = con.execute(sql, [500]).fetchall()
figures["duckdb_load_query_fetch_s"] = round(time.perf_counter() - start, 3)
start = time.perf_counter()
con.execute(f"COPY ({sql.replace('?', '500')}) TO '{out / 'duckdb.jsonl'}' (FORMAT JSON)")
figures["duckdb_query_copy_json_s"] = round(time.perf_counter() - start, 3)
figures["duckdb_rows"] = len(fetched)

print(json.dumps(figures, indent=2))
