"""Binds the identity of the installed DuckDB provider to a run's arguments."""

from __future__ import annotations

import json
import subprocess
import sys
from typing import List, Optional, Tuple

from vostrel._core import PROVIDER_PYTHON, run_process
from vostrel._identities import canonical_json_as_given

# Asks the provider interpreter, started as the core starts it, for the
# identity it reports to transforms; a missing or wrong DuckDB answers with
# the provider's failure code instead, and with why no DuckDB can be there
# when the interpreter is too old for it.
_IDENTITY_PROBE = """
import json, sys
from vostrel.providers import duckdb as p
try:
    answer = {"identity": p.provider_identity()}
except p.Failure as failure:
    answer = {"code": failure.code, "message": failure.message, "unsupported_python": p.unsupported_python()}
sys.stdout.write(json.dumps(answer))
"""


def provider_python(env: dict) -> str:
    return env.get(PROVIDER_PYTHON) or sys.executable


def provider_answer(env: dict) -> dict:
    """The provider interpreter's answer to the probe: its identity, or the
    code and message of what is missing; empty when it gave none."""
    try:
        out = run_process([provider_python(env), "-I", "-c", _IDENTITY_PROBE], {}, timeout=120)
        answer = json.loads(out.stdout)
    except (OSError, ValueError, subprocess.SubprocessError):
        return {}
    return answer if isinstance(answer, dict) else {}


def identity_text(answer: dict) -> Optional[str]:
    """The compact identity text of the provider's answer, or None when
    DuckDB or blake3 is missing; a DuckDB of another release gives a text the
    core refuses as an incompatible identity."""
    if "identity" in answer:
        return canonical_json_as_given(answer["identity"]).decode("utf-8")
    if answer.get("code") == "PROVIDER_INCOMPATIBLE":
        # Not an identity: the core answers PROVIDER_INCOMPATIBLE, quoting the reason.
        return json.dumps(answer.get("message") or "incompatible provider", ensure_ascii=False)
    return None


def bind_run_arguments(args: List[str], env: dict) -> Tuple[List[str], dict]:
    """The run arguments with the provider identity bound, and the provider's
    answer (empty when none was asked for). A resume takes everything from
    its plan, and an identity given by hand is kept."""
    if "--resume" in args or any(a == "--provider-identity" or a.startswith("--provider-identity=") for a in args):
        return list(args), {}
    if any(a in ("-h", "--help") for a in args):
        return list(args), {}
    answer = provider_answer(env)
    identity = identity_text(answer)
    return (list(args) if identity is None else [*args, "--provider-identity", identity]), answer
