"""The benchmarks' quick modes, run as smoke tests of the benches themselves (not timed)."""
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def test_jsonl_road_bench_quick(core_exe, tmp_path):
    run = subprocess.run([sys.executable, REPO / "bench/jsonl_road_bench.py", "--quick", "--tmp", tmp_path,
                          f"ours={core_exe.parent}"], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr + run.stdout
    lines = run.stdout.splitlines()
    # Both profiles at both record sizes, each with its peers and our build.
    titles = [line for line in lines if line.endswith(": peers")]
    assert [t.split(",")[0] for t in titles] == ["ascii", "ascii", "text", "text"], run.stdout
    assert sum(line.startswith("inspect (1 core)") for line in lines) == 4
    # The write-bound commands have a floor column.
    export = [line.split() for line in lines if line.startswith("export ") and not line.startswith("export --")]
    assert len(export) == 4 and all(len(row) == 6 for row in export), run.stdout


def test_status_history_bench_quick(core_exe, tmp_path):
    run = subprocess.run([sys.executable, REPO / "bench/status_history_bench.py", "--quick", "--tmp", tmp_path,
                          f"ours={core_exe}", "--baseline", core_exe.parent], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr + run.stdout
    lines = run.stdout.splitlines()
    # A row per measure at each depth, with the ratio against the baseline; git beside status.
    for what in ("status", "first status", "begin", "stage"):
        rows = [line.split() for line in lines if line.strip().startswith(what + " ") and "vs" not in line]
        rows = [row for row in rows if what != "status" or row[1] != "status"]
        assert len(rows) == 2 and all(row[-1].endswith("x") for row in rows), run.stdout
