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
    // What a final symbolic link refused by FinalLink::refuse is, under the
    // open context, in place of the system's ELOOP. Empty: that ELOOP.
    std::string link;
};

// What stopped a load, placed on the error it returns so that each caller can
// answer in its own terms; the error's text is the caller's, unchanged.
enum class LoadFailureKind {
    missing,      // no such file (ENOENT at the open)
    link,         // a final symbolic link, refused at the open
    not_regular,  // opened, but a directory, FIFO or device, or more links than allowed
    too_large,    // over the limit, by its size or by what was read
    io,           // any other failure of the system
};

// Where the load stopped.
enum class LoadStep {
    open,
    inspect,  // fstat and the type
    read,     // the size and the read
};

class LoadFailure final : public Marker {
public:
    LoadFailure(LoadFailureKind kind, LoadStep step) : kind(kind), step(step) {}
    std::string text() const override;
    LoadFailureKind kind;
    LoadStep step;
};

// The load failure error carries; an I/O failure in the read when it
// carries none.
LoadFailure load_failure(const Error& error);

struct OpenedFile {
    fs::Fd fd;
    struct stat st;
};

// Opens path non-blocking, so a FIFO cannot stall the open, and checks the
// type on the open descriptor. Every error carries a LoadFailure.
Result<OpenedFile> open_regular(const Path& path, const LoadOptions& options, const LoadMessages& messages);
// The same for a name in an open directory.
Result<OpenedFile> open_regular(const DirHandle& dir, std::string_view name, const LoadOptions& options,
                                const LoadMessages& messages);

// What a read does with a file over its limit.
enum class OverLimit {
    refuse,       // fail with the too-large text
    keep_prefix,  // return the first limit + 1 bytes, for the caller's own checks to refuse
};

// Refuses a descriptor whose metadata st is not a regular file, or is over
// limit, then reads at most limit + 1 bytes and refuses more than limit.
// Every error carries a LoadFailure.
Result<std::string> read_regular(const fs::Fd& fd, const struct stat& st, std::uint64_t limit, LinkCount links,
                                 const LoadMessages& messages, OverLimit over_limit = OverLimit::refuse);

// open_regular, then read_regular.
Result<std::string> load_bounded(const Path& path, std::uint64_t limit, const LoadOptions& options,
                                 const LoadMessages& messages);
Result<std::string> load_bounded(const DirHandle& dir, std::string_view name, std::uint64_t limit,
                                 const LoadOptions& options, const LoadMessages& messages);

}  // namespace vostrel_core::fs
