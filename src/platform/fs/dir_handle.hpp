// Open directory handles whose relative lookups never leave the directory:
// symbolic links met on the way are followed, but an absolute target or one
// that climbs above the handle fails with EXDEV.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

using Path = std::filesystem::path;

// The refusal of a symbolic link where a directory is expected: ELOOP, as a
// no-follow open reports a link, under a message naming shown.
Error linked_directory(const Path& shown);

class DirHandle {
public:
    // Opens path (following links) as a directory.
    static Result<DirHandle> open(const Path& path);
    // Opens path as a directory; a symbolic link as its last component is
    // refused as linked_directory(path), links before it are followed.
    static Result<DirHandle> open_direct(const Path& path);
    explicit DirHandle(fs::Fd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }

    // Read-only open of a relative path confined beneath this directory.
    Result<fs::Fd> open_read(std::string_view relative, fs::OpenFlags flags = {}) const;
    // A confined open of a directory below this one.
    Result<DirHandle> open_directory(std::string_view relative) const;
    // Metadata of a relative path, links followed within the directory.
    Result<struct stat> stat(std::string_view relative) const;
    // Metadata of the directory itself.
    Result<struct stat> stat_self() const;

    // The entries of this directory (never "." or "..") with their own
    // types, links not followed, in directory order.
    struct Entry {
        std::string name;
        fs::FileType type;
    };
    Result<std::vector<Entry>> list() const;

    // The operations below take a single name in this directory.
    // Opens a child directory; a symbolic link there is refused.
    Result<DirHandle> open_child_directory(std::string_view name) const;
    // The same, with a link refused as linked_directory(shown), the path the
    // caller knows the child by.
    Result<DirHandle> open_child_directory(std::string_view name, const Path& shown) const;
    // Metadata of name, a link there followed as stat(2) follows it.
    Result<struct stat> stat_entry(std::string_view name) const;
    // Metadata of name itself, a link not followed.
    Result<struct stat> lstat_entry(std::string_view name) const;
    // Read-only open of name, a link there followed as open(2) follows it
    // unless flags.no_follow.
    Result<fs::Fd> open_read_entry(std::string_view name, fs::OpenFlags flags = {}) const;
    Status mkdir(std::string_view name, mode_t mode) const;
    // Write-only, created exclusively; EEXIST when the name is taken.
    Result<fs::Fd> create_new(std::string_view name, mode_t mode) const;
    // Read-write, created exclusively, never through a link.
    Result<fs::Fd> create_new_read_write(std::string_view name, mode_t mode) const;
    // Read-write; created with mode (umask applies) when create is set.
    Result<fs::Fd> open_read_write(std::string_view name, fs::OpenFlags flags, bool create, mode_t mode) const;
    // Replaces `to` if it exists.
    Status rename(std::string_view from, std::string_view to) const;
    Status unlink(std::string_view name) const;
    // Flushes the directory to stable storage.
    Status fsync() const;

private:
    fs::Fd fd_;
};

// Removes name in the directory dir with everything below it, through
// handles: a link met anywhere is removed, never followed. Failures are
// ignored.
void remove_tree_at(int dir, std::string_view name);

namespace detail {
// Switches off openat2 so tests exercise the portable resolver; returns the
// previous setting.
bool set_openat2_enabled(bool enabled);
}  // namespace detail

}  // namespace vostrel_core::fs
