#include "workspace/dataset_snapshot.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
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

}  // namespace

Result<JsonlDatasetSnapshot> JsonlDatasetSnapshot::create(const Path& parent) {
    fs::sweep_leftovers(parent, fs::LeftoverPattern(fs::LeftoverType::directory)
                                    .text(".vostrel-snapshot-").pid().text("-").digits().text("-").digits());
    const std::string stamp = TRY(now_unix_ns());
    for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
        Path directory = parent / (".vostrel-snapshot-" + std::to_string(::getpid()) + "-" + stamp + "-" +
                                   std::to_string(attempt));
        // Private from creation on: never created wider and narrowed later.
        if (::mkdir(directory.c_str(), 0700) == 0) return JsonlDatasetSnapshot(std::move(directory));
        if (errno != EEXIST) return Error::last_os().context("cannot create private dataset snapshot");
    }
    return make_error("cannot allocate private dataset snapshot");
}

JsonlDatasetSnapshot::JsonlDatasetSnapshot(JsonlDatasetSnapshot&& other) noexcept
    : copy(std::move(other.copy)), directory_(std::move(other.directory_)) {
    other.directory_.clear();
}

JsonlDatasetSnapshot::~JsonlDatasetSnapshot() {
    if (directory_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

const TransformReceiptChecks& transform_receipt_checks() { return installed_checks(); }

void install_transform_receipt_checks(TransformReceiptChecks checks) { installed_checks() = std::move(checks); }

}  // namespace vostrel_core::workspace
