#!/usr/bin/env python3
"""Near-duplicate grouping of 64-bit perceptual hashes: multi-index hashing
against comparing every pair with NumPy, on one core.

  similarity_bench.py [N] [THRESHOLD]     (default 100000 hashes, threshold 6)

Prints, per hash distribution, the median of 5 runs of `group_hashes` and of
`distinct_pairs`, and the ratio of one all-pairs pass to that median.
"""

import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from vostrel.similarity import matching  # noqa: E402

ROUNDS = 5


def uniform(rng, n):
    return rng.integers(0, 2**64 - 1, size=n, dtype=np.uint64, endpoint=True)


def clusters(rng, n):
    # n/20 originals, each copy a few bits away: many near neighbours.
    centres = uniform(rng, n // 20)
    h = centres[rng.integers(0, len(centres), size=n)]
    for _ in range(6):
        bit = np.uint64(1) << rng.integers(0, 64, size=n).astype(np.uint64)
        h = np.where(rng.random(n) < 0.5, h ^ bit, h)
    return h


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    threshold = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        print(f"cpu {sorted(os.sched_getaffinity(0))}, numpy {np.__version__}")
    for make in (uniform, clusters):
        hashes = make(np.random.default_rng(7), n)
        values = np.unique(hashes)
        group_times = [timed(lambda: matching.group_hashes(hashes, threshold))[0] for _ in range(ROUNDS)]
        pair_times, pairs = zip(*(timed(lambda: matching.distinct_pairs(values, threshold))
                                  for _ in range(ROUNDS)))
        baseline, oracle = timed(lambda: matching.all_pairs(values, threshold))
        assert all(np.array_equal(a, b) for a, b in zip(pairs[0], oracle)), "index differs from all pairs"
        median = statistics.median(pair_times)
        print(f"{make.__name__:8} n={n} threshold={threshold} chunks={matching.choose_chunks(values, threshold)} "
              f"pairs={len(oracle[0])}: group_hashes median {statistics.median(group_times):.3f} s, "
              f"distinct_pairs median {median:.3f} s, all pairs {baseline:.2f} s "
              f"(x{baseline / median:.0f})")


if __name__ == "__main__":
    main()
