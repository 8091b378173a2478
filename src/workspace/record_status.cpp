// The selector-free status of a keyed JSONL workspace.
#include "platform/fs/fingerprint.hpp"
#include "records/inspect.hpp"
#include "records/state.hpp"
#include "store/changeset_summary.hpp"
#include "workspace/adapters.hpp"
#include "workspace/identity.hpp"
#include "workspace/status_index.hpp"

namespace vostrel_core::workspace {
namespace {

// Inspected once, with the record cap and without the byte limit; indexed
// only when the inspection found nothing.
Result<records::BuiltJsonlRecordState> build_live_record_state(const WorkspaceConfig& config) {
    records::InspectLimits limits;
    limits.record_cap = records::kRecordCap;
    records::JsonlInspection inspection =
        TRY(records::inspect_jsonl_with_limits(*config.dataset_path, config.id_field(), limits));
    return records::build_jsonl_record_state_from_inspection(inspection, config.id_field());
}

// Builds the answer without reading the dataset. One state id serves as both current and head
// state, because clean means that the two are equal.
Result<WorkspaceStatusArtifact> clean_status(const LoadedWorkspace& loaded, const std::string& head_revision_id,
                                             const std::string& state_id, std::uint64_t findings) {
    WorkspaceStatusArtifact status;
    status.adapter = loaded.config.adapter;
    status.clean = true;
    status.current_state_id = state_id;
    status.dataset_id = loaded.config.dataset_id;
    status.dataset_coverage = std::string(store::kRecordsCoverage);
    status.dataset_path = dataset_path(loaded.config);
    status.decision = "clean";
    status.head_revision_id = head_revision_id;
    status.head_state_id = state_id;
    status.state_dir = loaded.state_dir_text;
    // Follows the rule of the full comparison, where a state with findings has no diff. With 2
    // findings the status is still clean, validation_findings is 2 and changed_records stays
    // unset.
    if (findings == 0) status.changed_records = 0;
    status.validation_findings = findings;
    return status;
}

}  // namespace

// Answers from the index when it can; otherwise inspects the live file in full, compares it with
// HEAD's state and, if they agree, indexes the result so that a later call can take the short way.
Result<WorkspaceStatusArtifact> JsonlRecordAdapter::status(Session& session, const LoadedWorkspace& loaded,
                                                           std::uint64_t) const {
    // HEAD, proven, and a live file whose fingerprint still names its record state.
    if (std::optional<IndexedHead> indexed = TRY(indexed_clean_head(session)))
        return clean_status(loaded, indexed->revision.revision_id, indexed->entry.record_state_id,
                            indexed->entry.findings);

    // Taken before HEAD's state and the live file are read: the index vouches for both.
    const std::int64_t since_ns = fs::realtime_ns();
    const RecordHead& head = *TRY(session.record_head());
    // Must come before the inspection. If the file changes while it is being read, the earlier
    // fingerprint no longer fits it, whereas one taken afterwards could tie the new file to the
    // old state.
    const std::optional<fs::FileFingerprint> before = live_dataset_fingerprint(*loaded.config.dataset_path);
    records::BuiltJsonlRecordState live = TRY(build_live_record_state(loaded.config));
    const records::JsonlRecordState& head_state = head.baseline.state();
    const records::JsonlRecordState& live_state = live.state();

    WorkspaceStatusArtifact status;
    status.adapter = loaded.config.adapter;
    // The ids alone decide; findings do not make a status unclean, they are just reported further
    // down.
    status.clean = live_state.record_state_id == head_state.record_state_id;
    // The dataset is one file, so this is 0 or 1 however many records differ.
    status.changed_files = status.clean ? 0 : 1;
    status.current_state_id = live_state.record_state_id;
    status.dataset_id = head.dataset_id;
    status.dataset_coverage = std::string(store::kRecordsCoverage);
    status.dataset_path = dataset_path(loaded.config);
    status.decision = status.clean ? "clean" : "review";
    status.head_revision_id = head.revision.revision_id;
    status.head_state_id = head_state.record_state_id;
    status.state_dir = loaded.state_dir_text;
    // The diff needs both record maps, which exist only without findings.
    if (head_state.findings == 0 && live_state.findings == 0)
        status.changed_records = TRY(records::diff_jsonl_record_states(head.baseline, live.view())).total_changes;
    status.validation_findings = live_state.findings;
    // Only a clean result is indexed, and then HEAD's state can stand for the live one because
    // their ids are equal. If the session cannot give a store, the indexing is skipped and the
    // status is returned all the same.
    if (status.clean)
        if (auto store = session.store())
            index_clean_live_file(**store, loaded.config, head.revision.revision_id, head_state, before, since_ns);
    return status;
}

}  // namespace vostrel_core::workspace
