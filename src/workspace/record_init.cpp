#include "workspace/init.hpp"

namespace vostrel_core::workspace {

Result<WorkspaceArtifact> initialize_jsonl_workspace_with_receipt(const Path&, const Path&, const std::string&,
                                                                  const std::optional<Path>&,
                                                                  const std::optional<Path>&) {
    return make_error("keyed JSONL workspaces are not supported yet");
}

}  // namespace vostrel_core::workspace
