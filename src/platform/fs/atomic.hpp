// Atomic publication of whole files through a flushed temporary sibling.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/leftovers.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

using Path = std::filesystem::path;

// How the flushed temporary takes the final name.
enum class Commit {
    replace,     // rename over an existing file
    no_replace,  // exclusive rename, or link-then-unlink where there is none
    link,        // hard link into place, then drop the temporary name
};

enum class FileMode {
    standard,    // 0666 less the creation mask
    executable,  // 0755
    owner_only,  // 0600 less the creation mask, from creation on
};

// Whether a published file reaches the disk before the writer returns.
enum class Durability {
    synced,
    // Left to the kernel: only for a file whose reader proves every byte
    // (a checksum), since a crash may leave it empty or torn.
    unsynced,
};

// Whether the writer first removes the temporaries of the same name that
// ended processes left, which lists the directory: not where a marked sweep
// (LeftoverMark) keeps the directory clean.
enum class StaleTemporaries { swept, left_to_mark };

struct WriteOptions {
    Commit commit = Commit::replace;
    FileMode mode = FileMode::standard;
    Durability durability = Durability::synced;
    // Ends the temporary's name, so each kind of output sweeps its own.
    std::string_view temporary_suffix = ".tmp";
    StaleTemporaries stale = StaleTemporaries::swept;
};

// The caller's texts for the writer's own failures.
struct WriteMessages {
    std::string create_temporary;    // context of a failed temporary creation
    std::string allocate_temporary;  // every temporary name is taken
    std::string publish;             // context of a failed rename or link

    // "cannot create temporary <label>", "cannot allocate temporary <label>",
    // "cannot publish [new ]<label> atomically".
    static WriteMessages for_label(std::string_view label, Commit commit);
};

// The existing output is a FIFO, device or socket: replacing it would
// destroy something that is not ours.
class OutputNotRegularError final : public Marker {
public:
    explicit OutputNotRegularError(std::string path) : path(std::move(path)) {}
    std::string text() const override { return "output exists and is not a regular file: " + path; }
    std::string path;
};

// Writes the file contents through the descriptor it is given.
using FillFile = std::function<Status(const fs::Fd&)>;

// The one atomic writer. Creates a temporary sibling of name in dir, fills,
// flushes and closes it, commits it as asked and flushes dir. An existing
// FIFO, socket or device at name is refused before anything is written,
// with `shown` naming it; a directory there fails the commit. The
// temporary is removed on every failure.
Status write_atomically_at(const DirHandle& dir, const Path& name, const Path& shown, const FillFile& fill,
                           const WriteOptions& options, const WriteMessages& messages);

// write_atomically_at with bytes as the contents.
Status save_bytes_at(const DirHandle& dir, const Path& name, const Path& shown, std::string_view bytes,
                     const WriteOptions& options, const WriteMessages& messages);

// Path form: creates the missing parents, then writes through the parent.
Status save_file_atomically(const Path& path, std::string_view bytes, std::string_view label,
                            const WriteOptions& options = {});

// Moves from to to only if to does not exist. Falls back to link-then-unlink
// where the file system has no exclusive rename. OS errors come back bare.
Status publish_new_noreplace(const Path& from, const Path& to);

// ".<name>.<pid>.<attempt>" and the suffix (".tmp" unless asked otherwise),
// the name lossily converted to UTF-8.
std::string temporary_file_name(const Path& file_name, int attempt, std::string_view suffix = ".tmp");

// The names temporary_file_name gives file_name with suffix, whichever the
// process and attempt; hub staging directories are named the same way.
LeftoverPattern temporary_name_pattern(const Path& file_name, std::string_view suffix, LeftoverType type);

// The same for every file name: what any writer of a directory may have left.
LeftoverPattern any_temporary_name_pattern(std::string_view suffix, LeftoverType type);

// Number of temporary names tried before giving up.
inline constexpr int kTemporaryAttempts = 100;

struct TemporaryFile {
    fs::Fd fd;
    Path path;
};

// Creates the first free temporary sibling in parent for file_name,
// exclusively and with mode (less the creation mask), after sweeping the
// temporaries of file_name that killed processes left. nullopt when all
// kTemporaryAttempts names are taken; an OS error for any other failure.
Result<std::optional<TemporaryFile>> create_temporary_file(const Path& parent, const Path& file_name, mode_t mode,
                                                           std::string_view suffix = ".tmp");
// The same inside an open directory; path is then the bare temporary name.
Result<std::optional<TemporaryFile>> create_temporary_file(const DirHandle& dir, const Path& file_name, mode_t mode,
                                                           std::string_view suffix = ".tmp",
                                                           StaleTemporaries stale = StaleTemporaries::swept);

// The parent directory and file name of an output path, as the atomic writers
// take them: no parent for the empty path or the root, "." for a bare name,
// no file name when the path ends in "..".
struct OutputSplit {
    std::optional<Path> parent;
    std::optional<Path> file_name;
};
OutputSplit split_output_path(const Path& path);

namespace detail {

// The file operations the non-replacing publication uses, relative to an
// open directory (or AT_FDCWD); replaceable in tests.
struct NoreplaceOps {
    Status (*rename_noreplace)(int dir, const Path& from, const Path& to) = &fs::rename_noreplace_at;
    Status (*hard_link)(int dir, const Path& existing, const Path& new_name) = &fs::hard_link_at;
    Status (*unlink)(int dir, const Path& path) = &fs::unlink_at;
};

Status publish_new_noreplace_with(int dir, const Path& from, const Path& to, const NoreplaceOps& ops);

}  // namespace detail

}  // namespace vostrel_core::fs
