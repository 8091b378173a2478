"""The one door from the adapters to the bundled core."""

from __future__ import annotations

import json
import subprocess
from typing import Any, Dict

from vostrel._entry import core_executable


class ConsumptionError(Exception):
    """A refused training consumption: the core's error document, or the
    adapter's own finding about a shard, with a stable code."""

    def __init__(self, code: str, message: str, remediation: str | None = None):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.remediation = remediation


def call(command: str, *args: str) -> Dict[str, Any]:
    """Runs one core command and returns its parsed envelope."""
    out = subprocess.run([str(core_executable()), command, *args], capture_output=True)
    if out.returncode == 0:
        return json.loads(out.stdout)
    try:
        error = json.loads(out.stderr)["error"]
    except (ValueError, KeyError, TypeError):
        raise ConsumptionError("CORE_FAILED", out.stderr.decode(errors="replace").strip()) from None
    raise ConsumptionError(error["code"], error["message"], error.get("remediation"))
