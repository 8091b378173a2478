// Image review: matching the samples of two inventories by path, content
// and perceptual hash, the report built from the matches, and the review
// command that writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "report.hpp"

namespace vostrel_core::review {

inline constexpr std::size_t kMaxPerceptualPairs = 1000000;
inline constexpr unsigned kMaxPhashThreshold = 64;

// The three members of an inventory record that matching reads.
struct MatchRecord {
    std::string_view relative_path;
    std::string_view content_hash;
    std::optional<std::string_view> perceptual_hash;
};

enum class MatchMethod { Path, Content, Perceptual };
std::string_view method_text(MatchMethod method);

struct Match {
    std::size_t baseline;
    std::size_t candidate;
    MatchMethod method;
    std::optional<std::uint32_t> distance;
};

struct MatchOutcome {
    // Ordered by baseline path, then candidate path.
    std::vector<Match> matches;
    std::vector<bool> baseline_matched;
    std::vector<bool> candidate_matched;
    // Hamming distances computed by the perceptual pass (tree searches).
    std::uint64_t distance_evaluations = 0;
};

// An optional "+" and 1+ hexadecimal digits whose value fits 64 bits.
std::optional<std::uint64_t> usable_phash(std::optional<std::string_view> text);

Result<MatchOutcome> match_samples(std::span<const MatchRecord> baseline, std::span<const MatchRecord> candidate,
                                   unsigned threshold);

// Views of the records' own texts; valid while the records live.
std::vector<MatchRecord> match_view(std::span<const inventory::InventoryRecord> records);

// ---- Report ----

inline constexpr std::string_view kReviewEngine = "vostrel-image-review-v1";
// Share of samples a distribution bucket must move by to raise a finding.
inline constexpr double kDistributionChangeThreshold = 0.1;

// A finding object; sample IDs sorted and deduplicated.
json::Value finding(std::string_view code, std::string_view severity, std::string_view message,
                    std::vector<std::string> sample_ids, json::Object evidence);

// Borrows the finding's texts. Missing or non-text members count as empty.
struct FindingSortKey {
    std::string_view code;
    std::vector<std::string_view> sample_ids;
    std::string_view message;
    auto operator<=>(const FindingSortKey&) const = default;
    bool operator==(const FindingSortKey&) const = default;
};
FindingSortKey finding_sort_key(const json::Value& finding);

// One row per (dimension, key) seen on either side, in that order.
std::vector<report::DistributionDelta> distribution_deltas(std::span<const inventory::InventoryRecord> baseline,
                                                           std::span<const inventory::InventoryRecord> candidate);

// The whole report as a generic value; threshold 0 to 64.
Result<json::Value> build_report(const inventory::DatasetInventory& baseline,
                                 const inventory::DatasetInventory& candidate, unsigned threshold);

// ---- Review command ----

inline constexpr std::size_t kMaxReviewThreads = inventory::kMaxInventoryThreads;

struct DatasetReference {
    enum class Kind { Path, Inventory };
    Kind kind = Kind::Path;
    std::filesystem::path path;

    // "path:DIR", "inventory:FILE" or a bare directory.
    static Result<DatasetReference> parse(std::string_view text);
    bool operator==(const DatasetReference&) const = default;
};

struct ReviewArtifact {
    std::uint64_t bytes = 0;
    std::string content_id;
    std::uint64_t findings = 0;
    std::string output;
    std::uint8_t report_schema_version = 1;
    std::string status;
    json::Value to_value() const;
};

using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

Result<ReviewArtifact> create_review(std::string_view baseline, std::string_view candidate,
                                     const std::filesystem::path& output, std::size_t threads,
                                     std::size_t phash_threshold);
// Extra metadata keys must be new; directories are scanned with the given
// inventory schema (2 when absent).
Result<ReviewArtifact> create_review_internal(std::string_view baseline, std::string_view candidate,
                                              const std::filesystem::path& output, std::size_t threads,
                                              std::size_t phash_threshold, const MetadataPairs& extra_metadata,
                                              std::optional<unsigned> inventory_schema);

}  // namespace vostrel_core::review
