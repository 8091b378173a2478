// The stored content a revision names: present and intact for the log, and
// verified before a revision sealed elsewhere may become HEAD.
#include "records/state_store.hpp"
#include "snapshot/inventory_store.hpp"
#include "workspace/adapters.hpp"

namespace vostrel_core::workspace {

Status ImageFolderAdapter::check_revision_state(const store::WorkspaceStore& store,
                                                const store::DatasetRevision& revision) const {
    TRY(snapshot::load_stored_inventory(store, store::inventory_id(revision)));
    return {};
}

Status JsonlRecordAdapter::check_revision_state(const store::WorkspaceStore& store,
                                                const store::DatasetRevision& revision) const {
    TRY(records::load_record_state(store, store::state_id(revision)));
    return {};
}

// The inventory loads under its identity.
Status ImageFolderAdapter::verify_committed_content(const store::WorkspaceStore& store, const WorkspaceConfig&,
                                                    const store::DatasetRevision& revision) const {
    return check_revision_state(store, revision);
}

// The record state loads, keeps the workspace's record contract, and the
// blob hashes to the revision's content identity.
Status JsonlRecordAdapter::verify_committed_content(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                                    const store::DatasetRevision& revision) const {
    records::JsonlRecordStateBundle bundle = TRY(records::load_record_state(store, store::state_id(revision)));
    const records::JsonlRecordState& state = bundle.state();
    if (state.dataset_content_id != revision.dataset_content_id || state.id_field != config.id_field())
        return make_error("new pipeline revision does not match the workspace record contract");
    TRY(store.verified_jsonl_blob_path(revision.dataset_content_id, state.bytes));
    return {};
}

}  // namespace vostrel_core::workspace
