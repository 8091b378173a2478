"""Runs core commands and reads their envelopes and error documents."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path
from typing import Optional, Sequence

from vostrel._errors import ToolError, error_document
from vostrel._files import die_with_parent


class CoreFailure(ToolError):
    """A failed step: the error document to print and the exit status."""


class Core:
    """The bundled core. Its processes die with this one, and inherit the
    descriptors in pass_fds (the locks held), so a lock outlives no child."""

    def __init__(self, exe: Path, env: dict, cwd: Optional[Path] = None):
        self.exe = Path(exe)
        self.env = env
        self.cwd = cwd
        self.pass_fds: Sequence[int] = ()

    def raw(self, args: Sequence) -> subprocess.CompletedProcess:
        return subprocess.run([str(self.exe), *map(str, args)], capture_output=True, env=self.env, cwd=self.cwd,
                              preexec_fn=die_with_parent(), pass_fds=tuple(self.pass_fds))

    def __call__(self, *args) -> dict:
        """The envelope of a successful command; a failure carries the
        core's own error document."""
        out = self.raw(args)
        if out.returncode != 0:
            raise CoreFailure(parse_error(out.stderr, out.returncode), out.returncode)
        return json.loads(out.stdout)


def parse_error(stderr: bytes, status: int) -> dict:
    try:
        doc = json.loads(stderr.decode("utf-8").strip().splitlines()[-1])
        if isinstance(doc, dict) and isinstance(doc.get("error"), dict):
            return doc
    except (ValueError, IndexError, UnicodeDecodeError):
        pass
    text = stderr.decode("utf-8", "replace").strip()
    return error_document("INTERNAL_ERROR", text or f"the core exited with status {status}")
