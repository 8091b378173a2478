"""Content identities, the kinds of identity the package takes, and the JSON
forms of what it hashes, prints and writes.

An identity is the prefix, "_", and the BLAKE3-256 digest of the domain
text, one NUL byte and the payload. The canonical JSON is compact with
members in ascending byte order (the control plane's records, its printed
lines); the training consumption receipt and the provider's identity take
it with members in the order given."""

from __future__ import annotations

import json
from typing import Iterable, NamedTuple


class Kind(NamedTuple):
    """A kind of identity: its prefix and its domain text (the core's own
    for the kinds the core takes too)."""
    prefix: str
    domain: str

    def hasher(self, threads: bool = False):
        return hasher(self.domain, threads)

    def identity(self, h) -> str:
        """The identity of what h, a hasher of this kind, has taken."""
        return self.prefix + "_" + h.hexdigest()


PIPELINE = Kind("pipe", "vostrel-pipeline-v1")
PIPELINE_RECEIPT = Kind("piped", "vostrel-pipeline-receipt-v1")
RUN_RECEIPT = Kind("runrcpt", "vostrel-run-receipt-v1")
RUN_SOURCE = Kind("source", "vostrel-run-source-v1")
# The core's identities of a JSONL file's bytes and of a review report's.
RECORDSET = Kind("records", "vostrel-jsonl-recordset-v1")
REVIEW = Kind("review", "vostrel-review-v1")
TRAINING_SHARD = Kind("shard", "vostrel-training-shard-v1")
CONSUMPTION_RECEIPT = Kind("consumed", "vostrel-training-consumption-receipt-v1")
TRANSFORM_PROVIDER = Kind("provider", "vostrel-transform-provider-v1")
TRANSFORM_SOURCE = Kind("source", "vostrel-transform-source-v1")
TRANSFORM_SQL = Kind("sql", "vostrel-transform-sql-v1")
SIMILARITY_GROUP = Kind("simgroup", "vostrel-similarity-group-v1")


class NumberText(str):
    """A JSON number kept exactly as written."""


# ------------------------------------------------------------------ JSON forms

def canonical_json_sorted(value: object, errors: str = "strict") -> bytes:
    """The canonical JSON. Python's escapes are the canonical ones (short
    forms, lowercase \\u00xx, "/" and non-ASCII as themselves); keys sort by
    code point, which is the byte order of their UTF-8 encodings. errors is
    str.encode's: "replace" shows a lone surrogate of outside text as "?"."""
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":"),
                      allow_nan=False).encode("utf-8", errors)


def canonical_json_as_read(value: object) -> bytes:
    """The canonical JSON of a document read back with its numbers kept as
    written (NumberText): the bytes its writer hashed, whatever form it gave
    a number."""
    return _sorted_text(value).encode("utf-8")


def _sorted_text(value: object) -> str:
    if isinstance(value, NumberText):
        return str(value)
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + _sorted_text(value[k])
                              for k in sorted(value)) + "}"
    if isinstance(value, list):
        return "[" + ",".join(_sorted_text(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def canonical_json_as_given(value: object) -> bytes:
    """Compact JSON with only the standard escapes, members in the given order."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def json_line(value: object, errors: str = "strict") -> bytes:
    """The canonical JSON as one printed line: the control plane's envelopes
    and error documents."""
    return canonical_json_sorted(value, errors) + b"\n"


def pretty_json(value: object, sort_keys: bool = True, final_newline: bool = True) -> bytes:
    """Two-space indented JSON, members in byte order unless sort_keys is
    false. The files the control plane writes (markers, receipts, recipes,
    notes, policies) end in a line break; the similarity analysis document
    does not, nor does the training consumption receipt, whose members
    keep the receipt's own order."""
    text = json.dumps(value, ensure_ascii=False, sort_keys=sort_keys, indent=2, allow_nan=False).encode("utf-8")
    return text + b"\n" if final_newline else text


def ascii_json(value: object, sort_keys: bool = True) -> str:
    """Compact JSON with every character past ASCII escaped: the similarity
    command's result line (members in byte order), and the payload of a
    similarity group's identity (members as given)."""
    return json.dumps(value, sort_keys=sort_keys, separators=(",", ":"))


# ------------------------------------------------------------------ identities

def hasher(domain: str | None = None, threads: bool = False):
    """A BLAKE3-256 hasher that has taken the domain text and one NUL byte,
    when there is a domain; with threads it hashes large updates on every
    core (the digest is the same). ImportError without the blake3 package."""
    import blake3

    h = blake3.blake3(max_threads=blake3.blake3.AUTO) if threads else blake3.blake3()
    if domain is not None:
        h.update(domain.encode("utf-8") + b"\0")
    return h


def hex_digest(data: bytes) -> str:
    """The plain BLAKE3-256 digest of the bytes, as hexadecimal text."""
    h = hasher()
    h.update(data)
    return h.hexdigest()


def digest_id(kind: Kind, payload: bytes) -> str:
    h = kind.hasher()
    h.update(payload)
    return kind.identity(h)


class Hashed:
    """Chunks passed on unchanged while the identity of a kind is taken over
    their bytes."""

    def __init__(self, kind: Kind, chunks: Iterable[bytes]):
        self._kind = kind
        self._chunks = chunks
        self._hash = kind.hasher(threads=True)

    def __iter__(self):
        for chunk in self._chunks:
            self._hash.update(chunk)
            yield chunk

    def identity(self) -> str:
        return self._kind.identity(self._hash)


def stream_id(kind: Kind, chunks: Iterable[bytes]) -> str:
    """The identity of a kind over the bytes of the chunks."""
    hashed = Hashed(kind, chunks)
    for _ in hashed:
        pass
    return hashed.identity()


def content_id(kind: Kind, value: object) -> str:
    return digest_id(kind, canonical_json_sorted(value))


def pipeline_receipt_id(receipt: dict, as_read: bool = False) -> str:
    """The identity of a pipeline receipt: over every member but its own;
    as_read, of a receipt read back with its numbers as written."""
    body = {k: v for k, v in receipt.items() if k != "pipeline_receipt_id"}
    return digest_id(PIPELINE_RECEIPT, (canonical_json_as_read if as_read else canonical_json_sorted)(body))


def run_receipt_id(receipt: dict) -> str:
    body = {k: v for k, v in receipt.items() if k != "run_receipt_id"}
    return content_id(RUN_RECEIPT, body)
