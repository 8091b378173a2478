// The image review command: references, placement and the written report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "snapshot/inventory_scan.hpp"

namespace vostrel_core::review {

inline constexpr std::size_t kMaxReviewThreads = snapshot::kMaxInventoryThreads;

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
