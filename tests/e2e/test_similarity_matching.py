"""The near-duplicate matching against comparing every pair, on hash sets with
many near neighbours as well as spread-out ones."""

import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

from vostrel.similarity import matching  # noqa: E402

pytestmark = pytest.mark.python_side

N = 5000


def flip_bits(rng, hashes, flips, rate):
    for _ in range(flips):
        bit = np.uint64(1) << rng.integers(0, 64, size=len(hashes)).astype(np.uint64)
        hashes = np.where(rng.random(len(hashes)) < rate, hashes ^ bit, hashes)
    return hashes


def uniform(rng):
    return rng.integers(0, 2**64 - 1, size=N, dtype=np.uint64, endpoint=True)


def clusters(rng):
    # 250 originals with copies a few bits away: chains across the threshold.
    centres = uniform(rng)[:250]
    return flip_bits(rng, centres[rng.integers(0, 250, size=N)], 6, 0.5)


def copies(rng):
    # Most hashes repeated exactly, as re-saved identical images are.
    base = clusters(rng)[:400]
    return base[rng.integers(0, 400, size=N)]


def sparse_bits(rng):
    # Few set bits (flat images): every chunk key is crowded near zero.
    return flip_bits(rng, np.full(N, 1 << 63, dtype=np.uint64), 10, 0.4)


def one_chunk(rng):
    # All variation in the low 16 bits: one chunk carries every difference.
    return np.uint64(0xDEADBEEF_CAFE0000) | rng.integers(0, 1 << 16, size=N, dtype=np.uint64)


# With each distribution, the thresholds at which forced splits are checked too
# (crowded buckets make them slow, so those get a few).
DISTRIBUTIONS = [(uniform, range(17)), (clusters, range(17)), (copies, range(17)),
                 (sparse_bits, (0, 1, 6)), (one_chunk, (0, 1, 6))]


def oracle_distances(hashes):
    """Every pairwise distance, row block by row block."""
    out = np.empty((len(hashes), len(hashes)), dtype=np.int8)
    for start in range(0, len(hashes), 500):
        out[start:start + 500] = np.bitwise_count(hashes[start:start + 500, None] ^ hashes[None, :])
    return out


@pytest.mark.parametrize("make,forced", DISTRIBUTIONS, ids=[d[0].__name__ for d in DISTRIBUTIONS])
def test_matching_equals_all_pairs(make, forced):
    rng = np.random.default_rng(sum(map(ord, make.__name__)))
    hashes = make(rng)
    values = np.unique(hashes)
    dist = oracle_distances(values)
    full = oracle_distances(hashes)
    for threshold in range(17):
        i, j = np.nonzero(np.triu(dist <= threshold, k=1))
        expected = (i, j, dist[i, j])
        # The chosen split, pure pigeonhole (exact chunk keys) and a radius of
        # several bits per chunk; wide chunks take the sorted-search path.
        splits = (threshold + 1, max(1, (threshold + 1) // 2), 4) if threshold in forced else ()
        for chunks in (None, *splits):
            got = matching.distinct_pairs(values, threshold, chunks)
            for e, g in zip(expected, got):
                assert np.array_equal(e, g), (threshold, chunks)

        edges = np.nonzero(np.triu(full <= threshold, k=1))
        graph = coo_matrix((np.ones(len(edges[0])), edges), shape=(N, N))
        _, component = connected_components(graph, directed=False)
        groups = matching.group_hashes(hashes, threshold)
        # Same partition; each group is named by its first position.
        first = {}
        for pos, c in enumerate(component.tolist()):
            first.setdefault(c, pos)
        assert groups.tolist() == [first[c] for c in component.tolist()], threshold


def test_threshold_range():
    hashes = np.zeros(2, dtype=np.uint64)
    assert matching.group_hashes(hashes, 64).tolist() == [0, 0]
    for bad in (-1, 65, True):
        with pytest.raises(ValueError, match="threshold must be between 0 and 64"):
            matching.distinct_pairs(hashes, bad)
