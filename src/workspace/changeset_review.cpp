// Status, check and review plan of a staged change.
#include "workspace/changeset_review.hpp"

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/utf8.hpp"
#include "records/diff.hpp"
#include "records/jsonl_review.hpp"
#include "records/state_store.hpp"
#include "store/workspace_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/declaration.hpp"
#include "workspace/identity.hpp"
#include "workspace/staged_change.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::workspace {
namespace {

// Carries the message in an UnstagedChangesError instead of a plain make_error. It marks the cases
// here where the live data or the latest review does not belong to the staged change.
Error unstaged(std::string message) { return core::raise(core::UnstagedChangesError(std::move(message))); }

// The staged change with the live inventory's identity, after requiring it
// to equal the staged candidate's.
Result<ImageFolderChangesetContext> load_live_candidate(Session& session, const LoadedWorkspace& loaded,
                                                        std::uint64_t threads, const SelectorPair& change,
                                                        std::string_view refusal) {
    // The context has to come first, because the scan takes its schema version from the staged
    // candidate.
    ImageFolderChangesetContext context = TRY(load_changeset_context(session, change.change_id, change.changeset_id));
    snapshot::DatasetInventory live = TRY(scan_for_candidate(loaded.config, context, threads));
    // Comparing content ids settles equality without a diff of the entries. The caller supplies
    // the refusal text because check and plan ask the user for different next steps.
    if (TRY(live.content_id()) != store::candidate_inventory_id(context.changeset))
        return unstaged(std::string(refusal));
    return context;
}

// Names a stored inventory by its object path behind an "inventory:" prefix, the form in which
// changeset_check passes both sides to the review.
Result<std::string> inventory_reference(const store::WorkspaceStore& store, std::string_view identity) {
    Path path = TRY(store.object_path(store::kInventories, identity));
    return "inventory:" + utf8::lossy(path.native());
}

WorkspaceCheckArtifact check_artifact(review::ReviewArtifact review, std::string coverage,
                                      const store::ChangeDeclaration& declaration,
                                      const store::DatasetChangeset& changeset) {
    WorkspaceCheckArtifact artifact;
    // The decision is derived from review.status, so this must run before the status is moved into
    // the artifact below.
    artifact.decision = check_decision(review.status);
    artifact.findings = review.findings;
    artifact.report_content_id = std::move(review.content_id);
    artifact.report_path = std::move(review.output);
    artifact.status = std::move(review.status);
    artifact.dataset_coverage = std::move(coverage);
    artifact.change_id = declaration.change_id;
    artifact.changeset_id = changeset.changeset_id;
    return artifact;
}

// An empty gate means that no policy is pinned. A gate without an evaluation is a different case:
// a policy applies, but the candidate has findings and was not evaluated.
struct LiveRecordChange {
    RecordChangesetContext context;
    std::optional<RecordQualityGate> gate;
};

// The staged JSONL change, its live file required to be the candidate, and its quality gate.
Result<LiveRecordChange> load_live_record_change(Session& session, const LoadedWorkspace& loaded,
                                                 const std::string& change_id, const std::string& changeset_id,
                                                 std::string_view action) {
    RecordChangesetContext context = TRY(load_record_changeset_context(session, change_id, changeset_id));
    // Whether a copy is wanted must be known before the scan, because the scan step is what fills
    // it.
    const bool copy = TRY(gate_reads_candidate(session, context));
    ScannedCandidate scanned =
        TRY(scan_live_candidate(loaded, context, action, copy ? CandidateCopy::private_copy : CandidateCopy::none));
    // scanned owns the directory that holds the private copy, so it has to stay alive until the
    // evaluation has read the file.
    std::optional<RecordQualityGate> gate = TRY(evaluate_record_quality(session, context, scanned));
    return LiveRecordChange{std::move(context), std::move(gate)};
}

}  // namespace

