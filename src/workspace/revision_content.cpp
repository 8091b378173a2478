#include "workspace/revision_content.hpp"

#include "snapshot/inventory_store.hpp"

namespace vostrel_core::workspace {

Status verify_committed_content(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                const store::DatasetRevision& revision) {
    if (!config.is_jsonl()) {
        TRY(snapshot::load_stored_inventory(store, store::inventory_id(revision)));
        return {};
    }
    return make_error("keyed JSONL workspaces are not supported yet");
}

}  // namespace vostrel_core::workspace

namespace vostrel_core::workspace {

Status check_revision_state(const store::WorkspaceStore& store, const store::DatasetRevision& revision) {
    if (revision.adapter == kImageFolderAdapter) {
        TRY(snapshot::load_stored_inventory(store, store::inventory_id(revision)));
        return {};
    }
    if (revision.adapter == kJsonlAdapter) return make_error("keyed JSONL workspaces are not supported yet");
    return make_error("unsupported revision adapter " + revision.adapter);
}

}  // namespace vostrel_core::workspace
