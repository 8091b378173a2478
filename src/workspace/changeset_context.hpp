// The loaded and mutually verified state of one staged change: its
// declaration and changeset, HEAD's revision and baseline, and the staged
// candidate (two inventories for ImageFolder, two record states for keyed
// JSONL).
#pragma once

#include <string>

#include "platform/error.hpp"
#include "records/state.hpp"
#include "store/revision.hpp"
#include "snapshot/inventory.hpp"
#include "store/changeset.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

template <class Baseline>
struct ChangesetContext {
    store::DatasetChangeset changeset;
    store::ChangeDeclaration declaration;
    store::DatasetRevision head_revision;
    Baseline base;       // HEAD's baseline
    Baseline candidate;  // the staged candidate
};

using ImageFolderChangesetContext = ChangesetContext<snapshot::DatasetInventory>;
using RecordChangesetContext = ChangesetContext<records::JsonlRecordStateBundle>;

// Loads the pair, checks the declaration's anchor on HEAD, that the
// changeset answers both, and that its coverage and summary match the two
// inventories. Reads the store only, never the live dataset.
Result<ImageFolderChangesetContext> load_changeset_context(Session& session, const std::string& change_id,
                                                           const std::string& changeset_id);

// A live scan of the workspace's directory with the schema of the staged
// candidate inventory.
Result<snapshot::DatasetInventory> scan_for_candidate(const WorkspaceConfig& config,
                                                      const ImageFolderChangesetContext& context,
                                                      std::uint64_t threads);

// The same checks for keyed JSONL, the stored summary recomputed from the
// two states.
Result<RecordChangesetContext> load_record_changeset_context(Session& session, const std::string& change_id,
                                                             const std::string& changeset_id);

// The changeset answers the declaration and HEAD's record state.
Status check_record_changeset_base(const store::DatasetChangeset& changeset,
                                   const store::ChangeDeclaration& declaration, std::string_view dataset_id,
                                   std::string_view head_revision_id, std::string_view head_state_id);

}  // namespace vostrel_core::workspace