// The plan step looks up these same two keys in the stored review to see which change it belongs
// to, so writer and readers must keep the key names in step.
review::MetadataPairs change_metadata(const store::ChangeDeclaration& declaration,
                                      const store::DatasetChangeset& changeset) {
    return {{"change_id", declaration.change_id}, {"changeset_id", changeset.changeset_id}};
}

namespace {

// The gate of the policy over the live file or, when given, over a private
// copy an inspection proved to hold the candidate.
Result<std::optional<RecordQualityGate>> evaluate_gate(records::JsonlQualityPolicy policy,
                                                       const WorkspaceConfig& config,
                                                       const RecordChangesetContext& context,
                                                       const std::optional<Path>& copy) {
    RecordQualityGate gate{std::move(policy), std::nullopt};
    const records::JsonlRecordState& candidate = context.candidate.state();
    // A candidate with findings is not evaluated. The gate still goes back with its policy, so the
    // review can show that a policy applies even though there is no result.
    if (candidate.findings != 0) return std::optional<RecordQualityGate>(std::move(gate));
    std::optional<records::RecordIdSet> changed;
    // Only changed_only mode computes this set. In another mode the optional stays empty, which
    // the evaluator can tell from an engaged set that holds no ids.
    if (gate.policy.mode == records::GateMode::changed_only)
        changed = TRY(records::changed_record_ids(context.base, context.candidate));
    // The two calls differ only in the file they read. Both pass the candidate's
    // dataset_content_id, which tells the evaluator what content the result is meant for.
    gate.evaluation = copy ? TRY(records::evaluate_inspected_jsonl_quality(
                                 *copy, config.id_field(), candidate.dataset_content_id, gate.policy, changed))
                           : TRY(records::evaluate_jsonl_quality(dataset_path(config), config.id_field(),
                                                                 candidate.dataset_content_id, gate.policy, changed));
    return std::optional<RecordQualityGate>(std::move(gate));
}

Result<std::optional<RecordQualityGate>> evaluate_quality_on(Session& session, const RecordChangesetContext& context,
                                                             const std::optional<Path>& copy) {
    const records::JsonlQualityPolicy* policy = TRY(session.pinned_policy());
    // Having no pinned policy is a success with an empty optional, not an error; such a workspace
    // simply has no gate.
    if (!policy) return std::optional<RecordQualityGate>();
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::off));
    // The policy is copied into the gate, so the gate does not depend on the session's pointer
    // afterwards.
    return evaluate_gate(*policy, loaded.config, context, copy);
}

}  // namespace

// Serves callers that hold no scan. Without a copy path, the evaluation reads the file at the
// workspace's dataset path.
Result<std::optional<RecordQualityGate>> evaluate_record_quality(Session& session,
                                                                 const RecordChangesetContext& context) {
    return evaluate_quality_on(session, context, std::nullopt);
}

// Reads the scan's private copy when one was completed. Otherwise copy_path is empty and the
// evaluation falls back to the live file, as in the overload above.
Result<std::optional<RecordQualityGate>> evaluate_record_quality(Session& session,
                                                                 const RecordChangesetContext& context,
                                                                 const ScannedCandidate& scanned) {
    return evaluate_quality_on(session, context, scanned.copy_path());
}

std::optional<Path> ScannedCandidate::copy_path() const {
    // The flag decides, not the presence of the file, because a file may have been created and not
    // filled. The dereference below relies on copied being set only when a snapshot exists.
    if (!copied) return std::nullopt;
    return snapshot->directory() / kCopyName;
}

Result<bool> gate_reads_candidate(Session& session, const RecordChangesetContext& context) {
    // Mirrors the two cases in which the evaluation returns without reading a file: no pinned
    // policy, or a candidate with findings. Keep it in step with evaluate_quality_on and
    // evaluate_gate, or a copy is made for nothing or missing when it is wanted.
    return TRY(session.pinned_policy()) != nullptr && context.candidate.state().findings == 0;
}

