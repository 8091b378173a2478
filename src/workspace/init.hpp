// Workspace initialisation: the baseline becomes the root revision and HEAD,
// and the descriptor is written last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::workspace {

struct WorkspaceArtifact {
    std::optional<std::string> baseline_inventory_id;
    std::optional<std::string> baseline_state_id;
    std::string adapter;
    std::string dataset_coverage;
    std::string dataset_id;
    std::optional<std::string> dataset_root;
    std::optional<std::string> dataset_path;
    std::string head_revision_id;
    std::string state_dir;
    std::uint8_t workspace_schema_version = 0;
    std::optional<std::string> quality_policy_id;

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "WorkspaceArtifact";
    static constexpr auto json_fields() {
        using T = WorkspaceArtifact;
        return json::fields(
            json::field<&T::baseline_inventory_id>("baseline_inventory_id"),
            json::field<&T::baseline_state_id>("baseline_state_id"), json::field<&T::adapter>("adapter"),
            json::field<&T::dataset_coverage>("dataset_coverage"), json::field<&T::dataset_id>("dataset_id"),
            json::field<&T::dataset_root>("dataset_root"), json::field<&T::dataset_path>("dataset_path"),
            json::field<&T::head_revision_id>("head_revision_id"), json::field<&T::state_dir>("state_dir"),
            json::field<&T::workspace_schema_version>("workspace_schema_version"),
            json::field<&T::quality_policy_id>("quality_policy_id"));
    }
};

// An ImageFolder directory: schema-2 descriptor, schema-2 inventory baseline.
Result<WorkspaceArtifact> initialize_workspace(const Path& dataset, const Path& state, std::uint64_t threads);

// A keyed JSONL file, with an optional pinned quality policy and an optional
// transform receipt whose verified lineage the root revision records.
Result<WorkspaceArtifact> initialize_jsonl_workspace_with_receipt(const Path& dataset, const Path& state,
                                                                  const std::string& id_field,
                                                                  const std::optional<Path>& policy,
                                                                  const std::optional<Path>& receipt);

}  // namespace vostrel_core::workspace
