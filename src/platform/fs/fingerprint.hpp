// What a file's metadata says about its content: enough to recognise an
// unchanged file without reading it, as Git's index does.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

struct FileFingerprint {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    static FileFingerprint of(const struct stat& st);
    // The open file's fingerprint.
    static Result<FileFingerprint> of(const Fd& fd);
    bool operator==(const FileFingerprint&) const = default;
    // The same file (device and inode), whatever its content.
    bool same_file(const FileFingerprint& other) const { return device == other.device && inode == other.inode; }

    // True when the file was changed so close to since_ns (a clock reading
    // taken before its content was read) that a later write within the same
    // timestamp tick would leave this fingerprint as it is: such a file is
    // racily clean and must be read again. Timestamps without nanoseconds
    // come from a file system that keeps whole seconds (or two); in
    // hundredths, from one that keeps hundredths.
    bool racily_clean(std::int64_t since_ns) const;
    // The first clock reading at which the file is no longer racily clean:
    // any write after it leaves other times. A tick after its times as the
    // kernel stamps them; later for a file whose times are ahead of the clock.
    std::int64_t settled_ns() const;
};

// The real-time clock in nanoseconds since the Unix epoch, the clock file
// timestamps are taken from.
std::int64_t realtime_ns();

// The step of the coarse real-time clock the kernel stamps file times with:
// a write a step after a stamp leaves another.
std::int64_t timestamp_tick_ns();

}  // namespace vostrel_core::fs
