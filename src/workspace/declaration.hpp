// Change declarations: an agent's recorded intent to edit the tracked
// dataset, anchored on HEAD while the live dataset still equals it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "records/state.hpp"
#include "snapshot/inventory.hpp"
#include "store/changeset.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

// Declares a change on the current HEAD and publishes it; refused unless the
// live dataset equals HEAD. The same members give the same "chg_" identity.
Result<store::ChangeDeclaration> begin_changeset(Session& session, std::uint64_t threads, const std::string& intent,
                                                 const std::string& external_task_id, const std::string& actor_kind);

// Same dataset and adapter as the descriptor, and made on head_revision_id.
bool change_is_active(const store::ChangeDeclaration& declaration, const WorkspaceConfig& config,
                      std::string_view head_revision_id);

// The ImageFolder anchor check: the declaration belongs to this workspace,
// its base is HEAD's stored inventory, and HEAD has not moved since.
Status validate_change_anchor(const store::ChangeDeclaration& declaration, std::string_view adapter,
                              std::string_view dataset_id, std::string_view head_revision_id,
                              const snapshot::DatasetInventory& head_inventory);

// The keyed JSONL anchor check: the declaration belongs to this workspace,
// its base is HEAD's record state, HEAD has not moved since, and the
// descriptor's id field is the one HEAD's state was built with.
Status validate_record_change_anchor(const store::ChangeDeclaration& declaration, const WorkspaceConfig& config,
                                     std::string_view dataset_id, std::string_view head_revision_id,
                                     const records::JsonlRecordStateBundle& head_state);

}  // namespace vostrel_core::workspace
