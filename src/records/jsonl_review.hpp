// The JSONL review: the change between two keyed JSONL record states, with
// the pinned quality policy's evaluation, as a review report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "records/policy.hpp"
#include "records/quality.hpp"
#include "records/state.hpp"
#include "review/review.hpp"

namespace vostrel_core::records {

inline constexpr std::string_view kJsonlReviewEngine = "vostrel-jsonl-review-v1";

// One report finding: code, severity, message, sample_ids and evidence.
json::Value finding(std::string code, std::string severity, std::string message, std::vector<std::string> sample_ids,
                    json::Value evidence);

// The report bytes (pretty JSON, keys sorted), validated as a report. The
// policy and the evaluation are null when there is none; the same inputs
// always give the same bytes.
Result<std::string> jsonl_review_payload(const JsonlRecordStateBundle& base, const JsonlRecordStateBundle& candidate,
                                         const JsonlQualityPolicy* policy, const JsonlQualityEvaluation* evaluation,
                                         const review::MetadataPairs& metadata);

// Writes the payload atomically over output and describes it.
Result<review::ReviewArtifact> create_jsonl_review(const JsonlRecordStateBundle& base,
                                                   const JsonlRecordStateBundle& candidate,
                                                   const JsonlQualityPolicy* policy,
                                                   const JsonlQualityEvaluation* evaluation,
                                                   const review::MetadataPairs& metadata,
                                                   const std::filesystem::path& output);

}  // namespace vostrel_core::records
