// The entry points that act on a resolved staged change (a change
// declaration and one of its changesets); the selector-free commands call
// the workspace entries instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "workspace/check.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"
#include "workspace/seal.hpp"
#include "workspace/status.hpp"

namespace vostrel_core::workspace {

Result<WorkspaceStatusArtifact> status_changeset(Session& session, std::uint64_t threads, const std::string& change_id,
                                                 const std::string& changeset_id);
Result<WorkspaceCheckArtifact> check_changeset(Session& session, std::uint64_t threads, std::uint64_t phash_threshold,
                                               const std::string& change_id, const std::string& changeset_id);
Result<WorkspacePlanArtifact> plan_changeset(Session& session, std::uint64_t threads, const std::string& change_id,
                                             const std::string& changeset_id);
Result<WorkspaceSealArtifact> seal_changeset(Session& session, std::uint64_t threads, const std::string& message,
                                             const std::optional<std::string>& accept_report,
                                             const std::string& change_id, const std::string& changeset_id);
// Records the sealed revision without moving HEAD.
Result<WorkspaceSealArtifact> seal_changeset_detached(Session& session, const std::string& message,
                                                      const std::optional<std::string>& accept_report,
                                                      const std::string& change_id, const std::string& changeset_id,
                                                      const std::optional<Path>& source_receipt);

}  // namespace vostrel_core::workspace
