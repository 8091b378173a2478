"""The one door from the adapters to the bundled core."""

from __future__ import annotations

import json
import os
from typing import Any, Dict

from vostrel._core import Core, core_executable, parse_error
from vostrel._errors import VostrelError


class ConsumptionError(VostrelError):
    """A refused training consumption: the core's error document, or the
    adapter's own finding about a shard, with a stable code."""


def call(command: str, *args: str) -> Dict[str, Any]:
    """Runs one core command and returns its parsed envelope."""
    out = Core(core_executable(), dict(os.environ)).raw([command, *args])
    if out.returncode == 0:
        return json.loads(out.stdout)
    raise ConsumptionError.from_document(parse_error(out.stderr, out.returncode), out.returncode)