Result<ScannedCandidate> scan_live_candidate(const LoadedWorkspace& loaded, const RecordChangesetContext& context,
                                             std::string_view action, CandidateCopy copy) {
    ScannedCandidate scanned;
    // The copy is optional. If the directory or the file cannot be created, no error is returned;
    // scanned.file stays empty and the check below runs without a copy. Mode 0600 limits the copy
    // to its owner.
    if (copy == CandidateCopy::private_copy)
        if (auto created = JsonlDatasetSnapshot::create(loaded.state_dir); created.ok())
            if (auto file = created->dir.dir().create_new(ScannedCandidate::kCopyName, 0600); file.ok()) {
                // The snapshot is kept only once its file exists, so scanned holds both or
                // neither. The file is created through the snapshot's directory handle, which is
                // why that happens before the move.
                scanned.snapshot.emplace(std::move(created).value());
                scanned.file.emplace(std::move(file).value());
            }
    // This check runs with or without a copy, and its failure ends the scan. A null file pointer
    // means there is no copy to fill, and scanned.copied receives the outcome of the copying.
    TRY(ensure_live_record_candidate(loaded.config, context.candidate.state(), action,
                                     scanned.file ? &*scanned.file : nullptr, &scanned.copied));
    return scanned;
}

Status validate_record_report_binding(const review::ReviewReport& report, const RecordChangesetContext& context,
                                      const records::JsonlQualityPolicy* policy) {
    // metadata_string yields an optional, so a key that is absent from the report compares unequal
    // to the expected id and is refused like a wrong one. The two state ids tie the review to the
    // compared data as well as to the change's names.
    if (report.metadata_string("change_id") != context.declaration.change_id ||
        report.metadata_string("changeset_id") != context.changeset.changeset_id ||
        report.metadata_string("base_state_id") != context.base.state().record_state_id ||
        report.metadata_string("candidate_state_id") != context.candidate.state().record_state_id)
        return unstaged("latest review is not bound to the requested staged record changeset");
    std::optional<std::string> named_policy = report.metadata_string("quality_policy_id");
    if (policy) {
        // With a policy, both its id and the gate mode must match. A review written without a
        // policy fails here too, since its empty optional differs from the policy's id.
        if (named_policy != policy->policy_id ||
            report.metadata_string("quality_gate_mode") != records::gate_mode_text(policy->mode))
            return unstaged("latest review is not bound to the workspace quality policy");
        return {};
    }
    // Without a policy the review must not name one, so a review made under a policy is refused
    // rather than accepted without its gate.
    if (named_policy) return make_error("policy-free workspace review unexpectedly names a quality policy");
    return {};
}

Status require_staged_record_review(std::string_view bytes, const RecordChangesetContext& context,
                                    const std::optional<RecordQualityGate>& gate) {
    // These two lines yield three cases: no gate gives two nulls, a gate over a candidate with
    // findings gives a policy and a null evaluation, and an evaluated gate gives both. The JSONL
    // check builds its pair the same way, which the byte comparison depends on.
    const records::JsonlQualityPolicy* policy = gate ? &gate->policy : nullptr;
    const records::JsonlQualityEvaluation* evaluation = gate && gate->evaluation ? &*gate->evaluation : nullptr;
    // The review is rebuilt from the verified context and gate and compared byte for byte, so its
    // stored findings count only if they can be reproduced. Even a change in whitespace makes it
    // fail. This holds only while jsonl_review_payload gives the same bytes for the same input.
    std::string derived = TRY(records::jsonl_review_payload(context.base, context.candidate, policy, evaluation,
                                                            change_metadata(context.declaration, context.changeset)));
    if (derived != bytes) return make_error("latest workspace review does not match the deterministic staged review");
    return {};
}

Result<WorkspaceStatusArtifact> status_changeset(Session& session, std::uint64_t threads, const std::string& change_id,
                                                 const std::string& changeset_id) {
    // The thread count is checked before the session is asked for anything, so a bad argument
    // fails first. The adapter chosen from the config then does the work.
    TRY(check_threads(threads));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return adapter_for(loaded.config).changeset_status(session, loaded, threads, {change_id, changeset_id});
}

