#include "workspace/revision_content.hpp"

#include "records/state_store.hpp"
#include "snapshot/inventory_store.hpp"

namespace vostrel_core::workspace {

Status verify_committed_content(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                const store::DatasetRevision& revision) {
    if (!config.is_jsonl()) {
        TRY(snapshot::load_stored_inventory(store, store::inventory_id(revision)));
        return {};
    }
    records::JsonlRecordStateBundle bundle = TRY(records::load_record_state(store, store::state_id(revision)));
    const records::JsonlRecordState& state = bundle.state();
    if (state.dataset_content_id != revision.dataset_content_id || state.id_field != config.id_field())
        return make_error("new pipeline revision does not match the workspace record contract");
    TRY(store.verified_jsonl_blob_path(revision.dataset_content_id, state.bytes));
    return {};
}

}  // namespace vostrel_core::workspace

namespace vostrel_core::workspace {

Status check_revision_state(const store::WorkspaceStore& store, const store::DatasetRevision& revision) {
    if (revision.adapter == kImageFolderAdapter) {
        TRY(snapshot::load_stored_inventory(store, store::inventory_id(revision)));
        return {};
    }
    if (revision.adapter == kJsonlAdapter) {
        TRY(records::load_record_state(store, store::state_id(revision)));
        return {};
    }
    return make_error("unsupported revision adapter " + revision.adapter);
}

}  // namespace vostrel_core::workspace
