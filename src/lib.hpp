// Marker errors shared by every subsystem; the dispatcher maps each to a code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest.hpp"
#include "platform/dir_handle.hpp"
#include "platform/error.hpp"

namespace vostrel_core {

// Markers with fixed text and no members.
#define VOSTREL_UNIT_MARKER(Name, Text)                               \
    class Name final : public Marker {                                \
    public:                                                           \
        static constexpr const char* kText = Text;                    \
        std::string text() const override { return kText; }           \
        std::string debug() const override { return #Name; }          \
    };

VOSTREL_UNIT_MARKER(WorkspaceBusyError, "workspace is busy with another dataset transaction")
VOSTREL_UNIT_MARKER(OutputExistsError, "output already exists with different or unsafe content")
VOSTREL_UNIT_MARKER(RevisionContentUnavailableError, "revision content is unavailable in this workspace")
VOSTREL_UNIT_MARKER(RevisionContentCorruptError,
                    "stored revision content does not match its immutable identity")
VOSTREL_UNIT_MARKER(PatchNotAuthorizedError, "accepted patch identity does not match the verified repair")
VOSTREL_UNIT_MARKER(UndoNotFoundError, "patch undo transaction was not found")
#undef VOSTREL_UNIT_MARKER

// Markers whose text is exactly their message.
class MessageMarker : public Marker {
public:
    explicit MessageMarker(std::string message) : message(std::move(message)) {}
    std::string text() const override { return message; }
    std::string message;
};

#define VOSTREL_MESSAGE_MARKER(Name)                                          \
    class Name final : public MessageMarker {                                 \
    public:                                                                   \
        using MessageMarker::MessageMarker;                                   \
        std::string debug() const override;                                   \
    };

VOSTREL_MESSAGE_MARKER(PatchConflictError)
VOSTREL_MESSAGE_MARKER(ConcurrentModificationError)
VOSTREL_MESSAGE_MARKER(UnstagedChangesError)
VOSTREL_MESSAGE_MARKER(InvalidRecipeError)
VOSTREL_MESSAGE_MARKER(EmptyViewError)
#undef VOSTREL_MESSAGE_MARKER

// The hint of an argument error: what to run next.
struct RemediationAction {
    std::string summary;
    std::string command;
    std::vector<std::string> args;
    bool operator==(const RemediationAction&) const = default;
};

// The limit block of a budget failure.
struct TransformLimitDetails {
    std::string metric;
    std::uint64_t observed = 0;
    bool observed_is_lower_bound = false;
    std::uint64_t limit = 0;
    std::string unit;
    bool operator==(const TransformLimitDetails&) const = default;
};

class InvalidArgumentError final : public Marker {
public:
    explicit InvalidArgumentError(std::string message) : message(std::move(message)) {}
    InvalidArgumentError(std::string message, TransformLimitDetails details)
        : message(std::move(message)), limit_details(std::move(details)) {}

    InvalidArgumentError with_remediation(std::string summary, std::string command,
                                          std::vector<std::string> args) &&;

    std::string text() const override { return message; }
    std::string debug() const override;

    std::string message;
    std::optional<RemediationAction> remediation;
    std::optional<TransformLimitDetails> limit_details;
};

// Shorthand for raising a marker as an error value.
template <class M>
Error raise(M marker) { return Error::marker(std::move(marker)); }

// ---------------------------------------------------------------------------
// Snapshot commands: the dataset walker, the guarded hasher, output placement
// outside the dataset and the handle-relative atomic write. The inventory scan
// reuses all of them.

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
    dir_handle::DirHandle directory;
};

inline constexpr std::size_t kSnapshotReadChunk = 1048576;

// Walks a snapshot of `root`: ROOT, OUTPUT and the worker count (at least 1),
// writes the manifest and returns it.
Result<manifest::SnapshotManifest> create_snapshot(const std::filesystem::path& root,
                                                   const std::filesystem::path& output, std::size_t threads);

// Every regular file below the canonical root (links to files inside it
// included), sorted by relative_path.
Result<std::vector<Candidate>> enumerate(const std::filesystem::path& canonical_root,
                                         const dir_handle::DirHandle& root);

// Hashes one candidate through the root handle, refusing a file that changed
// since the walk or while being read.
Result<manifest::ManifestEntry> hash_candidate(const dir_handle::DirHandle& root, const Candidate& candidate);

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

}  // namespace vostrel_core
