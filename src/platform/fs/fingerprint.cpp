#include "platform/fs/fingerprint.hpp"

#include <time.h>

#include <algorithm>

namespace vostrel_core::fs {
namespace {

constexpr std::int64_t kSecond = 1000000000;
// File times come from the kernel's coarse clock, which trails the real-time
// clock by up to one tick (10 ms at the slowest common rate).
constexpr std::int64_t kFineGranularity = 20 * 1000000;
// FAT keeps modification times in two-second steps.
constexpr std::int64_t kCoarseGranularity = 2 * kSecond;

std::int64_t nanoseconds(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kSecond + t.tv_nsec; }

}  // namespace

FileFingerprint FileFingerprint::of(const struct stat& st) {
    FileFingerprint f;
    f.device = static_cast<std::uint64_t>(st.st_dev);
    f.inode = static_cast<std::uint64_t>(st.st_ino);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.mtime_ns = nanoseconds(st.st_mtim);
    f.ctime_ns = nanoseconds(st.st_ctim);
    return f;
}

Result<FileFingerprint> FileFingerprint::of(const Fd& fd) {
    struct stat st = TRY(fs::fstat(fd));
    return of(st);
}

bool FileFingerprint::racily_clean(std::int64_t since_ns) const { return since_ns < settled_ns(); }

bool FileFingerprint::coarse() const { return mtime_ns % kSecond == 0 && ctime_ns % kSecond == 0; }

std::int64_t FileFingerprint::settled_ns() const {
    return std::max(mtime_ns, ctime_ns) + (coarse() ? kCoarseGranularity : kFineGranularity);
}

std::int64_t realtime_ns() {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

}  // namespace vostrel_core::fs
