// Atomic publication of whole files through a flushed temporary sibling.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

using Path = std::filesystem::path;

// Writes bytes to a new temporary sibling of path, flushes it and renames it
// onto path (replacing an existing file, or failing if one exists when
// no_replace is set), then flushes the parent directory. executable gives the
// file mode 0755; otherwise it keeps 0666 less the creation mask.
Status save_file_atomically_with_mode(const Path& path, std::string_view bytes, std::string_view label,
                                      bool no_replace, bool executable);

// Replacing, non-executable publication.
inline Status save_file_atomically(const Path& path, std::string_view bytes, std::string_view label) {
    return save_file_atomically_with_mode(path, bytes, label, false, false);
}

// Moves from to to only if to does not exist. Falls back to link-then-unlink
// where the file system has no exclusive rename. OS errors come back bare.
Status publish_new_noreplace(const Path& from, const Path& to);

// ".<name>.<pid>.<attempt>.tmp", the name lossily converted to UTF-8.
std::string temporary_file_name(const Path& file_name, int attempt);

// Number of temporary names tried before giving up.
inline constexpr int kTemporaryAttempts = 100;

struct TemporaryFile {
    fs::Fd fd;
    Path path;
};

// Creates the first free temporary sibling in parent for file_name,
// exclusively and with mode (less the creation mask). nullopt when all
// kTemporaryAttempts names are taken; an OS error for any other failure.
Result<std::optional<TemporaryFile>> create_temporary_file(const Path& parent, const Path& file_name,
                                                           mode_t mode);

// The parent directory and file name of an output path, as the atomic writers
// take them: no parent for the empty path or the root, "." for a bare name,
// no file name when the path ends in "..".
struct OutputSplit {
    std::optional<Path> parent;
    std::optional<Path> file_name;
};
OutputSplit split_output_path(const Path& path);

namespace detail {

// The file operations the non-replacing publication uses, replaceable in tests.
struct NoreplaceOps {
    Status (*rename_noreplace)(const Path& from, const Path& to) = &fs::rename_noreplace;
    Status (*hard_link)(const Path& existing, const Path& new_name) = &fs::hard_link;
    Status (*unlink)(const Path& path) = &fs::unlink;
};

Status publish_new_noreplace_with(const Path& from, const Path& to, const NoreplaceOps& ops);

}  // namespace detail

}  // namespace vostrel_core::fs