// Places the live inventory against both HEAD and the staged candidate; unlike check and plan, a
// difference is reported here rather than refused. Suppose staged differs from HEAD. If live
// equals staged, clean is false, the decision is "review" and unstaged_changes is false. After one
// more edit the decision is "stage" and unstaged_changes is true. If live is put back to HEAD,
// clean is true but the decision is still "stage".
Result<WorkspaceStatusArtifact> ImageFolderAdapter::changeset_status(Session& session, const LoadedWorkspace& loaded,
                                                                     std::uint64_t threads,
                                                                     const SelectorPair& change) const {
    ImageFolderChangesetContext context = TRY(load_changeset_context(session, change.change_id, change.changeset_id));
    snapshot::DatasetInventory live = TRY(scan_for_candidate(loaded.config, context, threads));
    std::string live_id = TRY(live.content_id());
    std::string head_id = TRY(context.base.content_id());
    std::string staged_id = TRY(context.candidate.content_id());

    WorkspaceStatusArtifact status;
    status.adapter = loaded.config.adapter;
    // Counted from HEAD to live, not from staged to live, so a change that is fully staged still
    // reports its files.
    status.changed_files = count_changed_files(context.base, live);
    status.clean = live_id == head_id;
    status.dataset_id = loaded.config.dataset_id;
    status.dataset_coverage = context.candidate.coverage();
    status.dataset_path = dataset_path(loaded.config);
    status.decision = live_id == staged_id ? "review" : "stage";
    status.unstaged_changes = live_id != staged_id;
    // The ids are moved out only from here on, because the comparisons above still read them.
    status.current_inventory_id = std::move(live_id);
    status.head_inventory_id = std::move(head_id);
    status.head_revision_id = context.declaration.base_revision_id;
    status.state_dir = loaded.state_dir_text;
    status.change_id = context.declaration.change_id;
    status.changeset_id = context.changeset.changeset_id;
    status.staged_inventory_id = std::move(staged_id);
    return status;
}

// Repeats the anchor and base checks of load_record_changeset_context on a borrowed head, but does
// not compare the stored summary. The thread count is unnamed because this adapter does not use
// it.
Result<WorkspaceStatusArtifact> JsonlRecordAdapter::changeset_status(Session& session, const LoadedWorkspace& loaded,
                                                                     std::uint64_t, const SelectorPair& change) const {
    const store::WorkspaceStore& store = *TRY(session.store());
    store::ChangeDeclaration declaration = TRY(store.load_change_declaration(change.change_id));
    store::DatasetChangeset changeset = TRY(store.load_changeset(change.changeset_id));
    const RecordHead& head = *TRY(session.record_head());
    TRY(validate_record_change_anchor(declaration, loaded.config, head.dataset_id, head.revision.revision_id,
                                      head.baseline));
    const std::string& head_state_id = head.baseline.state().record_state_id;
    TRY(check_record_changeset_base(changeset, declaration, head.dataset_id, head.revision.revision_id, head_state_id));
    records::JsonlRecordStateBundle staged =
        TRY(records::load_record_state(store, store::candidate_state_id(changeset)));
    // Findings in the live file do not end the status. They are counted in validation_findings
    // below, and only a failure to build the state is returned as an error.
    records::BuiltJsonlRecordState live =
        TRY(records::build_jsonl_record_state(dataset_path(loaded.config), loaded.config.id_field()));
    // Both ids are references into the states, so they are copied into the status below and never
    // moved; later comparisons read them again.
    const std::string& live_id = live.state().record_state_id;
    const std::string& staged_id = staged.state().record_state_id;

    WorkspaceStatusArtifact status;
    // Records are diffed only when neither side has findings. Otherwise changed_records keeps its
    // initial value.
    if (head.baseline.state().findings == 0 && live.state().findings == 0)
        status.changed_records = TRY(records::diff_jsonl_record_states(head.baseline, live.view())).total_changes;
    status.adapter = loaded.config.adapter;
    status.clean = live_id == head_state_id;
    // The dataset is a single file, so this is 0 or 1 however many records differ. A diff with
    // three changes gives changed_records 3 and changed_files 1.
    status.changed_files = status.clean ? 0 : 1;
    status.current_state_id = live_id;
    status.dataset_id = head.dataset_id;
    status.dataset_coverage = std::string(store::kRecordsCoverage);
    status.dataset_path = dataset_path(loaded.config);
    // The decision looks at the staged state, while clean looks at HEAD, so a file that matches
    // the staged change is not clean and yet ready for "review".
    status.decision = live_id == staged_id ? "review" : "stage";
    status.head_state_id = head_state_id;
    status.head_revision_id = head.revision.revision_id;
    status.state_dir = loaded.state_dir_text;
    status.change_id = declaration.change_id;
    status.changeset_id = changeset.changeset_id;
    status.staged_state_id = staged_id;
    status.validation_findings = live.state().findings;
    status.unstaged_changes = live_id != staged_id;
    return status;
}

