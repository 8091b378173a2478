// A file's stat fingerprint: what changes when its bytes or its place
// change, so an unchanged file is recognised without reading it.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace vostrel_core::fs {

struct FileFingerprint {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    static FileFingerprint of(const struct stat& st);
    bool operator==(const FileFingerprint&) const = default;
};

// Nanoseconds on the real-time clock the file system stamps files with.
std::int64_t now_ns();

// A file stamped less than the timestamp granularity before the fingerprint
// was taken can change again within the same stamp, so equal fingerprints
// prove nothing about it; its bytes have to be read (Git's rule for racily
// clean index entries). The margin covers coarse file-system clocks.
inline constexpr std::int64_t kRacyMarginNs = 2'000'000'000;
bool racily_clean(const FileFingerprint& fingerprint, std::int64_t taken_at_ns);

}  // namespace vostrel_core::fs
