#include "workspace/dataset_snapshot.hpp"

#include <vector>

#include "platform/fs/leftovers.hpp"
#include "transform/receipt_verify.hpp"
#include "transform/staging.hpp"

namespace vostrel_core::workspace {
namespace {

// The dataset staged as the one JSONL input "dataset" under the default limits.
Result<Path> stage_dataset(const Path& dataset, const Path& private_directory) {
    transform::TransformInputSpec input =
        TRY(transform::TransformInputSpec::make("dataset", dataset, transform::TransformSourceFormat::jsonl));
    std::vector<transform::StagedTransformSource> staged =
        TRY(transform::stage_transform_sources({input}, private_directory, transform::TransformLimits{}));
    return staged.front().staged_path;
}

Result<store::VerifiedTransformReceipt> verify_receipt(const Path& receipt, const Path& output, const Path& snapshot,
                                                       const std::string& id_field) {
    transform::VerifiedTransformReceipt verified =
        TRY(transform::verify_transform_receipt_snapshot(receipt, output, snapshot, id_field));
    return verified.for_lineage();
}

TransformReceiptChecks& installed_checks() {
    static TransformReceiptChecks checks{stage_dataset, verify_receipt};
    return checks;
}

constexpr std::string_view kSnapshotPurpose = "vostrel-snapshot";

void sweep_snapshots(const fs::DirHandle& dir) {
    fs::sweep_leftovers(dir.fd(), fs::PrivateTempDir::pattern(kSnapshotPurpose));
    // Named after the clock too, as earlier versions made them.
    fs::sweep_leftovers(dir.fd(), fs::LeftoverPattern(fs::LeftoverType::directory)
                                      .text(".vostrel-snapshot-")
                                      .pid()
                                      .text("-")
                                      .digits()
                                      .text("-")
                                      .digits());
}

}  // namespace

void sweep_state_leftovers(const store::WorkspaceStore& store) {
    store.sweep_dead_temporaries();
    sweep_snapshots(store.directory());
}

Result<JsonlDatasetSnapshot> JsonlDatasetSnapshot::create(const Path& parent) {
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(parent), "cannot create private dataset snapshot");
    sweep_snapshots(dir);
    auto created =
        TRY_CTX(fs::PrivateTempDir::create(dir, kSnapshotPurpose, parent), "cannot create private dataset snapshot");
    if (!created) return make_error("cannot allocate private dataset snapshot");
    return JsonlDatasetSnapshot{std::move(*created), Path()};
}

const TransformReceiptChecks& transform_receipt_checks() { return installed_checks(); }

void install_transform_receipt_checks(TransformReceiptChecks checks) { installed_checks() = std::move(checks); }

}  // namespace vostrel_core::workspace
