#include "workspace/record_status.hpp"

#include "records/inspect.hpp"
#include "records/state.hpp"
#include "store/changeset_summary.hpp"
#include "workspace/identity.hpp"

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

}  // namespace

Result<WorkspaceStatusArtifact> status_record_workspace(const LoadedWorkspace& loaded) {
    RecordHead head = TRY(resolve_record_head(loaded.state_dir, loaded.config));
    records::BuiltJsonlRecordState live = TRY(build_live_record_state(loaded.config));
    const records::JsonlRecordState& head_state = head.state.state();
    const records::JsonlRecordState& live_state = live.state();

    WorkspaceStatusArtifact status;
    status.adapter = loaded.config.adapter;
    status.clean = live_state.record_state_id == head_state.record_state_id;
    status.changed_files = status.clean ? 0 : 1;
    status.current_state_id = live_state.record_state_id;
    status.dataset_id = head.dataset_id;
    status.dataset_coverage = std::string(store::kRecordsCoverage);
    status.dataset_path = dataset_path(loaded.config);
    status.decision = status.clean ? "clean" : "review";
    status.head_revision_id = head.revision.revision_id;
    status.head_state_id = head_state.record_state_id;
    status.state_dir = TRY(path_text(loaded.state_dir, "state directory"));
    // The diff needs both record maps, which exist only without findings.
    if (head_state.findings == 0 && live_state.findings == 0)
        status.changed_records = TRY(records::diff_jsonl_record_states(head.state, live.view())).total_changes;
    status.validation_findings = live_state.findings;
    return status;
}

}  // namespace vostrel_core::workspace
