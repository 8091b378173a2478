// The selector-free status of a keyed JSONL workspace.
#pragma once

#include "platform/error.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"
#include "workspace/status.hpp"

namespace vostrel_core::workspace {

Result<WorkspaceStatusArtifact> status_record_workspace(Session& session, const LoadedWorkspace& loaded);

}  // namespace vostrel_core::workspace
