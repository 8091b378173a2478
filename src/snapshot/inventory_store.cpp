/*
 * Keeps dataset inventories in the workspace store under names derived from their content.
 * Publishing writes the JSON only when the name is free; an occupied name is accepted after the
 * stored object has been loaded and its identity recomputed. Loading makes the same check, so a
 * file whose content disagrees with its name is refused.
 */
#include "snapshot/inventory_store.hpp"

namespace vostrel_core::snapshot {

using Path = std::filesystem::path;

Result<std::string> publish_inventory(const store::WorkspaceStore& workspace, const DatasetInventory& inventory) {
    std::string identity = TRY(inventory.content_id());
    Path path = TRY(workspace.object_path(store::kInventories, identity));
    if (!workspace.has_object(store::kInventories, identity)) {
        std::string bytes = TRY(inventory.to_json());
        Status published = workspace.publish_object(store::kInventories, identity, bytes);
        // Another writer may have put its own bytes there meanwhile.
        if (published.ok() || !workspace.has_object(store::kInventories, identity)) {
            // After a failed publish this returns its error, since no object stands to fall back
            // on; after a successful one it passes and the identity is returned.
            TRY(std::move(published));
            return identity;
        }
    }
    // Same identity, possibly other bytes (another root, touched files): the
    // first object stands if it really is this identity.
    auto existing = load_inventory_refusing_links(path, store::linked_state_file(path));
    // A load failure ends in the same message as a differing identity.
    if (existing.ok()) {
        auto existing_id = existing->content_id();
        if (existing_id.ok() && *existing_id == identity) return identity;
    }
    return make_error("existing " + std::string(store::kInventories.label) + " has different content");
}

Result<DatasetInventory> load_stored_inventory(const store::WorkspaceStore& workspace, std::string_view identity) {
    Path path = TRY(workspace.object_path(store::kInventories, identity));
    DatasetInventory inventory = TRY_CTX(load_inventory_refusing_links(path, store::linked_state_file(path)),
                                         "cannot load workspace inventory object");
    std::string recomputed = TRY(inventory.content_id());
    if (recomputed != identity) return make_error("inventory object identity does not match its filename");
    return inventory;
}

}  // namespace vostrel_core::snapshot
