#include "platform/fs/fingerprint.hpp"

#include <time.h>

#include <algorithm>

namespace vostrel_core::fs {
namespace {

std::int64_t ns(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

FileFingerprint FileFingerprint::of(const struct stat& st) {
#if defined(__APPLE__)
    const struct timespec& m = st.st_mtimespec;
    const struct timespec& c = st.st_ctimespec;
#else
    const struct timespec& m = st.st_mtim;
    const struct timespec& c = st.st_ctim;
#endif
    return FileFingerprint{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::int64_t>(st.st_size), ns(m), ns(c)};
}

std::int64_t now_ns() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns(t);
}

bool racily_clean(const FileFingerprint& fingerprint, std::int64_t taken_at_ns) {
    return std::max(fingerprint.mtime_ns, fingerprint.ctime_ns) >= taken_at_ns - kRacyMarginNs;
}

}  // namespace vostrel_core::fs
