"""The tool's error document, as the core prints it: `agent_api_version`,
`error` (`code`, `message` cut to 1024 bytes, `retryable`, optional
`remediation` and `details`) and `next_actions`, one compact line with its
members in byte order."""

from __future__ import annotations

import json
from typing import Any, Dict, Optional, Sequence

MAX_MESSAGE_BYTES = 1024
_RETRYABLE = frozenset({"UNSTAGED_CHANGES", "SOURCE_CHANGED", "WORKSPACE_BUSY", "STALE_INPUT"})


def cut_message(message: str) -> str:
    data = message.encode("utf-8", "replace")
    if len(data) <= MAX_MESSAGE_BYTES:
        return data.decode("utf-8")
    return data[:MAX_MESSAGE_BYTES - 3].decode("utf-8", "ignore") + "\u2026"


def error_document(code: str, message: str, remediation: Optional[str] = None,
                   next_actions: Sequence[Dict[str, Any]] = (), details: Optional[dict] = None) -> Dict[str, Any]:
    # Text that cannot be encoded (a lone surrogate from outside input) is shown replaced.
    message = message.encode("utf-8", "replace").decode("utf-8")
    error: Dict[str, Any] = {"code": code, "message": cut_message(message), "retryable": code in _RETRYABLE}
    if remediation:
        error["remediation"] = {"summary": remediation.encode("utf-8", "replace").decode("utf-8")}
    if details is not None:
        error["details"] = details
    return {"agent_api_version": 1, "error": error, "next_actions": list(next_actions)}


def document_line(document: dict) -> bytes:
    return json.dumps(document, ensure_ascii=False, sort_keys=True, separators=(",", ":")).encode(
        "utf-8", "replace") + b"\n"


class ToolError(Exception):
    """A refusal: the error document to print and the exit status."""

    def __init__(self, document: dict, status: int = 2):
        super().__init__(document.get("error", {}).get("message", ""))
        self.document = document
        self.status = status

    @classmethod
    def of(cls, code: str, message: str, remediation: Optional[str] = None,
           next_actions: Sequence[Dict[str, Any]] = (), details: Optional[dict] = None, status: int = 2):
        return cls(error_document(code, message, remediation, next_actions, details), status)

    @property
    def code(self) -> str:
        return self.document.get("error", {}).get("code", "")

    def line(self) -> bytes:
        return document_line(self.document)

    def __reduce__(self):
        return (type(self), (self.document, self.status))
