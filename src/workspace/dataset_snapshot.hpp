// A private copy of a workspace's JSONL dataset, and the transform receipt
// checks that bind such a copy to the receipt that produced the dataset.
#pragma once

#include <functional>
#include <string>

#include "platform/error.hpp"
#include "store/transform_records.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::workspace {

inline constexpr int kSnapshotAttempts = 32;

// A private directory (mode 0700 from creation on) holding the staged copy;
// removed recursively, ignoring errors, when dropped.
class JsonlDatasetSnapshot {
public:
    // Creates ".vostrel-snapshot-<pid>-<ns>-<attempt>" in parent.
    static Result<JsonlDatasetSnapshot> create(const Path& parent);

    JsonlDatasetSnapshot(JsonlDatasetSnapshot&& other) noexcept;
    JsonlDatasetSnapshot& operator=(JsonlDatasetSnapshot&&) = delete;
    JsonlDatasetSnapshot(const JsonlDatasetSnapshot&) = delete;
    ~JsonlDatasetSnapshot();

    const Path& directory() const { return directory_; }
    // The staged copy inside the directory, once staged.
    Path copy;

private:
    explicit JsonlDatasetSnapshot(Path directory) : directory_(std::move(directory)) {}
    Path directory_;
};

// What the transform subsystem provides: staging the dataset into the
// snapshot's directory (returning the copy) and verifying that a receipt
// binds exactly `output` with `id_field`, judged on the copy's bytes.
struct TransformReceiptChecks {
    std::function<Result<Path>(const Path& dataset, const Path& private_directory)> stage;
    std::function<Result<store::VerifiedTransformReceipt>(const Path& receipt, const Path& output,
                                                          const Path& snapshot, const std::string& id_field)>
        verify;
};

// The checks in use: the transform subsystem's staging and receipt
// verification unless a caller installs others.
const TransformReceiptChecks& transform_receipt_checks();
void install_transform_receipt_checks(TransformReceiptChecks checks);

}  // namespace vostrel_core::workspace
