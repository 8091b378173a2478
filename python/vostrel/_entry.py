"""Runs the bundled vostrel-core executable with this process's arguments."""

import os
import sys
from pathlib import Path

PROVIDER_PYTHON = "_VOSTREL_PROVIDER_PYTHON"


def core_executable() -> Path:
    return Path(__file__).resolve().parent / "_bin" / "vostrel-core"


def main() -> None:
    exe = core_executable()
    if not exe.is_file():
        sys.stderr.write(f"vostrel: the bundled core is missing at {exe}\n")
        sys.exit(2)
    env = dict(os.environ)
    # The transform provider runs under the interpreter that runs this entry.
    env.setdefault(PROVIDER_PYTHON, sys.executable)
    os.execve(str(exe), [str(exe), *sys.argv[1:]], env)
