"""Near-duplicate groups, cross-split leakage and label conflicts of one inventory.

A group is a connected component of the samples whose perceptual hashes lie
within the threshold of each other; exact copies (equal content) always join,
also when their bytes do not decode. A group spans splits (leakage) or holds
more than one label (conflict), or both.

Each group is named by a content identity: "simgroup_" and the lowercase
hexadecimal BLAKE3 digest of the domain text "vostrel-similarity-group-v1",
one zero byte, and the compact JSON object {"content_hashes": [...]} holding
the members' content hashes sorted, one per member (copies repeat). The name
follows the bytes of the members, not their paths, splits or labels.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import Dict, List, NamedTuple, Optional, Tuple, Union

from vostrel._documents import DocumentError, parse_document
from vostrel._files import read_regular
from vostrel._identities import SIMILARITY_GROUP, ascii_json, hasher, pretty_json
from vostrel._version import __version__
from vostrel.similarity import matching

try:
    import numpy as np
except ImportError:
    # The package still loads, so the command can say what to install.
    np = None

# The review's own default (`review --phash-threshold`), so both agree on "similar".
DEFAULT_THRESHOLD = 6
SCHEMA_VERSION = 1
# Groups up to this size list every pairwise distance; larger ones only the
# distance of each member to the first.
PAIR_LIMIT = 64
INVENTORY_LIMIT = 536870912

_CONTENT_HASH = re.compile(r"[0-9a-f]{64}\Z")
_PERCEPTUAL_HASH = re.compile(r"[0-9a-f]{16}\Z")
_SPLITS = ("test", "train", "val")

# No package of the tool is published yet: the extra comes from the wheel or checkout it was installed from.
INSTALL_REMEDIATION = ("Install numpy, pillow and blake3 (pip install numpy pillow blake3), or the tool with its "
                       "similarity extra from the wheel or checkout it was built from (pip install "
                       f"'dist/vostrel-{__version__}-py3-none-manylinux_2_31_x86_64.whl[similarity]' or pip "
                       "install './python[similarity]'), and run the command again.")
INVENTORY_REMEDIATION = "Name an inventory written by vostrel inventory and run the command again."


class SimilarityError(Exception):
    """A failure with the message a user reads, outermost context first, and
    what to do about it where there is something."""

    def __init__(self, message: str, remediation: Optional[str] = None):
        super().__init__(message)
        self.remediation = remediation

    def within(self, context: str, remediation: Optional[str] = None) -> "SimilarityError":
        return SimilarityError(f"{context}: {self}", self.remediation or remediation)


class Sample(NamedTuple):
    # A tuple: built once per record, several times faster than a frozen dataclass.
    relative_path: str
    split: str
    label: str
    content_hash: str
    perceptual_hash: Optional[str]
    width: Optional[int]
    height: Optional[int]


@dataclass(frozen=True)
class Inventory:
    root: str
    samples: List[Sample]


def _hasher(domain: Optional[str] = None):
    try:
        return hasher(domain)
    except ImportError as exc:
        raise SimilarityError("the blake3 package is not installed; install blake3 or the similarity extra",
                              INSTALL_REMEDIATION) from exc


def require_modules() -> None:
    """Refuses to go on without the packages the analysis needs."""
    if np is None:
        raise SimilarityError("the numpy package is not installed; install numpy or the similarity extra", INSTALL_REMEDIATION)
    _hasher()


def group_id(content_hashes) -> str:
    payload = ascii_json({"content_hashes": sorted(content_hashes)}, sort_keys=False)
    h = _hasher(SIMILARITY_GROUP.domain)
    h.update(payload.encode("ascii"))
    return SIMILARITY_GROUP.identity(h)


def _canonical_path(path: str, parts: List[str]) -> bool:
    return bool(path) and "\\" not in path and "" not in parts and "." not in parts and ".." not in parts


def _dimension(value) -> Optional[int]:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _sample(record, index: int) -> Sample:
    # Runs once per record of inventories of millions: plain lookups, no loops.
    if not isinstance(record, dict):
        raise SimilarityError(f"inventory record {index} is not an object")
    get = record.get
    path, split, label, content = get("relative_path"), get("split"), get("label"), get("content_hash")
    if not (isinstance(path, str) and isinstance(split, str) and isinstance(label, str)
            and isinstance(content, str)):
        name = next(n for n, v in (("relative_path", path), ("split", split), ("label", label),
                                   ("content_hash", content)) if not isinstance(v, str))
        raise SimilarityError(f"inventory record {index} has no text {name}")
    parts = path.split("/")
    if not _canonical_path(path, parts):
        raise SimilarityError("inventory path must be canonical and relative")
    if len(parts) < 3 or parts[0] not in _SPLITS or parts[0] != split or parts[1] != label:
        raise SimilarityError("inventory record does not match its ImageFolder path")
    if not _CONTENT_HASH.match(content):
        raise SimilarityError("inventory content hash must be 64 lowercase hex characters")
    phash = get("perceptual_hash")
    if phash is not None and not (isinstance(phash, str) and _PERCEPTUAL_HASH.match(phash)):
        raise SimilarityError("inventory perceptual hash must be 16 lowercase hex characters")
    return Sample(path, split, label, content, phash, _dimension(get("width")), _dimension(get("height")))


def inventory_from_json(text: Union[str, bytes]) -> Inventory:
    if isinstance(text, str):
        # A lone surrogate stays visible as bytes that are not UTF-8.
        text = text.encode("utf-8", "surrogatepass")
    try:
        doc = parse_document(text, "inventory")
    except DocumentError as exc:
        raise SimilarityError(str(exc)) from None
    if not isinstance(doc, dict):
        raise SimilarityError("inventory is not a JSON object")
    if doc.get("namespace") != "vostrel":
        raise SimilarityError(f"unsupported inventory namespace {doc.get('namespace')}")
    if doc.get("schema_version") not in (1, 2):
        raise SimilarityError(f"unsupported inventory schema {doc.get('schema_version')}")
    root, records = doc.get("root"), doc.get("records")
    if not isinstance(root, str) or not root or not isinstance(records, list):
        raise SimilarityError("inventory has no root or records")
    samples = [_sample(r, i) for i, r in enumerate(records)]
    paths = [s.relative_path for s in samples]
    if paths != sorted(set(paths)):
        raise SimilarityError("inventory records must be sorted by path and unique")
    return Inventory(root, samples)


def _os_message(exc: OSError) -> str:
    # read_regular's own refusals (not a regular file, too large) name no file.
    if exc.filename is None and exc.strerror:
        return exc.strerror
    return f"{exc.strerror} (os error {exc.errno})"


def load_inventory(path) -> Inventory:
    try:
        try:
            # The user's own path, links and all; the file itself must be regular,
            # and a FIFO in its place is refused instead of waited on.
            data = read_regular(os.path.realpath(path), INVENTORY_LIMIT, label="inventory")
        except OSError as exc:
            raise SimilarityError(_os_message(exc)) from None
        except ValueError as exc:  # a path with a NUL byte
            raise SimilarityError(str(exc)) from None
        return inventory_from_json(data)
    except SimilarityError as exc:
        raise exc.within(f"cannot load inventory {os.fspath(path)}", INVENTORY_REMEDIATION) from None


def _member_groups(samples: List[Sample], threshold: int, chunks: Optional[int]) -> List[List[int]]:
    """Indices of the samples of each group of two or more, each list ascending."""
    hashed = [i for i, s in enumerate(samples) if s.perceptual_hash is not None]
    owner: Dict[int, int] = {}
    labels = matching.group_hashes(matching.parse_hashes(samples[i].perceptual_hash for i in hashed),
                                   threshold, chunks)
    for position, root in enumerate(labels.tolist()):
        owner[hashed[position]] = hashed[root]
    # Equal bytes hash equally, so only undecodable copies still need joining.
    first_by_content: Dict[str, int] = {}
    for i, s in enumerate(samples):
        if s.perceptual_hash is None:
            owner[i] = first_by_content.setdefault(s.content_hash, i)
    members: Dict[int, List[int]] = {}
    for i in range(len(samples)):
        members.setdefault(owner[i], []).append(i)
    return [m for m in members.values() if len(m) > 1]


def _distances(group: List[Sample]) -> np.ndarray:
    """Pairwise distance matrix; samples without a hash are exact copies (0)."""
    if group[0].perceptual_hash is None:
        return np.zeros((len(group), len(group)), dtype=np.int64)
    h = matching.parse_hashes(s.perceptual_hash for s in group)
    return matching.popcount((h[:, None] ^ h[None, :]).ravel()).reshape(len(group), len(group))


def _group_document(group: List[Sample]) -> dict:
    if len(group) <= PAIR_LIMIT:
        dist = _distances(group)
        first = dist[0].tolist()
        pairs = [[i, j, int(dist[i, j])] for i in range(len(group)) for j in range(i + 1, len(group))]
    else:
        first = [0] * len(group)
        if group[0].perceptual_hash is not None:
            h = matching.parse_hashes(s.perceptual_hash for s in group)
            first = matching.popcount(h ^ h[0]).tolist()
        pairs = None
    splits = sorted({s.split for s in group})
    labels = sorted({s.label for s in group})
    contents = [s.content_hash for s in group]
    return {
        "group_id": group_id(contents),
        "cross_split": len(splits) > 1,
        "label_conflict": len(labels) > 1,
        "exact_copies": len(set(contents)) == 1,
        "splits": splits,
        "labels": labels,
        "members": [
            {
                "relative_path": s.relative_path,
                "split": s.split,
                "label": s.label,
                "content_hash": s.content_hash,
                "perceptual_hash": s.perceptual_hash,
                "width": s.width,
                "height": s.height,
                "distance_to_first": int(d),
            }
            for s, d in zip(group, first)
        ],
        "pairs": pairs,
    }


def join_tree(members: List[dict], threshold: int) -> List[Optional[Tuple[int, int]]]:
    """How a group holds together: for each member but the first, the member
    it joined through and their distance, at most the threshold. Members are
    reached from the first one link at a time, each through the nearest
    member of the step before; a member with the hash of an earlier one
    joins through that one at distance 0."""
    n = len(members)
    if members[0]["perceptual_hash"] is None:
        return [None] + [(0, 0)] * (n - 1)  # copies of bytes that do not decode
    values, first, inverse = np.unique(matching.parse_hashes(m["perceptual_hash"] for m in members),
                                       return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    a, b, d = matching.distinct_pairs(values, threshold)
    src, dst, dist = np.concatenate((a, b)), np.concatenate((b, a)), np.concatenate((d, d))
    step = np.full(len(values), -1, dtype=np.int64)
    via = np.full(len(values), -1, dtype=np.int64)
    via_distance = np.zeros(len(values), dtype=np.int64)
    step[inverse[0]] = 0
    level = 0
    while True:
        reach = (step[src] == level) & (step[dst] == -1)
        if not reach.any():
            break
        s, t, e = src[reach], dst[reach], dist[reach]
        order = np.lexsort((e, t))  # by target, nearest first
        t, keep = np.unique(t[order], return_index=True)
        step[t] = level + 1
        via[t] = s[order][keep]
        via_distance[t] = e[order][keep]
        level += 1
    out: List[Optional[Tuple[int, int]]] = [None] * n
    for i in range(1, n):
        v = int(inverse[i])
        if first[v] != i:
            out[i] = (int(first[v]), 0)
        elif step[v] > 0:  # always, in a group made at this threshold
            out[i] = (int(first[via[v]]), int(via_distance[v]))
    return out


def _groups(inventory: Inventory, threshold: int, chunks: Optional[int]) -> List[dict]:
    samples = inventory.samples
    groups = [_group_document([samples[i] for i in m]) for m in _member_groups(samples, threshold, chunks)]
    # Members are in path order and groups are disjoint: order groups by their first path.
    groups.sort(key=lambda g: g["members"][0]["relative_path"])
    return groups


def _signature(group: dict):
    return group["group_id"], tuple(m["relative_path"] for m in group["members"])


def _compare_with_baseline(groups: List[dict], before: List[dict]) -> dict:
    """Marks each group new, changed or unchanged against the baseline's groups;
    lists the baseline groups none of whose samples is grouped any more."""
    before_signatures = {_signature(g) for g in before}
    before_paths = {m["relative_path"] for g in before for m in g["members"]}
    now_paths = {m["relative_path"] for g in groups for m in g["members"]}
    counts = {"new": 0, "changed": 0, "unchanged": 0}
    for g in groups:
        if _signature(g) in before_signatures:
            status = "unchanged"
        elif any(m["relative_path"] in before_paths for m in g["members"]):
            status = "changed"
        else:
            status = "new"
        g["baseline_status"] = status
        counts[status] += 1
    resolved = sorted(g["group_id"] for g in before
                      if not any(m["relative_path"] in now_paths for m in g["members"]))
    return {"groups": len(before), **counts, "resolved": len(resolved), "resolved_group_ids": resolved}


def analyse(inventory: Inventory, threshold: int = DEFAULT_THRESHOLD, baseline: Optional[Inventory] = None,
            chunks: Optional[int] = None) -> dict:
    """The similarity analysis document of an inventory (and, given one, its
    comparison with a baseline inventory analysed at the same threshold)."""
    require_modules()
    matching.check_threshold(threshold)
    groups = _groups(inventory, threshold, chunks)
    leakage = [g["group_id"] for g in groups if g["cross_split"]]
    conflicts = [g["group_id"] for g in groups if g["label_conflict"]]
    doc = {
        "kind": "similarity_analysis",
        "schema_version": SCHEMA_VERSION,
        "threshold": threshold,
        "root": inventory.root,
        "summary": {
            "records": len(inventory.samples),
            "hashed_records": sum(1 for s in inventory.samples if s.perceptual_hash is not None),
            "groups": len(groups),
            "grouped_records": sum(len(g["members"]) for g in groups),
            "cross_split_groups": len(leakage),
            "label_conflict_groups": len(conflicts),
            "exact_copy_groups": sum(1 for g in groups if g["exact_copies"]),
        },
        "groups": groups,
        "cross_split_leakage": leakage,
        "label_conflicts": conflicts,
    }
    if baseline is not None:
        comparison = _compare_with_baseline(groups, _groups(baseline, threshold, chunks))
        doc["baseline"] = {"root": baseline.root, **comparison}
    return doc


def document_bytes(doc: dict) -> bytes:
    """The document's bytes: members in byte order at every depth, pretty, no final line break."""
    return pretty_json(doc, final_newline=False)
