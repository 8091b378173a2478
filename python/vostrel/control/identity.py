"""Content identities and canonical JSON, in the form the core uses: the
prefix, "_", and the BLAKE3-256 digest of the domain text, one NUL byte and
the compact JSON with members in ascending byte order."""

from __future__ import annotations

import json


def canonical_json(value) -> bytes:
    # Python's escapes are the canonical ones (short forms, lowercase \u00xx,
    # "/" and non-ASCII as themselves); keys sort by code point, which is the
    # byte order of their UTF-8 encodings.
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":"),
                      allow_nan=False).encode("utf-8")


def content_id(prefix: str, domain: str, value) -> str:
    import blake3

    h = blake3.blake3(domain.encode("utf-8") + b"\0")
    h.update(canonical_json(value))
    return prefix + "_" + h.hexdigest()


def pipeline_receipt_id(receipt: dict) -> str:
    """The identity of a pipeline receipt: over every member but its own."""
    body = {k: v for k, v in receipt.items() if k != "pipeline_receipt_id"}
    return content_id("piped", "vostrel-pipeline-receipt-v1", body)


def run_receipt_id(receipt: dict) -> str:
    body = {k: v for k, v in receipt.items() if k != "run_receipt_id"}
    return content_id("runrcpt", "vostrel-run-receipt-v1", body)


def pretty_json(value) -> bytes:
    return json.dumps(value, ensure_ascii=False, sort_keys=True, indent=2, allow_nan=False).encode("utf-8") + b"\n"