Result<WorkspaceCheckArtifact> check_changeset(Session& session, std::uint64_t threads, std::uint64_t phash_threshold,
                                               const std::string& change_id, const std::string& changeset_id) {
    // Both ranges are checked before the adapter is chosen, so an out-of-range phash_threshold is
    // refused for JSONL too, although that adapter ignores it.
    TRY(check_review_ranges(threads, phash_threshold));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return adapter_for(loaded.config)
        .changeset_check(session, loaded, threads, phash_threshold, {change_id, changeset_id});
}

Result<WorkspaceCheckArtifact> ImageFolderAdapter::changeset_check(Session& session, const LoadedWorkspace& loaded,
                                                                   std::uint64_t threads, std::uint64_t phash_threshold,
                                                                   const SelectorPair& change) const {
    // The live scan serves only as a precondition. The review itself compares the two stored
    // inventories, so files edited after this point do not change which inventories it names.
    ImageFolderChangesetContext context =
        TRY(load_live_candidate(session, loaded, threads, change,
                                "live dataset differs from the staged changeset; stage it again before check"));
    const store::WorkspaceStore& store = *TRY(session.store());
    std::string baseline = TRY(inventory_reference(store, store::base_inventory_id(context.changeset)));
    std::string candidate = TRY(inventory_reference(store, store::candidate_inventory_id(context.changeset)));
    // The output goes to the latest-review file in the state directory, where the plan step picks
    // it up. The metadata passed here is what lets that step recognise the change.
    review::ReviewArtifact review = TRY(review::create_review_internal(
        baseline, candidate, loaded.state_dir / kLatestReviewFile, threads, phash_threshold,
        change_metadata(context.declaration, context.changeset), std::nullopt));

    return check_artifact(std::move(review), context.candidate.coverage(), context.declaration, context.changeset);
}

Result<WorkspaceCheckArtifact> JsonlRecordAdapter::changeset_check(Session& session, const LoadedWorkspace& loaded,
                                                                   std::uint64_t, std::uint64_t,
                                                                   const SelectorPair& change) const {
    // All refusals about the live file happen in this call. The outcome of the gate is different:
    // it goes into the review as input and does not itself stop the check.
    auto [context, gate] =
        TRY(load_live_record_change(session, loaded, change.change_id, change.changeset_id, "check"));
    const records::JsonlQualityPolicy* policy = gate ? &gate->policy : nullptr;
    const records::JsonlQualityEvaluation* evaluation = gate && gate->evaluation ? &*gate->evaluation : nullptr;
    // Apart from the output path, these arguments match the jsonl_review_payload call in
    // require_staged_record_review. Changing one call without the other can make plan refuse a
    // fresh review.
    review::ReviewArtifact review = TRY(records::create_jsonl_review(
        context.base, context.candidate, policy, evaluation, change_metadata(context.declaration, context.changeset),
        loaded.state_dir / kLatestReviewFile));

    return check_artifact(std::move(review), std::string(store::kRecordsCoverage), context.declaration,
                          context.changeset);
}

