"""The test command's waits for its background jobs: never silent for long,
and the job's exit status passed through."""

import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("status", [0, 7])
def test_a_wait_says_what_it_waits_for_while_the_job_is_quiet(tmp_path, status):
    log = tmp_path / "job.log"
    script = (f'. "{REPO}/scripts/waiting"\n'
              f'(echo compiling one >"{log}"; sleep 2.5; echo compiling two >>"{log}"; sleep 2.5; exit {status}) &\n'
              f'waiting $! "the quiet job" "{log}"\necho "status $?"\n')
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60,
                          env={"PATH": "/usr/bin:/bin", "WAITING_EVERY": "2"})
    lines = done.stdout.splitlines()
    assert lines[-1] == f"status {status}", done
    said = lines[:-1]
    assert len(said) >= 2 and all(line.startswith("   ... waiting for the quiet job: ") for line in said), said
    assert said[0].endswith("s so far; last: compiling one") and said[-1].endswith("last: compiling two"), said
