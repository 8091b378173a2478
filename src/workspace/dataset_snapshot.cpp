/*
 * Gives commands a private directory for a dataset copy, the pair of functions that fill and judge
 * that copy, and the cleanup of what dead processes left behind. Creating a snapshot first sweeps
 * old ones from the same parent, then makes an empty directory; staging and receipt verification
 * run separately, through one process-wide pair of functions that a caller may replace. The
 * leftover patterns are shared by snapshot creation and the state directory sweep, so both
 * recognise the same names.
 */
#include "workspace/dataset_snapshot.hpp"

#include <vector>

#include "platform/fs/atomic.hpp"
#include "platform/fs/leftovers.hpp"
#include "transform/receipt_verify.hpp"
#include "transform/staging.hpp"

namespace vostrel_core::workspace {
namespace {

// The dataset staged as the one JSONL input "dataset" under the default limits.
Result<Path> stage_dataset(const Path& dataset, const Path& private_directory) {
    // One input goes in, so the front of the staged list is the dataset's copy; a second input
    // here would make that choice depend on order.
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

// Built on first use and handed out by mutable reference, so installing other checks overwrites
// this one object. The assignment takes no lock: install before other threads use the checks.
TransformReceiptChecks& installed_checks() {
    static TransformReceiptChecks checks{stage_dataset, verify_receipt};
    return checks;
}

constexpr std::string_view kSnapshotPurpose = "vostrel-snapshot";

// The second pattern matches names such as ".vostrel-snapshot-4321-1700-5": a pid, then two runs
// of digits.
std::vector<fs::LeftoverPattern> snapshot_patterns() {
    std::vector<fs::LeftoverPattern> patterns{fs::PrivateTempDir::pattern(kSnapshotPurpose)};
    // Named after the clock too, as earlier versions made them.
    patterns.push_back(fs::LeftoverPattern(fs::LeftoverType::directory)
                           .text(".vostrel-snapshot-")
                           .pid()
                           .text("-")
                           .digits()
                           .text("-")
                           .digits());
    return patterns;
}

void sweep_snapshots(const fs::DirHandle& dir) { fs::sweep_leftovers(dir.fd(), snapshot_patterns()); }

}  // namespace

void sweep_state_leftovers(const store::WorkspaceStore& store, LeftoverSweep sweep) {
    if (sweep == LeftoverSweep::none) return;
    std::vector<fs::LeftoverPattern> top_level = snapshot_patterns();
    // With all_leftovers any ".tmp" temporary at the top level qualifies, and caches are swept as
    // well as objects.
    if (sweep == LeftoverSweep::all_leftovers) {
        top_level.push_back(fs::any_temporary_name_pattern(".tmp", fs::LeftoverType::file));
        store.sweep_dead_leftovers(top_level, store::WorkspaceStore::MarkedPlaces::objects_and_caches);
        return;
    }
    // Readers write the hints and caches too; only these are the exclusive commands' alone.
    for (std::string_view name : {store::kRefsFile, kLatestReviewFile, kLatestPlanFile})
        top_level.push_back(fs::temporary_name_pattern(Path(name), ".tmp", fs::LeftoverType::file));
    store.sweep_dead_leftovers(top_level, store::WorkspaceStore::MarkedPlaces::objects);
}

Result<JsonlDatasetSnapshot> JsonlDatasetSnapshot::create(const Path& parent) {
    fs::DirHandle dir = TRY_CTX(fs::DirHandle::open(parent), "cannot create private dataset snapshot");
    sweep_snapshots(dir);
    auto created =
        TRY_CTX(fs::PrivateTempDir::create(dir, kSnapshotPurpose, parent), "cannot create private dataset snapshot");
    // Creation can succeed as a call and still yield no directory, which is reported as an error
    // of its own.
    if (!created) return make_error("cannot allocate private dataset snapshot");
    // The copy path stays empty until a caller stages the dataset and sets it.
    return JsonlDatasetSnapshot{std::move(*created), Path()};
}

const TransformReceiptChecks& transform_receipt_checks() { return installed_checks(); }

void install_transform_receipt_checks(TransformReceiptChecks checks) { installed_checks() = std::move(checks); }

}  // namespace vostrel_core::workspace
