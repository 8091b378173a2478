// Evaluation of a JSONL quality policy over a keyed JSONL file: violations
// grouped by field and rule, gated by the policy's mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/hash/blake3.hpp"
#include "records/policy.hpp"

namespace vostrel_core::records {

inline constexpr std::size_t kMaxQualitySamples = 20;

// The violations of one (field, rule) group with at least one gated violation.
struct JsonlQualityFinding {
    std::string code;
    std::string rule;
    std::string field;
    std::uint64_t total_violations = 0;
    std::uint64_t gated_violations = 0;
    std::vector<std::string> samples;  // the smallest "rid_" texts, ascending
    bool samples_truncated = false;
    bool operator==(const JsonlQualityFinding&) const = default;
};

struct JsonlQualityEvaluation {
    std::string policy_id;
    std::string mode;
    std::vector<JsonlQualityFinding> findings;  // by field, then rule
    std::uint64_t evaluated_records = 0;
    std::uint64_t total_violations = 0;
    std::uint64_t gated_violations = 0;
    bool operator==(const JsonlQualityEvaluation&) const = default;
};

using RecordIdSet = std::set<blake3::Digest>;

// Evaluates every record of the file, which must pass inspection without
// findings and hold the expected "records_" content. The changed record
// identities are given exactly under changed_only; only their violations,
// and those of records sharing a unique value with them, are gated.
Result<JsonlQualityEvaluation> evaluate_jsonl_quality(const std::filesystem::path& path, std::string_view id_field,
                                                      std::string_view expected_content_id,
                                                      const JsonlQualityPolicy& policy,
                                                      const std::optional<RecordIdSet>& changed);

// The same over a private copy written by an inspection that found it
// structurally valid with the expected content: that inspection is not run
// again, and the one evaluation pass still compares the content id.
Result<JsonlQualityEvaluation> evaluate_inspected_jsonl_quality(const std::filesystem::path& copy,
                                                                std::string_view id_field,
                                                                std::string_view expected_content_id,
                                                                const JsonlQualityPolicy& policy,
                                                                const std::optional<RecordIdSet>& changed);

}  // namespace vostrel_core::records
