// A private copy of a workspace's JSONL dataset, and the transform receipt
// checks that bind such a copy to the receipt that produced the dataset.
#pragma once

#include <functional>
#include <string>

#include "platform/error.hpp"
#include "platform/fs/temp_dir.hpp"
#include "store/transform_records.hpp"
#include "store/workspace_store.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

// A private directory (mode 0700 from creation on) holding the staged copy;
// removed with everything in it when dropped.
struct JsonlDatasetSnapshot {
    // Creates ".vostrel-snapshot-<pid>-<n>" in parent.
    static Result<JsonlDatasetSnapshot> create(const Path& parent);

    const Path& directory() const { return dir.path(); }

    fs::PrivateTempDir dir;
    // The staged copy inside the directory, once staged.
    Path copy;
};

// Removes what dead processes left in a state directory, as much as the
// session's lock allows: the store's temporaries and the private dataset
// snapshots.
void sweep_state_leftovers(const store::WorkspaceStore& store, LeftoverSweep sweep);

// What the transform subsystem provides: staging the dataset into the
// snapshot's directory (returning the copy) and verifying that a receipt
// binds exactly `output` with `id_field`, judged on the copy's bytes.
struct TransformReceiptChecks {
    std::function<Result<Path>(const Path& dataset, const Path& private_directory)> stage;
    std::function<Result<store::VerifiedTransformReceipt>(const Path& receipt, const Path& output, const Path& snapshot,
                                                          const std::string& id_field)>
        verify;
};

// The checks in use: the transform subsystem's staging and receipt
// verification unless a caller installs others.
const TransformReceiptChecks& transform_receipt_checks();
void install_transform_receipt_checks(TransformReceiptChecks checks);

}  // namespace vostrel_core::workspace
