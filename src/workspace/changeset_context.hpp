// The loaded and mutually verified state of one staged ImageFolder change:
// its declaration and changeset, HEAD's inventory and the staged candidate.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "snapshot/inventory.hpp"
#include "store/changeset.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::workspace {

struct ChangesetContext {
    store::DatasetChangeset changeset;
    Path state_dir;
    WorkspaceConfig config;
    store::ChangeDeclaration declaration;
    snapshot::DatasetInventory base_inventory;       // HEAD's stored inventory
    snapshot::DatasetInventory candidate_inventory;  // the staged candidate
};

// Loads the pair, checks the declaration's anchor on HEAD, that the
// changeset answers both, and that its coverage and summary match the two
// inventories. Reads the store only, never the live dataset.
Result<ChangesetContext> load_changeset_context(const Path& state, const std::string& change_id,
                                                const std::string& changeset_id);

// A live scan with the schema of the staged candidate inventory.
Result<snapshot::DatasetInventory> scan_for_candidate(const ChangesetContext& context, std::uint64_t threads);

}  // namespace vostrel_core::workspace
