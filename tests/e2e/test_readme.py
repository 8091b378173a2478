"""The README's quickstart, run as its reader would: every command of the
fenced block marked `sh quickstart`, verbatim, with `vostrel` on the search
path."""

import json
import re
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
QUICKSTART = re.compile(r"^```sh quickstart\n(.*?)^```$", re.S | re.M)


def quickstart_script():
    blocks = QUICKSTART.findall((REPO / "README.md").read_text())
    assert len(blocks) == 1, "README.md holds one ```sh quickstart block"
    return blocks[0]


def test_readme_quickstart_runs_verbatim(provider_python, tmp_path):
    # `vostrel` as the installed entry point runs it: the package with the
    # built core, under an interpreter that has DuckDB.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    entry = bin_dir / "vostrel"
    entry.write_text(f'#!/bin/sh\nexec "{provider_python}" -c "from vostrel._entry import main; main()" "$@"\n')
    entry.chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(tmp_path)}
    run = subprocess.run(["bash", "-euo", "pipefail", "-c", quickstart_script()], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    docs = [json.loads(line) for line in run.stdout.splitlines()]
    assert [(d["kind"], d.get("decision")) for d in docs] == [
        ("dataset_inspection", "ready"),
        ("workspace_initialized", "ready"),
        ("change_declared", "edit"),
        ("changeset_staged", "review"),
        ("workspace_checked", "seal"),
        ("finding_page", None),
        ("dataset_sealed", "revision_created"),
        ("revision_page", "inspect"),
        ("training_bundle_created", "verify"),
        ("training_bundle_info", "ready"),
    ]
    check, findings, sealed, log, exported, verified = docs[4:]
    assert sorted(f["code"] for f in findings["findings"]) == ["RECORD_ADDED", "RECORD_MODIFIED"]
    assert sealed["artifact"]["revision_id"] == log["artifact"]["revisions"][0]["revision_id"]
    assert verified["artifact"]["bundle_id"] == exported["artifact"]["bundle_id"]
    lines = (tmp_path / "quickstart/dataset.jsonl").read_text().splitlines()
    assert [json.loads(line)["id"] for line in lines] == ["a", "b", "c"]
