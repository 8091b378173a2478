"""Near duplicates, cross-split leakage and label conflicts of an image
inventory, and an offline HTML gallery of them.

    python -m vostrel.similarity INVENTORY --output REPORT [--baseline INVENTORY]
                                 [--threshold N] [--gallery HTML]
"""

from vostrel.similarity.analysis import (
    DEFAULT_THRESHOLD,
    Inventory,
    SimilarityError,
    analyse,
    document_bytes,
    group_id,
    inventory_from_json,
    load_inventory,
)
from vostrel.similarity.matching import distinct_pairs, group_hashes

__all__ = [
    "DEFAULT_THRESHOLD", "Inventory", "SimilarityError", "analyse", "distinct_pairs", "document_bytes",
    "group_hashes", "group_id", "inventory_from_json", "load_inventory",
]
