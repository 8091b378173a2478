"""Strict reading of JSON documents that come from outside: UTF-8 only, no
repeated object member, no NaN, Infinity or number beyond a double's range
(unless numbers are kept as text), no lone surrogate in any text,
and a bounded nesting depth, each refused with a message instead of an
exception from deep inside the standard library."""

from __future__ import annotations

import json
import re
from typing import Any

from vostrel._identities import NumberText

# The core's own reader allows this many nested arrays and objects.
MAX_DEPTH = 128
# Only an escape can put a lone surrogate into decoded text.
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")


class DocumentError(ValueError):
    """A document that is not acceptable; the message names it."""


def _no_duplicates(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise DocumentError(f"duplicate JSON object member {key}")
        out[key] = value
    return out


def _no_constant(name: str):
    raise DocumentError(f"{name} is not a JSON number")


def _finite(text: str) -> float:
    value = float(text)
    if value in (float("inf"), float("-inf")):
        raise DocumentError(f"number {text[:40]} is out of range")
    return value


def _has_surrogate(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def check_value(value: Any, label: str, max_depth: int = MAX_DEPTH, texts: bool = True) -> None:
    """Refuses nesting beyond max_depth and, with texts, texts holding lone
    surrogates, without recursion."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, str):
            if texts and _has_surrogate(item):
                raise DocumentError(f"{label} holds a text with a lone surrogate")
        elif isinstance(item, (dict, list)):
            if depth > max_depth:
                raise DocumentError(f"{label} nests deeper than {max_depth} levels")
            if isinstance(item, dict):
                for key, member in item.items():
                    if texts and _has_surrogate(key):
                        raise DocumentError(f"{label} holds a member name with a lone surrogate")
                    stack.append((member, depth + 1))
            else:
                stack.extend((member, depth + 1) for member in item)


def parse_document(data: bytes, label: str, max_depth: int = MAX_DEPTH, numbers_as_text: bool = False) -> Any:
    """The JSON value of the bytes, or DocumentError naming what is wrong.
    With numbers_as_text every number is a NumberText."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise DocumentError(f"{label} is not valid UTF-8: {exc.reason} at byte {exc.start}") from None
    try:
        numbers = ({"parse_int": NumberText, "parse_float": NumberText} if numbers_as_text
                   else {"parse_float": _finite})
        value = json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constant, **numbers)
    except RecursionError:
        raise DocumentError(f"{label} nests deeper than {max_depth} levels") from None
    except DocumentError as exc:
        raise DocumentError(f"{label} is invalid JSON: {exc}") from None
    except ValueError as exc:
        raise DocumentError(f"{label} is invalid JSON: {exc}") from None
    check_value(value, label, max_depth, texts=_SURROGATE_ESCAPE.search(text) is not None)
    return value
