// Sealing the reviewed live dataset into a revision that becomes HEAD, and
// committing a revision sealed elsewhere by compare-and-swap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

// Shared by every seal; accepted_report_id is the one member written as null.
struct WorkspaceSealArtifact {
    std::optional<std::string> accepted_report_id;
    std::optional<std::string> baseline_inventory_id;
    std::optional<std::string> baseline_state_id;
    std::string dataset_id;
    std::string dataset_coverage;
    std::optional<std::string> dataset_root;
    std::optional<std::string> dataset_path;
    std::string parent_revision_id;
    std::string revision_id;
    std::string state_dir;
    std::optional<std::string> change_id;
    std::optional<std::string> changeset_id;

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "WorkspaceSealArtifact";
    static constexpr auto json_fields() {
        using T = WorkspaceSealArtifact;
        return json::fields(
            json::field<&T::accepted_report_id>("accepted_report_id", json::Absent::null),
            json::field<&T::baseline_inventory_id>("baseline_inventory_id"),
            json::field<&T::baseline_state_id>("baseline_state_id"), json::field<&T::dataset_id>("dataset_id"),
            json::field<&T::dataset_coverage>("dataset_coverage"), json::field<&T::dataset_root>("dataset_root"),
            json::field<&T::dataset_path>("dataset_path"), json::field<&T::parent_revision_id>("parent_revision_id"),
            json::field<&T::revision_id>("revision_id"), json::field<&T::state_dir>("state_dir"),
            json::field<&T::change_id>("change_id"), json::field<&T::changeset_id>("changeset_id"));
    }
};

struct WorkspaceHeadCasArtifact {
    std::string previous_revision_id;
    std::string revision_id;
    std::string state_dir;

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "WorkspaceHeadCasArtifact";
    static constexpr auto json_fields() {
        using T = WorkspaceHeadCasArtifact;
        return json::fields(json::field<&T::previous_revision_id>("previous_revision_id"),
                            json::field<&T::revision_id>("revision_id"), json::field<&T::state_dir>("state_dir"));
    }
};

Result<WorkspaceSealArtifact> seal_workspace(Session& session, std::uint64_t threads, const std::string& message,
                                             const std::optional<std::string>& accept_report);

// Moves HEAD from expected_head to revision, a verified direct child of it.
Result<WorkspaceHeadCasArtifact> compare_and_swap_workspace_head(Session& session, const std::string& expected_head,
                                                                 const std::string& revision);

// "message must contain 1 to 4096 UTF-8 bytes" unless it does.
Status check_seal_message(const std::string& message);

// The raw bytes of "latest.review.json", bounded, as UTF-8.
Result<std::string> read_latest_review(const Path& state_dir);

}  // namespace vostrel_core::workspace
