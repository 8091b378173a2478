"""The Hugging Face consumer: datasets.IterableDataset, or an in-memory
datasets.Dataset for splits that fit in memory."""

from __future__ import annotations

import os
from typing import Any, Dict, Iterator, List, Optional

import datasets
import pyarrow as pa

from vostrel.adapters._consumption import Consumption, ConsumptionError, open_consumption


def _generate(consumption: Consumption, shards: List[Dict[str, Any]]) -> Iterator[Dict[str, Any]]:
    # datasets hands each worker its part of the shard list.
    return consumption.iterate(shards)


def _features(consumption: Consumption) -> datasets.Features:
    # Every field of every record, each with the type all its values share.
    types = []
    for shard in consumption.shards:
        try:
            types.append(pa.schema(pa.array(consumption.read_shard(shard)).type))
        except (pa.ArrowInvalid, pa.ArrowTypeError) as e:
            raise ConsumptionError("INVALID_ARGUMENT",
                                   f"the records of {shard['relative_path']} have no common features: {e}",
                                   "pass features= explicitly") from None
    try:
        schema = pa.unify_schemas(types, promote_options="permissive")
    except (pa.ArrowInvalid, pa.ArrowTypeError) as e:
        raise ConsumptionError("INVALID_ARGUMENT", f"the records of the split have no common features: {e}",
                               "pass features= explicitly") from None
    return datasets.Features.from_arrow_schema(schema)


def iterable_dataset(plan: "os.PathLike[str] | str", *, accept_plan: str,
                     features: Optional[datasets.Features] = None) -> datasets.IterableDataset:
    """A streaming dataset of the split; with `features` absent they are
    inferred from the records (one reading pass). Iterating it to the end,
    in one process or across DataLoader workers, publishes the receipt."""
    consumption = open_consumption(plan, accept_plan, "huggingface")
    return datasets.IterableDataset.from_generator(
        _generate, features=features or _features(consumption),
        gen_kwargs={"consumption": consumption, "shards": consumption.shards})


def dataset(plan: "os.PathLike[str] | str", *, accept_plan: str,
            features: Optional[datasets.Features] = None) -> datasets.Dataset:
    """The whole split in memory; the receipt is published once it is built."""
    consumption = open_consumption(plan, accept_plan, "huggingface")
    rows = [r for shard in consumption.shards for r in consumption.read_shard(shard)]
    built = datasets.Dataset.from_list(rows, features=features)
    consumption.mark_crossed(consumption.shards)
    return built
