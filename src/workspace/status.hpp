// Workspace status: does the live dataset still equal HEAD, and if not, how
// much changed. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "snapshot/inventory.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

// Shared by the selector-free status and the changeset status, which fills
// the change, staged and unstaged members.
struct WorkspaceStatusArtifact {
    std::string adapter;
    // In the image-folder status this is 0 exactly when clean is true, and at least 1 otherwise,
    // even if no differing path was found.
    std::uint64_t changed_files = 0;
    bool clean = false;
    // Id of the inventory scanned live. The image-folder status fills this and head_inventory_id,
    // and leaves the two record state ids unset.
    std::optional<std::string> current_inventory_id;
    std::optional<std::string> current_state_id;
    std::string dataset_id;
    // Taken from HEAD's baseline in the image-folder status, not from the live scan.
    std::string dataset_coverage;
    std::string dataset_path;
    // Follows clean in the image-folder status: "clean" when it is true, "review" when it is
    // false.
    std::string decision;
    // Equal to current_inventory_id exactly when the image-folder status is clean.
    std::optional<std::string> head_inventory_id;
    std::optional<std::string> head_state_id;
    std::string head_revision_id;
    std::string state_dir;
    // From here down the members are optional and the image-folder status sets none of them, so a
    // reader must test for a value before using one.
    std::optional<std::string> change_id;
    std::optional<std::string> changeset_id;
    std::optional<std::string> staged_inventory_id;
    std::optional<std::string> staged_state_id;
    std::optional<std::uint64_t> changed_records;
    std::optional<std::uint64_t> validation_findings;
    // Three states: unset means that the question was not answered, which is different from false.
    std::optional<bool> unstaged_changes;

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "WorkspaceStatusArtifact";
    // Pairs each member with its JSON name. A new member must be added here too, or it is missing
    // from the fields listed for JSON; renaming a string changes the output that readers see.
    static constexpr auto json_fields() {
        using T = WorkspaceStatusArtifact;
        return json::fields(
            json::field<&T::adapter>("adapter"), json::field<&T::changed_files>("changed_files"),
            json::field<&T::clean>("clean"), json::field<&T::current_inventory_id>("current_inventory_id"),
            json::field<&T::current_state_id>("current_state_id"), json::field<&T::dataset_id>("dataset_id"),
            json::field<&T::dataset_coverage>("dataset_coverage"), json::field<&T::dataset_path>("dataset_path"),
            json::field<&T::decision>("decision"), json::field<&T::head_inventory_id>("head_inventory_id"),
            json::field<&T::head_state_id>("head_state_id"), json::field<&T::head_revision_id>("head_revision_id"),
            json::field<&T::state_dir>("state_dir"), json::field<&T::change_id>("change_id"),
            json::field<&T::changeset_id>("changeset_id"), json::field<&T::staged_inventory_id>("staged_inventory_id"),
            json::field<&T::staged_state_id>("staged_state_id"), json::field<&T::changed_records>("changed_records"),
            json::field<&T::validation_findings>("validation_findings"),
            json::field<&T::unstaged_changes>("unstaged_changes"));
    }
};

// The selector-free status of either adapter.
Result<WorkspaceStatusArtifact> status_workspace(Session& session, std::uint64_t threads);

// Paths whose content differs between two inventories (either order).
std::uint64_t count_changed_files(const snapshot::DatasetInventory& base, const snapshot::DatasetInventory& live);

}  // namespace vostrel_core::workspace
