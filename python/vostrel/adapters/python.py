"""The plain Python consumer: the records of the plan's split as dicts."""

from __future__ import annotations

import os
from typing import Any, Dict, Iterator

from vostrel.adapters._consumption import open_consumption


def records(plan: "os.PathLike[str] | str", *, accept_plan: str) -> Iterator[Dict[str, Any]]:
    """Verifies the plan and its bundle now, then yields the split's records
    in the plan's shard order. Iterating to the end publishes the receipt."""
    consumption = open_consumption(plan, accept_plan, "python")
    return consumption.iterate(consumption.shards)
