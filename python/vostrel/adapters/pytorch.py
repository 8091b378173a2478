"""The PyTorch consumer: an IterableDataset over the plan's split."""

from __future__ import annotations

import os
from typing import Any, Dict, Iterator

from torch.utils.data import IterableDataset, get_worker_info

from vostrel.adapters._consumption import open_consumption


class TrainingDataset(IterableDataset):
    """The records of a verified consumption, as dicts.

    Each epoch orders the shards by `seed` and the epoch (`set_epoch`), and
    the records inside each shard too when `shuffle` is on; DataLoader
    workers take every n-th shard of that order, so each record is yielded
    exactly once per epoch, in the same order for the same seed and epoch.
    """

    def __init__(self, plan: "os.PathLike[str] | str", *, accept_plan: str, seed: int = 0,
                 shuffle: bool = True):
        super().__init__()
        self._consumption = open_consumption(plan, accept_plan, "pytorch")
        self.seed = seed
        self.shuffle = shuffle
        self.epoch = 0

    @property
    def records(self) -> int:
        """Records of the split, over all workers."""
        return self._consumption.records

    def set_epoch(self, epoch: int) -> None:
        self.epoch = epoch

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        info = get_worker_info()
        worker, workers = (0, 1) if info is None else (info.id, info.num_workers)
        if self.shuffle:
            order = self._consumption.shard_order(self.seed, self.epoch)
            mine = order[worker::workers]
            return self._consumption.iterate(mine, shuffle=f"{self.seed}/{self.epoch}")
        return self._consumption.iterate(self._consumption.shards[worker::workers])
