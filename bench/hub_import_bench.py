"""hf-import-apply from the local test Hub against curl plus b3sum of the same
files, in the same run: 4 files of 256 MiB and 5,000 files of 4 KiB.
Usage: hub_import_bench.py VOSTREL_CORE [SCALE]; SCALE (default 1) divides
the big file size. Prints wall seconds and peak RSS (KiB) of each side."""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from hub_server import HubServer  # noqa: E402


def timed(args, **kw):
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *args], capture_output=True, **kw)
    if r.returncode != 0:
        sys.exit(r.stderr.decode())
    rss = int(r.stderr.decode().strip().splitlines()[-1])
    return time.monotonic() - start, rss, r.stdout


def workload(core, name, files, scratch):
    server = HubServer()
    server.state.revisions["main"] = server.state.commit
    server.state.files = files
    env = {"PATH": os.environ["PATH"], "HOME": str(scratch), "HF_ENDPOINT": server.url}
    out, plan = scratch / f"{name}-out", scratch / f"{name}-plan.json"
    subprocess.run([core, "hf-import-plan", "acme/bench", "--include", "**", "--output", out, "--plan", plan],
                   check=True, capture_output=True, env=env)
    plan_id = json.loads(plan.read_text())["plan_id"]
    core_s, core_rss, _ = timed([core, "hf-import-apply", str(plan), "--accept-plan", plan_id], env=env)

    ref = scratch / f"{name}-curl"
    config = scratch / f"{name}-curl.cfg"
    with config.open("w") as f:
        for path in files:
            f.write(f'url = "{server.url}/datasets/acme/bench/resolve/{server.state.commit}/{path}"\n')
            f.write(f'output = "{ref / path}"\n')
    curl_s, curl_rss, _ = timed(["curl", "-sS", "--fail", "--create-dirs", "-K", str(config)])
    paths = [str(ref / p) for p in files]
    b3_s, b3_rss, _ = timed(["b3sum", "--num-threads", "1", *paths])
    server.close()
    print(f"{name}: vostrel-core apply {core_s:.2f} s, peak RSS {core_rss} KiB; "
          f"curl {curl_s:.2f} s (RSS {curl_rss} KiB) + b3sum {b3_s:.2f} s = {curl_s + b3_s:.2f} s")


def main():
    core = sys.argv[1]
    scale = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    with tempfile.TemporaryDirectory() as d:
        scratch = Path(d)
        big = (256 << 20) // scale
        workload(core, f"4 x {big >> 20} MiB", {f"big/{i}.bin": (big, bytes([65 + i])) for i in range(4)}, scratch)
        subprocess.run(["rm", "-rf", *map(str, scratch.glob("4 x*"))])
        small = {f"small/{i // 100}/{i}.csv": (4096, b"s") for i in range(5000)}
        workload(core, "5000 x 4 KiB", small, scratch)


if __name__ == "__main__":
    main()
