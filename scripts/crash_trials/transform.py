"""transform-apply killed with SIGKILL anywhere: the output and its receipt
are absent or complete, the DuckDB provider dies with the core, and a rerun
converges and sweeps what the kill left."""

import json
import os
import signal
import subprocess
import time

from .common import EXE, TRIALS, hidden, no_provider_within, provider_python, run


def transform_trials(root, rng, failures):
    """transform-apply killed anywhere: in staging, the probe, the query, the
    verification or the publication of output and receipt."""
    root.mkdir()
    python = provider_python(root / "provider-venv")
    env = dict(os.environ, _VOSTREL_PROVIDER_PYTHON=str(python))
    # A query that keeps DuckDB busy for about a second, so that many kills
    # land while the provider runs.
    (root / "events.csv").write_text("id,name,score\n" + "".join(
        f"{i},n{i % 97},{i * 7919 % 1000}\n" for i in range(20000)))
    (root / "factor.csv").write_text("k\n" + "".join(f"{i}\n" for i in range(60)))
    out_dir = root / "out"
    out_dir.mkdir()
    target = out_dir / "out.jsonl"
    receipt = out_dir / "out.jsonl.vostrel.transform.json"
    sql = ("SELECT CAST(e.id AS BIGINT) AS id, min(e.name) AS name, count(*) AS n FROM events e "
           "JOIN factor a ON true JOIN factor b ON true GROUP BY e.id ORDER BY id")
    planned = json.loads(run([EXE, "transform-plan", "--input", f"events={root / 'events.csv'}", "--input",
                              f"factor={root / 'factor.csv'}", "--sql", sql, "--id-field", "id", "--output",
                              str(target), "--plan", str(root / "plan.json")], env).stdout)["artifact"]
    command = [EXE, "transform-apply", planned["plan"], "--accept-plan", planned["plan_id"]]
    started = time.monotonic()
    run(command, env)
    duration = time.monotonic() - started
    reference, reference_receipt = target.read_bytes(), receipt.read_bytes()
    counts = {"absent": 0, "previous": 0, "new": 0, "finished": 0}
    for trial in range(TRIALS):
        target.unlink()
        receipt.unlink()
        proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, duration * 1.1))
        finished = proc.poll() is not None
        if not finished:
            proc.send_signal(signal.SIGKILL)
        proc.wait()
        # The parent-death signal ends it at once; its own watch within a tenth of a second.
        if not no_provider_within(python, 0.3):
            failures.append(f"transform trial {trial}: the provider outlived the killed core")
        state = target.read_bytes() if target.exists() else None
        if state is None:
            counts["absent"] += 1
        elif state == reference:
            counts["finished" if finished else "new"] += 1
        else:
            failures.append(f"transform trial {trial}: output is neither absent nor complete")
        if receipt.exists() and (state is None or receipt.read_bytes() != reference_receipt):
            failures.append(f"transform trial {trial}: a receipt without its complete output")
        run(command, env)
        if target.read_bytes() != reference or receipt.read_bytes() != reference_receipt:
            failures.append(f"transform trial {trial}: the rerun did not converge")
        if hidden(out_dir):
            failures.append(f"transform trial {trial}: leftovers after the rerun {hidden(out_dir)}")
    return counts
