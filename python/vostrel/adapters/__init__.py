"""Training consumers of verified bundles: a plain iterator (`python`), a
PyTorch dataset (`pytorch`) and Hugging Face datasets (`huggingface`).

Each opens an accepted consumption plan, verifies it and its bundle through
the core before handing out any record, checks every shard against its
identity as it is read, and publishes the training consumption receipt
(`vostrel.consumed.json`) in the plan's run directory once every record of
the split has crossed the adapter, across all workers.

The receipt's own identity is "consumed_" and the BLAKE3 digest of the
domain text "vostrel-training-consumption-receipt-v1", a zero byte, and the
receipt's compact JSON without that member, members in document order.
"""

from vostrel.adapters._consumption import CLAIM, RECEIPT_NAME, receipt_identity
from vostrel.adapters._core import ConsumptionError

__all__ = ["CLAIM", "RECEIPT_NAME", "ConsumptionError", "receipt_identity"]
