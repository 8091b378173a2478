#include "workspace/dataset_snapshot.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace vostrel_core::workspace {
namespace {

Error unavailable() { return make_error("transform receipt verification is not available"); }

TransformReceiptChecks& installed_checks() {
    static TransformReceiptChecks checks{
        [](const Path&, const Path&) -> Result<Path> { return unavailable(); },
        [](const Path&, const Path&, const Path&, const std::string&) -> Result<store::VerifiedTransformReceipt> {
            return unavailable();
        }};
    return checks;
}

}  // namespace

Result<JsonlDatasetSnapshot> JsonlDatasetSnapshot::create(const Path& parent) {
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
