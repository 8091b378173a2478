"""Exact Hamming-distance matching of 64-bit perceptual hashes.

Multi-index hashing: the 64 bits are cut into m chunks. Two hashes within
distance r differ in at most r // m bits of at least one chunk (otherwise
every chunk would differ in more, and the total would exceed r), so probing
each chunk's bucket table with every key within that radius finds all pairs;
a popcount of the whole XOR then keeps exactly the pairs within r. The chunk
count is chosen by an estimate of the work, and when no split beats comparing
every pair (small inputs, high thresholds), every pair is compared instead.
"""

from __future__ import annotations

from itertools import combinations
from math import comb
from typing import Optional, Tuple

try:
    import numpy as np
except ImportError:
    # The package still loads, so the command can say what to install.
    np = None

HASH_BITS = 64
MAX_THRESHOLD = 64
# Chunks up to this width get a direct bucket table; wider ones a sorted search.
TABLE_BITS = 22
# Candidate pairs expanded at once: bounds the memory of a dense bucket.
PAIR_BLOCK = 1 << 21
# Probe keys computed at once (queries times flip masks).
PROBE_BLOCK = 1 << 22

Pairs = Tuple["np.ndarray", "np.ndarray", "np.ndarray"]

_BYTE_BITS = None if np is None else np.array([bin(i).count("1") for i in range(256)], dtype=np.uint8)


def popcount(values: np.ndarray) -> np.ndarray:
    """Set bits of each 64-bit value, as int64."""
    values = np.ascontiguousarray(values, dtype=np.uint64)
    count = getattr(np, "bitwise_count", None)  # NumPy 2.0 and later
    if count is not None:
        return count(values).astype(np.int64)
    return _BYTE_BITS[values.view(np.uint8).reshape(-1, 8)].sum(axis=1, dtype=np.int64)


def parse_hashes(texts) -> np.ndarray:
    """16-digit lowercase hexadecimal hash texts as uint64 values."""
    texts = list(texts)
    if not texts:
        return np.zeros(0, dtype=np.uint64)
    return np.frombuffer(bytes.fromhex("".join(texts)), dtype=">u8").astype(np.uint64)


def check_threshold(threshold: int) -> None:
    if isinstance(threshold, bool) or not isinstance(threshold, int) or not 0 <= threshold <= MAX_THRESHOLD:
        raise ValueError(f"threshold must be between 0 and {MAX_THRESHOLD}")


def _chunk_layout(chunks: int):
    """(shift, width) of each chunk, widths as equal as possible."""
    base, extra = divmod(HASH_BITS, chunks)
    layout, shift = [], 0
    for k in range(chunks):
        width = base + (1 if k < extra else 0)
        layout.append((shift, width))
        shift += width
    return layout


def _ball(width: int, radius: int) -> int:
    return sum(comb(width, k) for k in range(min(radius, width) + 1))


def _collisions(hashes: np.ndarray, shift: int, width: int) -> float:
    """Pairs of hashes that share this chunk's key, each counted from both sides."""
    keys = (hashes >> np.uint64(shift)) & np.uint64((1 << width) - 1)
    if width <= TABLE_BITS:
        counts = np.bincount(keys.astype(np.int64), minlength=1 << width)
    else:
        counts = np.unique(keys, return_counts=True)[1]
    return float(np.dot(counts.astype(np.float64), counts))


# Work of one candidate pair and one probe, in units of one pair compared by all_pairs.
CANDIDATE_COST = 6.0
PROBE_COST = 4.0


def _uniform_cost(n: int, threshold: int, chunks: int) -> float:
    """Probes plus expected candidates of a split, for spread-out hashes."""
    radius = threshold // chunks
    return sum(n * _ball(w, radius) * (PROBE_COST + CANDIDATE_COST * n / float(1 << w))
               for _, w in _chunk_layout(chunks))


