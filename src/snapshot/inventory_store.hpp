// Inventories as workspace store objects.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "snapshot/inventory.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::snapshot {

// Publishes the inventory under its identity and returns it. An object
// already stored under that identity is kept, bytes and all, when it reads
// back with the same identity: root, mtime_ns and snapshot are not part of
// the identity, so its bytes may differ from this inventory's.
Result<std::string> publish_inventory(const store::WorkspaceStore& workspace, const DatasetInventory& inventory);
// Reads the object and requires its recomputed identity to be `identity`.
Result<DatasetInventory> load_stored_inventory(const store::WorkspaceStore& workspace, std::string_view identity);

}  // namespace vostrel_core::snapshot
