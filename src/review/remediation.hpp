// Remediation plans: what an agent should do next about a review report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "review/report.hpp"

namespace vostrel_core::review {

inline constexpr std::size_t kMaxActions = 50000;

struct RemediationSummary {
    std::uint64_t actions = 0;
    std::uint64_t errors = 0;
    std::uint64_t warnings = 0;
    std::uint64_t info = 0;
};

// One action of a plan (not the hint of an argument error).
struct RemediationAction {
    std::string id;
    std::string finding_id;
    std::string code;
    std::string effective_severity;
    std::string kind;
    std::string mode;
    std::string risk;
    std::string instruction;
    std::uint64_t sample_count = 0;
    std::vector<std::string> sample_ids_preview;
    std::string verify_with;
};

struct RemediationPlan {
    std::string namespace_ = "vostrel";
    std::uint32_t schema_version = 1;
    std::string report_content_id;
    std::string report_status;
    std::string decision;
    RemediationSummary summary;
    std::vector<RemediationAction> actions;
};

struct RemediationPlanArtifact {
    std::uint64_t actions = 0;
    std::string content_id;
    std::string decision;
    std::string output;
    std::string report_content_id;
    std::uint32_t schema_version = 1;
};

// "seal", "inspect", "fix" or "retry".
std::string_view decision_for(review::ReviewStatus status);

// The plan of a validated report whose exact bytes have the given identity.
Result<RemediationPlan> build_remediation_plan(const review::ReviewReport& report, std::string report_content_id);

// The plan's stored bytes: members in declared order, pretty, no final newline.
std::string plan_text(const RemediationPlan& plan);

Result<RemediationPlanArtifact> create_remediation_plan(const std::filesystem::path& report_path,
                                                        const std::filesystem::path& output);
Result<RemediationPlanArtifact> create_remediation_plan_from_payload(std::string_view report_bytes,
                                                                     const std::filesystem::path& output);

json::Value to_value(const RemediationPlanArtifact& artifact);

}  // namespace vostrel_core::review
