"""A verified training consumption: the plan the caller accepted, its shards
read and checked against their identities, and the receipt published once
every record of the split has been handed out.

Workers of one run may be separate processes, so the progress lives in the
run directory: one marker file per shard whose records have all been handed
out, created atomically; whoever completes the set publishes the receipt.
"""

from __future__ import annotations

import errno
import json
import os
import random
from typing import Any, Dict, Iterable, Iterator, List, Optional

from vostrel._errors import error_document
from vostrel._files import create_file_at, open_dir, open_dir_below, read_regular, sync_dir
from vostrel._identities import (
    CONSUMPTION_RECEIPT,
    TRAINING_SHARD,
    Kind,
    canonical_json_as_given,
    digest_id,
    pretty_json,
)
from vostrel.adapters._core import ConsumptionError, call

RECEIPT_NAME = "vostrel.consumed.json"
PROGRESS_DIR = ".vostrel-consumption"
CLAIM = "all_verified_split_records_crossed_adapter_boundary_at_least_once"
# The core writes no plan file larger than this.
PLAN_LIMIT = 4194304

Record = Dict[str, Any]
Shard = Dict[str, Any]


def _identity(kind: Kind, payload: bytes) -> str:
    try:
        return digest_id(kind, payload)
    except ImportError:
        raise ConsumptionError("ADAPTER_UNAVAILABLE", "training adapters need the blake3 package",
                               "install with pip install 'vostrel[pytorch]', 'vostrel[huggingface]' "
                               "or pip install blake3") from None


def receipt_identity(receipt: Dict[str, Any]) -> str:
    """The receipt's "consumed_" identity over all its other members, in
    the receipt's own order."""
    payload = {k: v for k, v in receipt.items() if k != "consumption_receipt_id"}
    return _identity(CONSUMPTION_RECEIPT, canonical_json_as_given(payload))


def _stale(detail: str) -> ConsumptionError:
    return ConsumptionError("STALE_CONSUMPTION_INPUT",
                            f"training consumption bundle or split changed after planning: {detail}")


