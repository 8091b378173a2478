/*
 * Loads a workspace piece by piece on demand and keeps each piece in the session. Every getter
 * first obtains what it depends on: the descriptor, then the store, then HEAD, then the baseline
 * HEAD names. Returned pointers refer to the session's own members, so they must not outlive it. A
 * failed load stores nothing for that piece, and a later call tries again.
 */
#include "workspace/session.hpp"

#include "records/state_store.hpp"
#include "workspace/dataset_snapshot.hpp"
#include "snapshot/inventory_store.hpp"

namespace vostrel_core::workspace {

Result<const LoadedWorkspace*> Session::workspace(DatasetCheck check) {
    if (!loaded_) {
        LoadedWorkspace loaded = TRY(read_workspace_descriptor(state_));
        // The pinned policy must exist and be intact before anything else.
        if (const auto& policy = loaded.config.quality_policy_id()) {
            // Opened here directly because store() calls back into this function, which would
            // recurse while loaded_ is still empty.
            if (!store_) store_.emplace(TRY(store::WorkspaceStore::open(loaded.state_dir)));
            policy_.emplace(TRY(records::load_jsonl_quality_policy(*store_, *policy)));
        }
        loaded_.emplace(std::move(loaded));
        // Must follow the line above for the same reason. It runs once, since loaded_ is now set.
        if (sweep_ != LeftoverSweep::none) sweep_state_leftovers(*TRY(store()), sweep_);
    }
    // Kept apart from loading, so a session opened without the check can still make it later. The
    // flag is set only on success.
    if (check == DatasetCheck::on && !dataset_checked_) {
        TRY(check_workspace_dataset(*loaded_));
        dataset_checked_ = true;
    }
    return &*loaded_;
}

Result<const store::WorkspaceStore*> Session::store() {
    const LoadedWorkspace* loaded = TRY(workspace(DatasetCheck::off));
    if (!store_) store_.emplace(TRY(store::WorkspaceStore::open(loaded->state_dir)));
    return &*store_;
}

Result<const records::JsonlQualityPolicy*> Session::pinned_policy() {
    TRY(workspace(DatasetCheck::off));
    return policy_ ? &*policy_ : nullptr;
}

Result<const store::DatasetRevision*> Session::head() {
    if (!head_) {
        const store::WorkspaceStore* store = TRY(this->store());
        head_.emplace(TRY(load_validated_head(*store, loaded_->config)));
    }
    return &*head_;
}

Result<const ImageFolderHead*> Session::image_folder_head() {
    if (!image_folder_head_) {
        const LoadedWorkspace* loaded = TRY(workspace(DatasetCheck::off));
        if (loaded->config.adapter != kImageFolderAdapter)
            return make_error("workspace is not an imagefolder workspace");
        const store::DatasetRevision* revision = TRY(head());
        // head() has opened the store by now, so store_ can be used directly.
        snapshot::DatasetInventory inventory =
            TRY(snapshot::load_stored_inventory(*store_, store::inventory_id(*revision)));
        image_folder_head_.emplace(ImageFolderHead{loaded->config.dataset_id, *revision, std::move(inventory)});
    }
    return &*image_folder_head_;
}

Result<const RecordHead*> Session::record_head() {
    if (!record_head_) {
        const LoadedWorkspace* loaded = TRY(workspace(DatasetCheck::off));
        if (!loaded->config.is_jsonl()) return make_error("workspace is not a JSONL record workspace");
        const store::DatasetRevision* revision = TRY(head());
        records::JsonlRecordStateBundle state = TRY(records::load_record_state(*store_, store::state_id(*revision)));
        record_head_.emplace(RecordHead{loaded->config.dataset_id, *revision, std::move(state)});
    }
    return &*record_head_;
}

// The reset matters: a moved-from record head left in place would be returned by the next
// record_head(). Pointers obtained from record_head() earlier are invalid afterwards.
Result<RecordHead> Session::take_record_head() {
    TRY(record_head());
    RecordHead head = std::move(*record_head_);
    record_head_.reset();
    return head;
}

}  // namespace vostrel_core::workspace
