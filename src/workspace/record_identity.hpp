// The keyed JSONL share of workspace identity: the root's dataset identity
// and the accepted reviews a JSONL history names.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::workspace {

// The dataset identity recomputed from a JSONL root revision.
Result<std::string> record_root_dataset_id(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                           const store::DatasetRevision& root);

// The accepted review of a JSONL revision must review its record state,
// pass, and carry the workspace's policy (or none).
Status check_accepted_record_review(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                    const store::DatasetRevision& revision);

}  // namespace vostrel_core::workspace
