"""Runs the bundled vostrel-core executable with this process's arguments.

Every command but `run` is handed to the core as it is (exec, so the same
bytes and exit status). `run` is planned by the core with the identity of the
installed DuckDB provider bound, and an executable plan is then executed and
delivered by the control plane.
"""

from __future__ import annotations

import sys

from vostrel import _stop


def main() -> None:
    if sys.argv[1:2] == ["run"]:
        # A Ctrl-C from here on ends the run with its error document.
        _stop.early()
    from vostrel._core import core_environment, core_executable, exec_core

    exe = core_executable()
    if not exe.is_file():
        sys.stderr.write(f"vostrel: the bundled core is missing at {exe}\n")
        sys.exit(2)
    env = core_environment()
    args = sys.argv[1:]
    if args and args[0] == "run":
        # Imported here: every other command only execs the core, which
        # takes a closed standard descriptor as it is.
        from vostrel._core import hold_standard_descriptors
        from vostrel.control.execute import run_command

        hold_standard_descriptors()
        sys.exit(run_command(exe, args[1:], env))
    exec_core(exe, args, env)
