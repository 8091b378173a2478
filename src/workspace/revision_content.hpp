// The stored content a revision names, verified before it may become HEAD.
#pragma once

#include "platform/error.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::workspace {

// ImageFolder: the inventory loads under its identity. Keyed JSONL: the
// record state loads, keeps the workspace's record contract, and the blob
// hashes to the revision's content identity.
Status verify_committed_content(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                const store::DatasetRevision& revision);

}  // namespace vostrel_core::workspace

namespace vostrel_core::workspace {

// Loads the inventory or record state a revision names, only to prove it is
// present and intact; "unsupported revision adapter <a>" for other adapters.
Status check_revision_state(const store::WorkspaceStore& store, const store::DatasetRevision& revision);

}  // namespace vostrel_core::workspace
