"""snapshot, inventory and review killed with SIGKILL after a random delay
within their measured run time, onto nothing and onto an older output: the
output is absent, the complete previous file or the complete new one (only
hidden temporary names may be left beside it), and a rerun gives the exact
bytes of an undisturbed run and sweeps those hidden names."""

import io
import os
import shutil
import signal
import subprocess
import time

from PIL import Image

from .common import EXE, TRIALS, hidden, run, visible


def png(seed):
    buf = io.BytesIO()
    Image.new("RGB", (24, 24), color=(seed % 256, (seed * 7) % 256, (seed * 13) % 256)).save(buf, "PNG")
    return buf.getvalue()


def make_dataset(root, files, big):
    for i in range(files):
        path = root / ("train" if i % 3 else "test") / f"label{i % 5}" / f"img{i}.png"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(png(i))
    (root / "blobs").mkdir()
    for i in range(big):
        (root / "blobs" / f"blob{i}.bin").write_bytes(os.urandom(4 << 20))


def output_trials(tmp, rng, failures):
    """snapshot, inventory and review killed anywhere, onto nothing and onto an older output."""
    tally = {}
    make_dataset(tmp / "before", 300, 6)
    make_dataset(tmp / "after", 320, 6)
    out_dir = tmp / "out"
    out_dir.mkdir()
    commands = {
        "snapshot": lambda out: [EXE, "snapshot", str(tmp / "after"), "--output", str(out), "--threads", "2"],
        "inventory": lambda out: [EXE, "inventory", str(tmp / "after"), "--output", str(out), "--threads", "2"],
        "review": lambda out: [EXE, "review", f"path:{tmp / 'before'}", f"path:{tmp / 'after'}",
                               "--output", str(out), "--threads", "2"],
    }
    for name, command in commands.items():
        target = out_dir / f"{name}.json"
        started = time.monotonic()
        run(command(target))
        duration = time.monotonic() - started
        reference = target.read_bytes()
        # A different complete document stands in for an older output.
        older = reference.replace(b'"namespace"', b'"namespace" ', 1)
        counts = {"absent": 0, "previous": 0, "new": 0, "finished": 0}
        for trial in range(TRIALS):
            for leftover in out_dir.iterdir():
                leftover.unlink()
            with_previous = trial % 2 == 1
            if with_previous:
                target.write_bytes(older)
            proc = subprocess.Popen(command(target), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, duration * 1.1))
            finished = proc.poll() is not None
            if not finished:
                proc.send_signal(signal.SIGKILL)
            proc.wait()
            state = target.read_bytes() if target.exists() else None
            if state is None and not with_previous:
                counts["absent"] += 1
            elif state == older and with_previous:
                counts["previous"] += 1
            elif state == reference:
                counts["finished" if finished else "new"] += 1
            else:
                failures.append(f"{name} trial {trial}: output is neither absent, previous nor complete")
            names = visible(out_dir)
            if names not in ([], [target.name]):
                failures.append(f"{name} trial {trial}: visible leftovers {names}")
            run(command(target))
            if target.read_bytes() != reference:
                failures.append(f"{name} trial {trial}: the rerun did not converge")
            if hidden(out_dir):
                failures.append(f"{name} trial {trial}: leftovers after the rerun {hidden(out_dir)}")
        tally[name] = counts
        shutil.rmtree(out_dir)
        out_dir.mkdir()
    return tally
