// Snapshot manifests: sorted file entries with bare content hashes, a
// summary and an identity over a fixed byte encoding of the entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::snapshot {

struct Candidate;

using u128 = unsigned __int128;

inline constexpr std::uint64_t kMaxManifestBytes = 134217728;
inline constexpr std::size_t kMaxManifestEntries = 250000;
inline constexpr std::size_t kMaxManifestPathBytes = 4096;

// One file: canonical relative path, size and bare BLAKE3 digest.
class ManifestEntry {
public:
    // Validates the path, then the digest (64 lowercase hex digits).
    static Result<ManifestEntry> create(std::string path, std::uint64_t size, std::string content_hash);

    const std::string& content_hash() const { return content_hash_; }
    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }

    bool operator==(const ManifestEntry&) const = default;

private:
    ManifestEntry() = default;
    std::string content_hash_;
    std::string path_;
    std::uint64_t size_ = 0;
};

struct ManifestSummary {
    u128 total_bytes = 0;
    std::uint64_t total_files = 0;
    bool operator==(const ManifestSummary&) const = default;

    json::Value to_value() const;
};

class SnapshotManifest {
public:
    // Sorts entries by path bytes; refuses repeats and more than 250000.
    static Result<SnapshotManifest> create(std::vector<ManifestEntry> entries);
    // Parses and fully validates a manifest document.
    static Result<SnapshotManifest> from_json(std::string_view text);

    // The pretty document, without a final line break.
    Result<std::string> to_json() const;

    const ManifestSummary& summary() const { return summary_; }
    const std::vector<ManifestEntry>& entries() const { return entries_; }
    const std::string& snapshot_id() const { return snapshot_id_; }
    std::uint8_t schema_version() const { return 1; }

    bool operator==(const SnapshotManifest&) const = default;

private:
    SnapshotManifest() = default;
    ManifestSummary summary_;
    std::vector<ManifestEntry> entries_;
    std::string snapshot_id_;
};

// Canonical relative POSIX path of at most 4096 bytes.
Status validate_manifest_path(std::string_view path);

// "snap_" + BLAKE3 over the tag and each entry's length-prefixed path, size
// and raw digest, in the order given.
Result<std::string> snapshot_id_sorted(std::span<const ManifestEntry> entries);

// The exact byte length of the manifest that the candidates will produce.
Result<std::uint64_t> estimate_manifest_size(std::span<const Candidate> candidates);

// Byte order of paths, a proper prefix first.
inline bool path_less(std::string_view a, std::string_view b) { return a < b; }

// Bounded read of a manifest file (links followed), then from_json.
Result<snapshot::SnapshotManifest> load_manifest(const std::filesystem::path& path);

}  // namespace vostrel_core::snapshot
