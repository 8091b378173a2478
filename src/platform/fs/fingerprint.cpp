/*
 * Turns stat results into a comparable record of a file's identity, size and times, and works out
 * from which clock reading on those times would show a later write. A caller takes realtime_ns
 * before reading the content and hands it to racily_clean, which compares it with settled_ns.
 */
#include "platform/fs/fingerprint.hpp"

#include <time.h>

#include <algorithm>

namespace vostrel_core::fs {
namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kHundredth = 10 * 1000000;
// When the kernel does not tell its tick: the slowest common rate.
constexpr std::int64_t kDefaultTick = kHundredth;
// FAT keeps modification times in two-second steps.
constexpr std::int64_t kCoarseGranularity = 2 * kSecond;

std::int64_t nanoseconds(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kSecond + t.tv_nsec; }

// How long after its stamp a write may still be stamped alike.
std::int64_t granularity(const FileFingerprint& f) {
    // Both times must fall on the step: 5 s and 7 s count as whole seconds and get the two-second
    // margin, but 5.12 s in either one leaves only the hundredths test.
    auto whole = [&](std::int64_t step) { return f.mtime_ns % step == 0 && f.ctime_ns % step == 0; };
    const std::int64_t tick = timestamp_tick_ns();
    if (whole(kSecond)) return std::max(tick, kCoarseGranularity);
    // exFAT keeps hundredths.
    if (whole(kHundredth)) return std::max(tick, kHundredth);
    return tick;
}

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

// With both times at 5 s and a 4 ms tick this gives 7 s, so a reading of 6.5 s is still racy.
std::int64_t FileFingerprint::settled_ns() const { return std::max(mtime_ns, ctime_ns) + granularity(*this); }

std::int64_t realtime_ns() {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

std::int64_t timestamp_tick_ns() {
    static const std::int64_t tick = [] {
        struct timespec step{};
        // A failed call or a zero step would leave no usable margin, so the default tick takes its
        // place.
        if (::clock_getres(CLOCK_REALTIME_COARSE, &step) != 0 || nanoseconds(step) <= 0) return kDefaultTick;
        return nanoseconds(step);
    }();
    return tick;
}

}  // namespace vostrel_core::fs
