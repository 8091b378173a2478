import os
import subprocess
import sys

import pytest

pytestmark = pytest.mark.python_side


def run_entry(package_root, *args, extra_env=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(package_root)
    env.pop("_VOSTREL_PROVIDER_PYTHON", None)
    if extra_env:
        env.update(extra_env)
    return subprocess.run([sys.executable, "-m", "vostrel", *args], capture_output=True, env=env)


def test_entry_passes_arguments_and_status(python_package):
    out = run_entry(python_package, "--version")
    assert out.returncode == 0
    assert out.stdout == b"vostrel-core 0.9.0\n"


def test_entry_sets_provider_python_only_when_unset(python_package, tmp_path):
    # A stand-in core that reports the variable shows what the entry passed on.
    fake_pkg = tmp_path / "vostrel"
    import shutil

    shutil.copytree(python_package / "vostrel", fake_pkg)
    probe = fake_pkg / "_bin" / "vostrel-core"
    probe.unlink()
    probe.write_text('#!/bin/sh\nprintf "%s" "$_VOSTREL_PROVIDER_PYTHON"\nexit 7\n')
    probe.chmod(0o755)

    out = run_entry(tmp_path)
    assert out.returncode == 7
    assert out.stdout.decode() == sys.executable

    out = run_entry(tmp_path, extra_env={"_VOSTREL_PROVIDER_PYTHON": "/opt/python"})
    assert out.stdout.decode() == "/opt/python"


def test_provider_check_knows_where_duckdb_cannot_be_installed(monkeypatch):
    from pathlib import Path

    monkeypatch.syspath_prepend(str(Path(__file__).resolve().parents[2] / "python"))
    from vostrel.providers import duckdb as provider

    for version, reason in [
        ((3, 9, 2, "final", 0), "DuckDB 1.5 needs Python 3.10 or later, and this interpreter is Python 3.9.2"),
        ((3, 10, 0, "final", 0), None),
        ((3, 13, 1, "final", 0), None),
    ]:
        monkeypatch.setattr(sys, "version_info", version)
        assert provider.unsupported_python() == reason, version
        # What a transform without DuckDB says to do: nothing that fails to install.
        monkeypatch.setitem(sys.modules, "duckdb", None)
        try:
            provider.provider_identity()
        except provider.Failure as failure:
            assert (failure.code, failure.message) == ("PROVIDER_UNAVAILABLE", "the duckdb package is not installed")
            assert (failure.remediation == "Install the provider with pip install 'vostrel[duckdb]'.") == (
                reason is None), failure.remediation
            if reason:
                assert "Python 3.10 or later" in failure.remediation
        else:
            raise AssertionError("no DuckDB, yet an identity")
