// The image review report built from the matches.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "review/report.hpp"
#include "snapshot/inventory.hpp"

namespace vostrel_core::review {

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
std::vector<review::DistributionDelta> distribution_deltas(std::span<const snapshot::InventoryRecord> baseline,
                                                           std::span<const snapshot::InventoryRecord> candidate);

// The whole report as a generic value; threshold 0 to 64.
Result<json::Value> build_report(const snapshot::DatasetInventory& baseline,
                                 const snapshot::DatasetInventory& candidate, unsigned threshold);

}  // namespace vostrel_core::review
