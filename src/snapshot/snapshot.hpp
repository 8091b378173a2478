// Snapshot commands: the dataset walker, the guarded hasher, output placement
// outside the dataset and the handle-relative atomic write. The inventory scan
// reuses all of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "snapshot/manifest.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/error.hpp"

namespace vostrel_core::snapshot {

using i128 = __int128;

// A regular file found by the walker. Equality compares every field.
struct Candidate {
    i128 modified_ns = 0;
    i128 changed_ns = 0;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string source_path;    // the path actually read (a link's resolved target)
    std::string relative_path;  // the walked entry's own path; the manifest path
    bool operator==(const Candidate&) const = default;
};

// A verified place for an output file outside the dataset.
struct OutputTarget {
    std::filesystem::path file_name;
    fs::DirHandle directory;
};

inline constexpr std::size_t kSnapshotReadChunk = 1048576;

// Walks a snapshot of `root`: ROOT, OUTPUT and the worker count (at least 1),
// writes the manifest and returns it.
Result<snapshot::SnapshotManifest> create_snapshot(const std::filesystem::path& root,
                                                   const std::filesystem::path& output, std::size_t threads);

// Every regular file below the canonical root (links to files inside it
// included), sorted by relative_path.
Result<std::vector<Candidate>> enumerate(const std::filesystem::path& canonical_root,
                                         const fs::DirHandle& root);

// Hashes one candidate through the root handle, refusing a file that changed
// since the walk or while being read.
Result<snapshot::ManifestEntry> hash_candidate(const fs::DirHandle& root, const Candidate& candidate);

// "a/b/c" from a relative path of plain UTF-8 names.
Result<std::string> relative_to_posix(const std::filesystem::path& relative);

// Resolves and opens the output's directory, creating missing ones, and
// refuses any place inside the dataset.
Result<OutputTarget> safe_destination(const std::filesystem::path& output,
                                      const std::filesystem::path& canonical_root);

// Refuses an existing output that is one of the candidates' files.
Status reject_output_alias(const OutputTarget& target, std::span<const Candidate> candidates);

// Temporary sibling, flush, rename over the final name, directory flush.
Status atomic_write(const OutputTarget& target, std::string_view bytes);

}  // namespace vostrel_core::snapshot
