#include "workspace/record_status.hpp"

namespace vostrel_core::workspace {

Result<WorkspaceStatusArtifact> status_record_workspace(const LoadedWorkspace&) {
    return make_error("keyed JSONL workspaces are not supported yet");
}

}  // namespace vostrel_core::workspace
