// Snapshot commands: the dataset walker, the guarded hasher, output placement
// outside the dataset and the handle-relative atomic write. The inventory scan
// reuses all of them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "snapshot/manifest.hpp"
#include "platform/fs/copy_hashing.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/error.hpp"

namespace vostrel_core::snapshot {

using i128 = __int128;

// A regular file found by the walker. Equality compares every field.
struct Candidate {
    fs::FileFingerprint fingerprint;  // as the walk saw the file
    std::string source_path;          // the path actually read (a link's resolved target)
    std::string relative_path;        // the walked entry's own path; the manifest path
    bool operator==(const Candidate&) const = default;
};

// A verified place for an output file outside the dataset.
struct OutputTarget {
    std::filesystem::path file_name;
    fs::DirHandle directory;
    std::filesystem::path path;  // the canonical directory joined with file_name
};

// How a command's output path is read before its directory is resolved.
enum class DotDot {
    by_lookup,  // ".." is left to the file system, after links
    lexical,    // ".." drops the component before it, as the user wrote it
};

struct PlacementRules {
    std::span<const std::filesystem::path> roots;  // canonical; no part of the output may lie in one
    Error inside;                                  // what an output inside a root gives
    std::string no_parent;
    std::string no_file_name;
    DotDot dot_dot = DotDot::by_lookup;
};

// A snapshot hashes its files in copy_hashing's chunks.
inline constexpr std::size_t kSnapshotReadChunk = fs::kCopyChunkBytes;

// Walks a snapshot of `root`: ROOT, OUTPUT and the worker count (at least 1),
// writes the manifest and returns it.
Result<snapshot::SnapshotManifest> create_snapshot(const std::filesystem::path& root,
                                                   const std::filesystem::path& output, std::size_t threads);

// Every regular file below the canonical root (links to files inside it
// included), sorted by relative_path.
Result<std::vector<Candidate>> enumerate(const std::filesystem::path& canonical_root, const fs::DirHandle& root);

// Hashes one candidate through the root handle, refusing a file that changed
// since the walk or while being read.
Result<snapshot::ManifestEntry> hash_candidate(const fs::DirHandle& root, const Candidate& candidate);

// The refusal of a dataset entry that leads out of the root.
Error escapes_root();

// A confined lookup below the root answers EXDEV for a path that leads out
// of it, as a file swapped for such a link after the walk does: that is the
// entry escaping the root. Any other failure gets the context message.
template <class T>
Result<T> within_root(Result<T> looked_up, std::string_view context) {
    if (looked_up.ok()) return looked_up;
    if (looked_up.error().os_errno() == EXDEV) return escapes_root();
    return std::move(looked_up).error().context(std::string(context));
}

// "a/b/c" from a relative path of plain UTF-8 names.
Result<std::string> relative_to_posix(const std::filesystem::path& relative);

// The one output-placement rule: resolves and opens the output's directory,
// creating missing ones, and refuses any place inside one of the roots. The
// directory is verified again after opening, so a swap meanwhile is refused.
Result<OutputTarget> place_output(const std::filesystem::path& output, const PlacementRules& rules);

// place_output with the snapshot's texts and the dataset as the one root.
Result<OutputTarget> safe_destination(const std::filesystem::path& output, const std::filesystem::path& canonical_root);

// Refuses an existing output that is one of the candidates' files.
Status reject_output_alias(const OutputTarget& target, std::span<const Candidate> candidates);

// The atomic writer, replacing the target; an existing FIFO, device or
// directory there is an argument error naming it.
Status atomic_write(const OutputTarget& target, std::string_view bytes, std::string_view label = "manifest");

}  // namespace vostrel_core::snapshot