def _index_cost(hashes: np.ndarray, threshold: int, chunks: int, bound: float) -> float:
    """The uniform estimate, plus candidates scaled by how crowded each chunk's
    buckets really are (clustered hashes crowd them); stops once above bound."""
    n = len(hashes)
    radius = threshold // chunks
    cost = _uniform_cost(n, threshold, chunks)
    for shift, width in _chunk_layout(chunks):
        if cost >= bound:
            break
        # Equal keys collide as often as the buckets are crowded; the keys
        # within the radius are assumed to be crowded alike.
        uniform = n * n / float(1 << width)
        crowding = max(1.0, _collisions(hashes, shift, width) / max(uniform, 1.0))
        cost += n * _ball(width, radius) * CANDIDATE_COST * (n / float(1 << width)) * (crowding - 1.0)
    return cost


def choose_chunks(hashes: np.ndarray, threshold: int) -> Optional[int]:
    """The cheapest chunk count, or None when comparing every pair is cheaper."""
    n = len(hashes)
    best, best_cost = None, float(n) * (n - 1) / 2.0
    # Cheapest-looking splits first, so the bound skips most bucket counts.
    splits = sorted(range(1, min(threshold + 1, HASH_BITS) + 1), key=lambda c: _uniform_cost(n, threshold, c))
    for chunks in splits:
        cost = _index_cost(hashes, threshold, chunks, best_cost)
        if cost < best_cost:
            best, best_cost = chunks, cost
    return best


def _flip_masks(width: int, radius: int) -> np.ndarray:
    masks = [0]
    for k in range(1, min(radius, width) + 1):
        for bits in combinations(range(width), k):
            mask = 0
            for bit in bits:
                mask |= 1 << bit
            masks.append(mask)
    return np.array(masks, dtype=np.uint64)


def _sorted_pairs(a: list, b: list, d: list) -> Pairs:
    if not a:
        empty = np.zeros(0, dtype=np.int64)
        return empty, empty.copy(), empty.copy()
    a, b, d = np.concatenate(a), np.concatenate(b), np.concatenate(d)
    order = np.lexsort((b, a))
    return a[order], b[order], d[order]


