"""Validation of a JSON value against the core's served JSON Schemas.

Only the keywords those schemas use are understood; a schema with any other
keyword is refused outright, so a new keyword in a served schema fails here
loudly instead of being skipped."""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional, Tuple

_IGNORED = {"$schema", "description", "default", "title"}
_KNOWN = _IGNORED | {"type", "const", "enum", "pattern", "minLength", "maxLength", "minItems", "maxItems", "items",
                     "properties", "required", "additionalProperties", "oneOf", "minimum", "maximum",
                     "x-vostrel-max-utf8-bytes"}
_PATTERNS: Dict[str, "re.Pattern[str]"] = {}


class SchemaError(ValueError):
    """The value does not match; `where` is the path to the offending member."""

    def __init__(self, where: List[Any], message: str):
        super().__init__(message)
        self.where = where
        self.message = message

    def location(self) -> str:
        return "/".join(map(str, self.where)) or "(document)"


def _pattern(text: str) -> "re.Pattern[str]":
    # ECMA-262 semantics for the anchors these patterns use: "$" only at the very end.
    if text not in _PATTERNS:
        _PATTERNS[text] = re.compile(re.sub(r"(?<!\\)\$", r"\\Z", text))
    return _PATTERNS[text]


def _is_type(value: Any, name: str) -> bool:
    if name == "object":
        return isinstance(value, dict)
    if name == "array":
        return isinstance(value, list)
    if name == "string":
        return isinstance(value, str)
    if name == "boolean":
        return isinstance(value, bool)
    if name == "null":
        return value is None
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    raise ValueError(f"unsupported schema type {name!r}")


def _same(a: Any, b: Any) -> bool:
    # JSON equality: true is not 1, and 1 equals 1.0.
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    return type(a) is type(b) and a == b


def _describe(value: Any) -> str:
    for name in ("null", "boolean", "integer", "number", "string", "array", "object"):
        if _is_type(value, name):
            return name
    return type(value).__name__


def validate(value: Any, schema: Dict[str, Any]) -> None:
    """Raises SchemaError for the first mismatch, walking without recursion."""
    stack: List[Tuple[Any, Dict[str, Any], List[Any]]] = [(value, schema, [])]
    while stack:
        item, node, where = stack.pop()
        error = _check(item, node, where, stack)
        if error is not None:
            raise error


def _check(item: Any, node: Dict[str, Any], where: List[Any], stack) -> Optional[SchemaError]:
    unknown = set(node) - _KNOWN
    if unknown:
        raise ValueError(f"unsupported schema keywords {sorted(unknown)}")
    if "type" in node:
        names = node["type"] if isinstance(node["type"], list) else [node["type"]]
        if not any(_is_type(item, n) for n in names):
            return SchemaError(where, f"{_describe(item)} is not of type {' or '.join(names)}")
    if "const" in node and not _same(item, node["const"]):
        return SchemaError(where, f"must be {node['const']!r}")
    if "enum" in node and not any(_same(item, e) for e in node["enum"]):
        return SchemaError(where, f"must be one of {', '.join(map(str, node['enum']))}")
    if isinstance(item, str):
        if "minLength" in node and len(item) < node["minLength"]:
            return SchemaError(where, f"must hold at least {node['minLength']} characters")
        if "maxLength" in node and len(item) > node["maxLength"]:
            return SchemaError(where, f"must hold at most {node['maxLength']} characters")
        limit = node.get("x-vostrel-max-utf8-bytes")
        if limit is not None and len(item.encode("utf-8")) > limit:
            return SchemaError(where, f"exceeds {limit} UTF-8 bytes")
        if "pattern" in node and not _pattern(node["pattern"]).search(item):
            return SchemaError(where, f"{item!r} does not match {node['pattern']}")
    if isinstance(item, (int, float)) and not isinstance(item, bool):
        if "minimum" in node and item < node["minimum"]:
            return SchemaError(where, f"must be at least {node['minimum']}")
        if "maximum" in node and item > node["maximum"]:
            return SchemaError(where, f"must be at most {node['maximum']}")
    if isinstance(item, list):
        if "minItems" in node and len(item) < node["minItems"]:
            return SchemaError(where, f"must hold at least {node['minItems']} items")
        if "maxItems" in node and len(item) > node["maxItems"]:
            return SchemaError(where, f"must hold at most {node['maxItems']} items")
        if "items" in node:
            stack.extend((member, node["items"], where + [i]) for i, member in reversed(list(enumerate(item))))
    if isinstance(item, dict):
        for name in node.get("required", []):
            if name not in item:
                return SchemaError(where, f"{name!r} is a required member")
        properties = node.get("properties", {})
        if node.get("additionalProperties") is False:
            extra = sorted(set(item) - set(properties))
            if extra:
                return SchemaError(where, f"{extra[0]!r} is not an allowed member")
        for name in sorted(item, reverse=True):
            if name in properties:
                stack.append((item[name], properties[name], where + [name]))
    if "oneOf" in node:
        matched = 0
        for option in node["oneOf"]:
            try:
                validate(item, option)
                matched += 1
            except SchemaError:
                pass
        if matched != 1:
            return SchemaError(where, "must match exactly one of its alternatives")
    return None
