"""Runs core commands and reads their envelopes and error documents."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path
from typing import Optional, Sequence


class CoreFailure(Exception):
    """A failed step: the error document to print and the exit status."""

    def __init__(self, document: dict, status: int = 2):
        super().__init__(document.get("error", {}).get("message", ""))
        self.document = document
        self.status = status

    @classmethod
    def of(cls, code: str, message: str, remediation: Optional[str] = None, retryable: bool = False):
        error = {"code": code, "message": message, "retryable": retryable}
        if remediation:
            error["remediation"] = {"summary": remediation}
        return cls({"agent_api_version": 1, "error": error, "next_actions": []})

    def line(self) -> bytes:
        return json.dumps(self.document, ensure_ascii=False, sort_keys=True, separators=(",", ":")).encode() + b"\n"


class Core:
    def __init__(self, exe: Path, env: dict, cwd: Optional[Path] = None):
        self.exe = Path(exe)
        self.env = env
        self.cwd = cwd

    def raw(self, args: Sequence) -> subprocess.CompletedProcess:
        return subprocess.run([str(self.exe), *map(str, args)], capture_output=True, env=self.env, cwd=self.cwd)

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
    return {"agent_api_version": 1, "next_actions": [],
            "error": {"code": "INTERNAL_ERROR", "message": text or f"the core exited with status {status}",
                      "retryable": False}}
