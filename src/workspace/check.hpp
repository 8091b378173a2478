// Reviewing a workspace against HEAD ("latest.review.json") and planning
// remediation from the latest review ("latest.plan.json").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "review/remediation.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

// Shared by the selector-free and the changeset check.
struct WorkspaceCheckArtifact {
    std::string decision;
    std::uint64_t findings = 0;
    std::string report_content_id;
    std::string report_path;
    std::string status;
    std::string dataset_coverage;
    std::optional<std::string> change_id;
    std::optional<std::string> changeset_id;

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "WorkspaceCheckArtifact";
    static constexpr auto json_fields() {
        using T = WorkspaceCheckArtifact;
        return json::fields(json::field<&T::decision>("decision"), json::field<&T::findings>("findings"),
                            json::field<&T::report_content_id>("report_content_id"),
                            json::field<&T::report_path>("report_path"), json::field<&T::status>("status"),
                            json::field<&T::dataset_coverage>("dataset_coverage"),
                            json::field<&T::change_id>("change_id"), json::field<&T::changeset_id>("changeset_id"));
    }
};

// No serialized form: the plan is printed, the rest steers next actions.
struct WorkspacePlanArtifact {
    review::RemediationPlanArtifact plan;
    std::string decision;
    std::string state_dir;
};

// "pass" -> "seal", "warn" -> "inspect", "fail" -> "fix", anything else "retry".
std::string check_decision(std::string_view status);

// "threads must be between 1 and 8", then "phash threshold must be between 0 and 64".
Status check_review_ranges(std::uint64_t threads, std::uint64_t phash_threshold);

Result<WorkspaceCheckArtifact> check_workspace(Session& session, std::uint64_t threads, std::uint64_t phash_threshold);
Result<WorkspacePlanArtifact> plan_workspace(Session& session);

// Writes the plan of "latest.review.json" as "latest.plan.json".
Result<WorkspacePlanArtifact> write_latest_plan(const Path& state_dir);

}  // namespace vostrel_core::workspace
