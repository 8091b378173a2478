// Questions agents ask of a review report: pages of findings, one finding by
// identity, and a compact summary sized for a context window.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "review/report.hpp"
#include "review/errors.hpp"

namespace vostrel_core::review {

using core::Severity;
using review::IndexedFinding;
using review::ReviewReport;

inline constexpr std::int64_t kMaxPageLimit = 200;
inline constexpr std::int64_t kMaxSummaryLimit = 20;
inline constexpr std::size_t kCompactTextChars = 240;
inline constexpr std::size_t kSummaryBudgetChars = 50000;

json::Value report_descriptor(const ReviewReport& report);
// The effective policy's text for the finding's code, else its own severity.
std::string effective_severity(const ReviewReport& report, const review::Finding& finding);
Result<json::Value> finding_payload(const ReviewReport& report, const IndexedFinding& indexed);

Result<json::Value> list_findings(const ReviewReport& report, const std::vector<Severity>& severities,
                                  const std::vector<std::string>& codes, std::int64_t offset, std::int64_t limit);
// FindingNotFoundError when the report holds no finding with this identity.
Result<json::Value> get_finding(const ReviewReport& report, std::string_view finding_id);

// At most 240 Unicode scalar values; a longer text keeps 239 and an ellipsis.
std::string compact_text(std::string_view text);
json::Value evidence_scalar_value(const review::EvidenceScalar& scalar);
json::Value compact_finding_payload(const ReviewReport& report, const IndexedFinding& indexed);
std::map<std::string, std::uint64_t> compact_code_counts(const std::map<std::string, std::uint64_t>& counts);
Result<json::Value> compact_summary(const ReviewReport& report, std::int64_t limit);

}  // namespace vostrel_core::review
