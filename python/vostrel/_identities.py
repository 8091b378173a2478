"""Content identities and the two canonical JSON forms they are taken over.

An identity is the prefix, "_", and the BLAKE3-256 digest of the domain
text, one NUL byte and the payload. The control plane's records take the
compact JSON with members in ascending byte order; the training
consumption receipt takes it with members in the order given."""

from __future__ import annotations

import json
from typing import Iterable

PIPELINE_RECEIPT_DOMAIN = "vostrel-pipeline-receipt-v1"
RUN_RECEIPT_DOMAIN = "vostrel-run-receipt-v1"
# The core's identities of a JSONL file's bytes and of a review report's.
RECORDSET = ("records", "vostrel-jsonl-recordset-v1")
REVIEW = ("review", "vostrel-review-v1")


def canonical_json_sorted(value: object) -> bytes:
    # Python's escapes are the canonical ones (short forms, lowercase \u00xx,
    # "/" and non-ASCII as themselves); keys sort by code point, which is the
    # byte order of their UTF-8 encodings.
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":"),
                      allow_nan=False).encode("utf-8")


def canonical_json_as_given(value: object) -> bytes:
    """Compact JSON with only the standard escapes, members in the given order."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


def pretty_json(value: object) -> bytes:
    return json.dumps(value, ensure_ascii=False, sort_keys=True, indent=2, allow_nan=False).encode("utf-8") + b"\n"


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


def digest_id(prefix: str, domain: str, payload: bytes) -> str:
    h = hasher(domain)
    h.update(payload)
    return prefix + "_" + h.hexdigest()


class Hashed:
    """Chunks passed on unchanged while the identity of a kind (prefix,
    domain) is taken over their bytes."""

    def __init__(self, kind: tuple, chunks: Iterable[bytes]):
        self._prefix = kind[0]
        self._chunks = chunks
        self._hash = hasher(kind[1], threads=True)

    def __iter__(self):
        for chunk in self._chunks:
            self._hash.update(chunk)
            yield chunk

    def identity(self) -> str:
        return self._prefix + "_" + self._hash.hexdigest()


def stream_id(kind: tuple, chunks: Iterable[bytes]) -> str:
    """The identity of a kind (prefix, domain) over the bytes of the chunks."""
    hashed = Hashed(kind, chunks)
    for _ in hashed:
        pass
    return hashed.identity()


def content_id(prefix: str, domain: str, value: object) -> str:
    return digest_id(prefix, domain, canonical_json_sorted(value))


def pipeline_receipt_id(receipt: dict) -> str:
    """The identity of a pipeline receipt: over every member but its own."""
    body = {k: v for k, v in receipt.items() if k != "pipeline_receipt_id"}
    return content_id("piped", PIPELINE_RECEIPT_DOMAIN, body)


def run_receipt_id(receipt: dict) -> str:
    body = {k: v for k, v in receipt.items() if k != "run_receipt_id"}
    return content_id("runrcpt", RUN_RECEIPT_DOMAIN, body)
