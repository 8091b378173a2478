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
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return Error::last_os();
    if (now.tv_sec < 0) return make_error("system clock is before the Unix epoch");
    const unsigned __int128 ns = static_cast<unsigned __int128>(now.tv_sec) * 1000000000u +
                                 static_cast<unsigned __int128>(now.tv_nsec);
    const std::string stamp = std::to_string(static_cast<unsigned long long>(ns / 1000000000u)) +
                              std::to_string(1000000000u + static_cast<unsigned>(ns % 1000000000u)).substr(1);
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