class Consumption:
    """One accepted, verified plan. Plain data, so it pickles into workers."""

    def __init__(self, runtime: Dict[str, Any]):
        self.plan_id: str = runtime["consumption_plan_id"]
        self.run_id: str = runtime["run_id"]
        self.consumer: str = runtime["consumer"]
        self.bundle_id: str = runtime["bundle_id"]
        self.split: str = runtime["split"]
        self.records: int = runtime["records"]
        self.plan_path: str = runtime["plan_path"]
        self.run_dir: str = runtime["run_dir"]
        self.bundle_dir: str = os.path.dirname(runtime["manifest_path"])
        self.shards: List[Shard] = list(runtime["shards"])

    # ------------------------------------------------------------ reading

    def read_shard(self, shard: Shard) -> List[Record]:
        """The records of one shard, only once its bytes match the identity,
        size and record count the verified plan gives for it."""
        data = self._shard_bytes(shard)
        if _identity(TRAINING_SHARD, data) != shard["shard_id"]:
            raise _stale(f"{shard['relative_path']} does not match its shard identity")
        lines = data.split(b"\n")
        if lines[-1] != b"" or len(lines) - 1 != shard["records"]:
            raise _stale(f"{shard['relative_path']} does not hold {shard['records']} records")
        records = []
        for line in lines[:-1]:
            record = json.loads(line)
            if not isinstance(record, dict):
                raise _stale(f"{shard['relative_path']} holds a record that is not an object")
            records.append(record)
        return records

    def _shard_bytes(self, shard: Shard) -> bytes:
        # Opened below the bundle directory one component at a time, never
        # through a symbolic link, without blocking on a FIFO, and bounded
        # by the planned size.
        parts = shard["relative_path"].split("/")
        if any(p in ("", ".", "..") for p in parts):
            raise _stale(f"{shard['relative_path']} is not a plain relative path")
        try:
            root = os.open(self.bundle_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                parent = open_dir_below(root, parts[:-1])
            finally:
                os.close(root)
            try:
                data = read_regular(parts[-1], shard["bytes"], dir_fd=parent, label=shard["relative_path"])
            finally:
                os.close(parent)
        except OSError as e:
            if e.errno in (errno.EINVAL, errno.EFBIG):
                raise _stale(f"{shard['relative_path']} is not the planned regular file") from None
            raise ConsumptionError("CONSUMPTION_IO_ERROR",
                                   f"cannot read training shard {shard['relative_path']}: {e}") from None
        if len(data) != shard["bytes"]:
            raise _stale(f"{shard['relative_path']} is not the planned regular file")
        return data

    def iterate(self, shards: Iterable[Shard], shuffle: Optional[str] = None) -> Iterator[Record]:
        """Hands out the records of the given shards, shard by shard; a shard
        counts as crossed once the caller has asked past its last record.
        With a shuffle seed, each shard's records come in a seeded order."""
        for shard in shards:
            records = self.read_shard(shard)
            if shuffle is not None:
                random.Random(f"{shuffle}/{shard['shard_id']}").shuffle(records)
            yield from records
            self.mark_crossed([shard])

    def shard_order(self, seed: Any, epoch: int) -> List[Shard]:
        """The plan's shards in an order fixed by the seed and the epoch."""
        order = list(self.shards)
        random.Random(f"{seed}/{epoch}").shuffle(order)
        return order

    # ------------------------------------------------------------ progress

    def _progress_dir(self) -> str:
        return os.path.join(self.run_dir, PROGRESS_DIR, self.plan_id)

    @staticmethod
    def _marker(shard: Shard) -> str:
        return f"{shard['index']:05d}.{shard['shard_id']}"

    def mark_crossed(self, shards: Iterable[Shard]) -> None:
        """Records that every record of these shards crossed the boundary,
        and publishes the receipt when that completes the split."""
        progress = self._progress_dir()
        os.makedirs(progress, exist_ok=True)
        for shard in shards:
            try:
                os.close(os.open(os.path.join(progress, self._marker(shard)),
                                 os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644))
            except FileExistsError:
                pass
        sync_dir(progress)
        if set(map(self._marker, self.shards)) <= set(os.listdir(progress)):
            self._publish_receipt()

    # ------------------------------------------------------------ receipt

    def receipt(self) -> Dict[str, Any]:
        receipt: Dict[str, Any] = {
            "namespace": "vostrel",
            "kind": "training_consumption_receipt",
            "schema_version": 1,
            "consumption_receipt_id": "",
            "consumption_plan_id": self.plan_id,
            "run_id": self.run_id,
            "consumer": self.consumer,
            "bundle_id": self.bundle_id,
            "split": self.split,
            "records": self.records,
            "shards": len(self.shards),
            "claim": CLAIM,
            "plan": self.plan_path,
            "run_dir": self.run_dir,
        }
        receipt["consumption_receipt_id"] = receipt_identity(receipt)
        return receipt

    def _publish_receipt(self) -> None:
        # Published without replacing: concurrent completions publish one file, once.
        text = pretty_json(self.receipt(), sort_keys=False, final_newline=False)
        fd = open_dir(self.run_dir)
        try:
            try:
                create_file_at(fd, RECEIPT_NAME, text, 0o644)
            except FileExistsError:
                if read_regular(RECEIPT_NAME, len(text) + 1, dir_fd=fd) != text:
                    raise ConsumptionError(
                        "CONSUMPTION_RECEIPT_CONFLICT",
                        f"{os.path.join(self.run_dir, RECEIPT_NAME)} holds the receipt of another training "
                        "consumption") from None
        finally:
            os.close(fd)


def _plan_identity(plan: str) -> Optional[str]:
    """The identity a plan file holds, or None when it cannot be read."""
    try:
        doc = json.loads(read_regular(plan, PLAN_LIMIT, label="training consumption plan"))
    except (OSError, ValueError):
        return None
    found = doc.get("consumption_plan_id") if isinstance(doc, dict) else None
    return found if isinstance(found, str) else None


def _not_accepted(error: ConsumptionError, plan: str, accept_plan: str) -> ConsumptionError:
    """The core's refusal of an identity the plan does not have, naming the one it has."""
    actual = _plan_identity(plan)
    if actual is None:
        return error
    message = f"{error.message}: {plan} is plan {actual}, not {accept_plan}"
    remediation = (f'Pass accept_plan="{actual}" if that is the plan to consume: a run names it as '
                   "execution.accept_plan (its top-level consumption_id is the run's own binding, not this plan).")
    actions = [{"command": "consume-info", "args": [plan, "--verify", "--accept-plan", actual]}]
    document = error_document(error.code, message, remediation, actions)
    return ConsumptionError(error.code, message, remediation, error.retryable, actions, document, error.status)


def open_consumption(plan: "os.PathLike[str] | str", accept_plan: str, consumer: str) -> Consumption:
    """Verifies the accepted plan and its bundle through the core, and checks
    that the plan binds this adapter."""
    try:
        envelope = call("consume-info", os.fspath(plan), "--verify", "--accept-plan", accept_plan)
    except ConsumptionError as e:
        if e.code != "CONSUMPTION_NOT_AUTHORIZED":
            raise
        raise _not_accepted(e, os.fspath(plan), accept_plan) from None
    consumption = Consumption(envelope["artifact"])
    if consumption.consumer != consumer:
        raise ConsumptionError("INVALID_ARGUMENT",
                               f"training consumption plan binds the {consumption.consumer} adapter, "
                               f"not {consumer}")
    return consumption
