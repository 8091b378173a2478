#include "workspace/record_identity.hpp"

namespace vostrel_core::workspace {

Result<std::string> record_root_dataset_id(const store::WorkspaceStore&, const WorkspaceConfig&,
                                           const store::DatasetRevision&) {
    return make_error("keyed JSONL workspaces are not supported yet");
}

Status check_accepted_record_review(const store::WorkspaceStore&, const WorkspaceConfig&,
                                    const store::DatasetRevision&) {
    return make_error("keyed JSONL workspaces are not supported yet");
}

}  // namespace vostrel_core::workspace
