// Whole-file loads with a byte limit: opened without blocking, checked on the
// descriptor, refused by size before reading and again after.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

using Path = std::filesystem::path;

enum class FinalLink { follow, refuse };
enum class LinkCount { any, single };

struct LoadOptions {
    FinalLink final_link = FinalLink::follow;
    LinkCount links = LinkCount::any;
};

// The caller's texts. An empty context adds none.
struct LoadMessages {
    std::string open;       // context of a failed open
    std::string inspect;    // context of a failed fstat
    std::string read;       // context of a failed read
    std::string too_large;  // the whole refusal by size
    // The whole refusal of anything but a regular file (with one link when
    // asked). Empty: the refusal is an I/O error in the read context, as
    // reading a directory gives.
    std::string not_regular;
};

struct OpenedFile {
    fs::Fd fd;
    struct stat st;
};

// Opens path non-blocking, so a FIFO cannot stall the open, and checks the
// type on the open descriptor.
Result<OpenedFile> open_regular(const Path& path, const LoadOptions& options, const LoadMessages& messages);
// The same for a name in an open directory.
Result<OpenedFile> open_regular(const DirHandle& dir, std::string_view name, const LoadOptions& options,
                                const LoadMessages& messages);

// Refuses a descriptor whose metadata st is not a regular file, or is over
// limit, then reads at most limit + 1 bytes and refuses more than limit.
Result<std::string> read_regular(const fs::Fd& fd, const struct stat& st, std::uint64_t limit, LinkCount links,
                                 const LoadMessages& messages);

// open_regular, then read_regular.
Result<std::string> load_bounded(const Path& path, std::uint64_t limit, const LoadOptions& options,
                                 const LoadMessages& messages);
Result<std::string> load_bounded(const DirHandle& dir, std::string_view name, std::uint64_t limit,
                                 const LoadOptions& options, const LoadMessages& messages);

}  // namespace vostrel_core::fs