Result<WorkspacePlanArtifact> plan_changeset(Session& session, std::uint64_t threads, const std::string& change_id,
                                             const std::string& changeset_id) {
    // There is no phash_threshold to check here, because a plan is made from a finished review and
    // does not compare images again.
    TRY(check_threads(threads));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return adapter_for(loaded.config).changeset_plan(session, loaded, threads, {change_id, changeset_id});
}

Result<WorkspacePlanArtifact> ImageFolderAdapter::changeset_plan(Session& session, const LoadedWorkspace& loaded,
                                                                 std::uint64_t threads,
                                                                 const SelectorPair& change) const {
    ImageFolderChangesetContext context =
        TRY(load_live_candidate(session, loaded, threads, change,
                                "live dataset differs from the staged changeset; stage and "
                                "check it again before plan"));
    // The text is read once and kept. The same bytes are parsed for the binding check and then
    // handed to the planner, so the plan comes from exactly what was checked.
    std::string bytes = TRY(read_latest_review(loaded.state_dir));
    review::ReviewReport report =
        TRY_CTX(review::ReviewReport::from_json(bytes), "cannot load latest workspace review");
    // All four ids must match. If a different candidate is staged after a check,
    // candidate_inventory_id no longer agrees and the check has to run again before a plan can be
    // made.
    if (report.metadata_string("change_id") != context.declaration.change_id ||
        report.metadata_string("changeset_id") != context.changeset.changeset_id ||
        report.metadata_string("baseline_inventory_id") != store::base_inventory_id(context.changeset) ||
        report.metadata_string("candidate_inventory_id") != store::candidate_inventory_id(context.changeset))
        return unstaged("latest review is not bound to the requested staged changeset");

    review::RemediationPlanArtifact plan =
        TRY(review::create_remediation_plan_from_payload(bytes, loaded.state_dir / kLatestPlanFile));
    std::string state_text = loaded.state_dir_text;
    // The decision is copied out before the plan is moved. Braced initializers run left to right,
    // so reading plan.decision inside the braces would come after the move.
    std::string decision = plan.decision;
    return WorkspacePlanArtifact{std::move(plan), std::move(decision), std::move(state_text)};
}

Result<WorkspacePlanArtifact> JsonlRecordAdapter::changeset_plan(Session& session, const LoadedWorkspace& loaded,
                                                                 std::uint64_t, const SelectorPair& change) const {
    // The gate is evaluated again for the plan, because rebuilding the review for comparison needs
    // the same policy and evaluation that the check used.
    auto [context, gate] = TRY(load_live_record_change(session, loaded, change.change_id, change.changeset_id, "plan"));
    std::string bytes = TRY(read_latest_review(loaded.state_dir));
    review::ReviewReport report = TRY(review::ReviewReport::from_json(bytes));
    // The binding check goes before the byte comparison because it gives the more precise reason.
    // A review of another changeset would fail both, but the second could only report a mismatch.
    TRY(validate_record_report_binding(report, context, gate ? &gate->policy : nullptr));
    TRY(require_staged_record_review(bytes, context, gate));
    // The plan is created only after both checks pass, so a refused review does not reach the
    // latest-plan file.
    review::RemediationPlanArtifact plan =
        TRY(review::create_remediation_plan_from_payload(bytes, loaded.state_dir / kLatestPlanFile));
    std::string state_text = loaded.state_dir_text;
    std::string decision = plan.decision;
    return WorkspacePlanArtifact{std::move(plan), std::move(decision), std::move(state_text)};
}

}  // namespace vostrel_core::workspace