def all_pairs(hashes: np.ndarray, threshold: int) -> Pairs:
    """Every pair i < j within the threshold, by comparing all of them."""
    hashes = np.ascontiguousarray(hashes, dtype=np.uint64)
    n = len(hashes)
    rows = max(1, PAIR_BLOCK // max(n, 1))
    out_a, out_b, out_d = [], [], []
    for start in range(0, n, rows):
        stop = min(n, start + rows)
        dist = popcount((hashes[start:stop, None] ^ hashes[None, :]).ravel()).reshape(stop - start, n)
        i, j = np.nonzero(dist <= threshold)
        i += start
        keep = i < j
        i, j = i[keep], j[keep]
        out_a.append(i)
        out_b.append(j)
        out_d.append(dist[i - start, j])
    if not out_a:
        return _sorted_pairs(out_a, out_b, out_d)
    # Row blocks in order and row-major nonzero: already sorted by (i, j).
    return np.concatenate(out_a), np.concatenate(out_b), np.concatenate(out_d)


def _expand(queries: np.ndarray, lo: np.ndarray, counts: np.ndarray, order: np.ndarray):
    """Yields (query, match) index arrays for the bucket ranges, in bounded blocks."""
    ends = np.cumsum(counts)
    total = int(ends[-1]) if len(ends) else 0
    if total == 0:
        return
    cuts = np.searchsorted(ends, np.arange(PAIR_BLOCK, total, PAIR_BLOCK), side="left") + 1
    bounds = [0, *np.unique(cuts).tolist(), len(counts)]
    for first, last in zip(bounds, bounds[1:]):
        if first >= last:
            continue
        cnt = counts[first:last]
        size = int(cnt.sum())
        if size == 0:
            continue
        starts = np.cumsum(cnt) - cnt
        offsets = np.arange(size, dtype=np.int64) - np.repeat(starts, cnt)
        yield np.repeat(queries[first:last], cnt), order[np.repeat(lo[first:last], cnt) + offsets]


def index_pairs(hashes: np.ndarray, threshold: int, chunks: int) -> Pairs:
    """Every pair i < j within the threshold, by multi-index hashing over `chunks` chunks."""
    hashes = np.ascontiguousarray(hashes, dtype=np.uint64)
    n = len(hashes)
    if not 1 <= chunks <= HASH_BITS:
        raise ValueError(f"chunks must be between 1 and {HASH_BITS}")
    layout = _chunk_layout(chunks)
    radius = threshold // chunks
    out_a, out_b, out_d = [], [], []
    all_queries = np.arange(n, dtype=np.int64)
    for c, (shift, width) in enumerate(layout):
        keys = (hashes >> np.uint64(shift)) & np.uint64((1 << width) - 1)
        masks = _flip_masks(width, radius)
        order = np.argsort(keys, kind="stable")
        if width <= TABLE_BITS:
            ikeys = keys.astype(np.int64)
            starts = np.concatenate(([0], np.cumsum(np.bincount(ikeys, minlength=1 << width))))
        else:
            sorted_keys = keys[order]
        per_block = max(1, PROBE_BLOCK // max(n, 1))
        for m0 in range(0, len(masks), per_block):
            block = masks[m0:m0 + per_block]
            probe = (keys[None, :] ^ block[:, None]).ravel()
            queries = np.tile(all_queries, len(block))
            if width <= TABLE_BITS:
                iprobe = probe.astype(np.int64)
                lo = starts[iprobe]
                counts = starts[iprobe + 1] - lo
            else:
                lo = np.searchsorted(sorted_keys, probe, side="left")
                counts = np.searchsorted(sorted_keys, probe, side="right") - lo
            for q, j in _expand(queries, lo, counts, order):
                keep = q < j
                q, j = q[keep], j[keep]
                x = hashes[q] ^ hashes[j]
                d = popcount(x)
                keep = d <= threshold
                # A pair counts in the first chunk that can find it, so each is kept once.
                for prev_shift, prev_width in layout[:c]:
                    part = (x >> np.uint64(prev_shift)) & np.uint64((1 << prev_width) - 1)
                    keep &= popcount(part) > radius
                out_a.append(q[keep])
                out_b.append(j[keep])
                out_d.append(d[keep])
    return _sorted_pairs(out_a, out_b, out_d)


def distinct_pairs(hashes: np.ndarray, threshold: int, chunks: Optional[int] = None) -> Pairs:
    """Pairs i < j of hashes within the threshold, sorted by (i, j), with their distances.

    `chunks` forces multi-index hashing with that many chunks; by default the
    cheaper of the index and comparing every pair is used. Equal hashes are
    paired like any other, so callers with many copies pass distinct values.
    """
    check_threshold(threshold)
    hashes = np.ascontiguousarray(hashes, dtype=np.uint64)
    if chunks is None:
        chunks = choose_chunks(hashes, threshold)
        if chunks is None:
            return all_pairs(hashes, threshold)
    return index_pairs(hashes, threshold, chunks)


def components(n: int, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Connected components of n nodes and the edges (a, b): for each node the
    smallest node of its component."""
    parent = np.arange(n, dtype=np.int64)
    if len(a) == 0:
        return parent
    a = np.asarray(a, dtype=np.int64)
    b = np.asarray(b, dtype=np.int64)
    while True:
        pa, pb = parent[a], parent[b]
        if np.array_equal(pa, pb):
            return parent
        # Hook each root onto the smaller root across an edge, then flatten.
        low = np.minimum(pa, pb)
        np.minimum.at(parent, pa, low)
        np.minimum.at(parent, pb, low)
        while True:
            grand = parent[parent]
            if np.array_equal(grand, parent):
                break
            parent = grand


def group_hashes(hashes: np.ndarray, threshold: int, chunks: Optional[int] = None) -> np.ndarray:
    """For each hash, the smallest index of its group: the connected component
    of the pairs within the threshold, equal hashes included."""
    check_threshold(threshold)
    hashes = np.ascontiguousarray(hashes, dtype=np.uint64)
    values, first, inverse = np.unique(hashes, return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    a, b, _ = distinct_pairs(values, threshold, chunks)
    roots = components(len(values), a, b)
    # Name each group by the first input position holding any of its values.
    lowest = np.full(len(values), len(hashes), dtype=np.int64)
    np.minimum.at(lowest, roots, first)
    return lowest[roots][inverse]
