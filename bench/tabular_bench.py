"""Makes a Parquet file (snappy, ten columns of mixed types) and a CSV file
of about SIZE_MB each, times pyarrow reading them on one thread, then runs
build/bench/tabular_bench on the same files. Then prepares a CSV of
PREPARE_ROWS rows end to end (prepare-plan, prepare-apply) with the peak
resident set size of each command.

Usage: tabular_bench.py [SIZE_MB] [DIR] [PREPARE_ROWS]
"""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

size_mb = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
out = Path(sys.argv[2] if len(sys.argv) > 2 else "/tmp/vostrel-tabular-bench")
prepare_rows = int(sys.argv[3]) if len(sys.argv) > 3 else 5000000
out.mkdir(parents=True, exist_ok=True)
root = Path(__file__).resolve().parent.parent
bench = root / "build" / "bench" / "tabular_bench"
if not bench.exists():
    bench = root / "build" / "tabular_bench"
core = root / "build" / "vostrel-core"

pa.set_cpu_count(1)
pa.set_io_thread_count(1)


def table(rows, seed):
    rng = np.random.default_rng(seed)
    words = np.array(["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"])
    return pa.table({
        "id": pa.array(np.arange(seed * rows, (seed + 1) * rows, dtype=np.int64)),
        "label": pa.array(rng.integers(0, 1000, rows, dtype=np.int32)),
        "score": pa.array(rng.random(rows)),
        "weight": pa.array(rng.random(rows, dtype=np.float32)),
        "flag": pa.array(rng.integers(0, 2, rows).astype(bool)),
        "name": pa.array(words[rng.integers(0, len(words), rows)]),
        "text": pa.array([f"row {i} text {i * 7919 % 100003}" for i in range(rows)]),
        "day": pa.array(rng.integers(0, 20000, rows, dtype=np.int32)).cast(pa.date32()),
        "at": pa.array(rng.integers(0, 2 ** 40, rows, dtype=np.int64)).cast(pa.timestamp("us")),
        "count": pa.array(rng.integers(-(2 ** 40), 2 ** 40, rows, dtype=np.int64)),
    })


def make(path, write, size):
    if path.exists() and path.stat().st_size >= size * 0.9:
        return
    chunk, seed = 200000, 0
    writer = None
    with open(path, "wb") as sink:
        while sink.tell() < size:
            t = table(chunk, seed)
            seed += 1
            writer = write(sink, t, writer)
        if writer is not None and hasattr(writer, "close"):
            writer.close()


def write_parquet(sink, t, writer):
    if writer is None:
        writer = pq.ParquetWriter(sink, t.schema, compression="snappy")
    writer.write_table(t, row_group_size=1000000)
    return writer


def write_csv(sink, t, writer):
    if writer is None:
        writer = pacsv.CSVWriter(sink, t.schema)
    writer.write_table(t)
    return writer


size = size_mb * 1000 * 1000
parquet_path, csv_path = out / "bench.parquet", out / "bench.csv"
make(parquet_path, write_parquet, size)
make(csv_path, write_csv, size)

for path, read in [(parquet_path, lambda p: pq.read_table(p, use_threads=False)),
                   (csv_path, lambda p: pacsv.read_csv(p, read_options=pacsv.ReadOptions(use_threads=False)))]:
    start = time.perf_counter()
    t = read(path)
    seconds = time.perf_counter() - start
    mb = os.path.getsize(path) / 1e6
    print(f"pyarrow {path.name} rows={t.num_rows} seconds={seconds:.3f} MB/s={mb / seconds:.1f}")
    del t
subprocess.run([str(bench), str(parquet_path), str(csv_path)], check=True)


def timed(*args):
    """Runs a command under /usr/bin/time; its wall time and peak resident set
    size (of the command alone: the rusage of a child forked from this large
    process would count the fork's pages too)."""
    start = time.perf_counter()
    child = subprocess.run(["/usr/bin/time", "-f", "%M", *map(str, args)], capture_output=True)
    seconds = time.perf_counter() - start
    if child.returncode != 0:
        sys.exit(f"{args[1]} failed: {child.stderr.decode()}")
    peak_kb = int(child.stderr.decode().strip().splitlines()[-1])
    return json.loads(child.stdout), seconds, peak_kb / 1024


prepare_dir = out / "prepare"
prepare_dir.mkdir(exist_ok=True)
prepare_csv = prepare_dir / f"rows-{prepare_rows}.csv"
if not prepare_csv.exists():
    t = table(prepare_rows, 0)
    pacsv.write_csv(t, prepare_csv)
recipe = {
    "namespace": "vostrel", "kind": "prepare", "schema_version": 1, "source": {"format": "csv"},
    "output": {"format": "jsonl"}, "id_field": "id",
    "steps": [
        {"op": "cast", "field": "id", "type": "integer"},
        {"op": "cast", "field": "score", "type": "number"},
        {"op": "trim", "fields": ["text"]},
        {"op": "case", "fields": ["name"], "mode": "upper"},
        {"op": "filter", "field": "flag", "predicate": "eq", "value": True},
        {"op": "dedupe", "by": ["id"], "keep": "first"},
    ],
}
(prepare_dir / "recipe.json").write_text(json.dumps(recipe))
for leftover in prepare_dir.glob("out*"):
    leftover.unlink()
mb = os.path.getsize(prepare_csv) / 1e6
planned, plan_s, plan_rss = timed(core, "prepare-plan", prepare_csv, "--recipe", prepare_dir / "recipe.json",
                                  "--output", prepare_dir / "out.jsonl", "--plan", prepare_dir / "out-plan.json")
artifact = planned["artifact"]
print(f"prepare-plan rows={artifact['source_rows']} MB={mb:.0f} seconds={plan_s:.3f} "
      f"rows/s={artifact['source_rows'] / plan_s:.0f} peak_rss_MB={plan_rss:.0f}")
applied, apply_s, apply_rss = timed(core, "prepare-apply", prepare_dir / "out-plan.json",
                                    "--accept-plan", artifact["plan_id"])
print(f"prepare-apply rows={artifact['source_rows']} written={artifact['output_rows']} seconds={apply_s:.3f} "
      f"rows/s={artifact['source_rows'] / apply_s:.0f} peak_rss_MB={apply_rss:.0f}")
