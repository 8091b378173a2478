// Patch apply and undo: one previewed field repair made real in a
// crash-recoverable transaction, and its exact reversal while HEAD stays.
#pragma once

#include <string>

#include "patch/transaction.hpp"
#include "platform/error.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::patch {

// The selectors are exact identities.
Result<JsonlPatchApplyArtifact> apply_jsonl_patch(workspace::Session& session, const Path& request_path,
                                                  const Path& report_path, const std::string& change_id,
                                                  const std::string& changeset_id,
                                                  const std::string& accepted_patch_id);

Result<JsonlPatchUndoArtifact> undo_jsonl_patch(workspace::Session& session, const std::string& undo_id);

}  // namespace vostrel_core::patch
