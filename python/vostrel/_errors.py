"""The tool's error document, as the core prints it: `agent_api_version`,
`error` (`code`, `message` cut to 1024 bytes, `retryable`, optional
`remediation` and `details`) and `next_actions`, one compact line with its
members in byte order; and `VostrelError`, what the API and the training
adapters raise with the members of such a document."""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

from vostrel._identities import json_line

MAX_MESSAGE_BYTES = 1024
_RETRYABLE = frozenset({"UNSTAGED_CHANGES", "SOURCE_CHANGED", "WORKSPACE_BUSY", "STALE_INPUT"})


def cut_message(message: str) -> str:
    """The core's cut: a message over 1024 bytes keeps its first 1021 bytes,
    less a character those would split, and ends in U+2026."""
    data = message.encode("utf-8", "replace")
    if len(data) <= MAX_MESSAGE_BYTES:
        return data.decode("utf-8")
    n = MAX_MESSAGE_BYTES - 3
    while n > 0 and data[n] & 0xC0 == 0x80:
        n -= 1
    return data[:n].decode("utf-8") + "\u2026"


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
    return json_line(document, errors="replace")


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


class VostrelError(Exception):
    """A failed command, with the members of its error document.

    It pickles with all its members, and can be rebuilt from its text alone,
    as PyTorch does with an error raised in a DataLoader worker: the code and
    message are recovered from the "<class>: CODE: message" line that ends
    the traceback in that text, or from the text itself when it is
    "CODE: message"."""

    def __init__(self, code: Optional[str] = None, message: Optional[str] = None,
                 remediation: Optional[str] = None, retryable: bool = False,
                 next_actions: Optional[List[dict]] = None, document: Optional[dict] = None, status: int = 2):
        text = None
        if code is None or message is None:
            text = str((code if message is None else message) or "")
            code, message = self._parse(text)
        super().__init__(f"{code}: {message}")
        if text is not None and text != str(self) and hasattr(self, "add_note"):
            # The text it was rebuilt from (a worker's traceback) stays in what is printed.
            self.add_note(text)
        self.code = code
        self.message = message
        self.remediation = remediation
        self.retryable = retryable
        self.next_actions = next_actions or []
        self.document = document or {}
        self.status = status

    @classmethod
    def _parse(cls, text: str) -> Tuple[str, str]:
        name = cls.__qualname__
        if cls.__module__ not in ("__main__", "builtins"):
            name = f"{cls.__module__}.{name}"
        # The last line naming the class right below a traceback's frames,
        # so that a message line of that shape is not taken for it.
        lines = text.split("\n")
        for i in range(len(lines) - 1, 0, -1):
            if lines[i].startswith(f"{name}: ") and lines[i - 1].startswith("  "):
                text = "\n".join(lines[i:])[len(name) + 2:]
                text = text[:-1] if text.endswith("\n") else text
                break
        found = re.fullmatch(r"([A-Z][A-Z0-9_]*): (.*)", text, re.DOTALL)
        return (found.group(1), found.group(2)) if found else ("INTERNAL_ERROR", text)

    def __reduce__(self):
        return (type(self), (self.code, self.message, self.remediation, self.retryable, self.next_actions,
                             self.document, self.status), dict(self.__dict__))

    @classmethod
    def from_document(cls, document: dict, status: int) -> "VostrelError":
        error = document.get("error", {})
        remediation = error.get("remediation")
        if isinstance(remediation, dict):
            remediation = remediation.get("summary")
        return cls(error.get("code", "INTERNAL_ERROR"), error.get("message", ""), remediation,
                   bool(error.get("retryable", False)), document.get("next_actions", []), document, status)


# Named, in tracebacks and pickles, as the public API has always named it.
VostrelError.__module__ = "vostrel.api"
