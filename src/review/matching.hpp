// Matching the samples of two inventories by path, content and perceptual hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "snapshot/inventory.hpp"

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
std::vector<MatchRecord> match_view(std::span<const snapshot::InventoryRecord> records);

}  // namespace vostrel_core::review
