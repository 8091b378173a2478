// Status, check and review plan of a staged change.
#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/utf8.hpp"
#include "review/report.hpp"
#include "review/review.hpp"
#include "store/workspace_store.hpp"
#include "workspace/changeset_context.hpp"
#include "workspace/staged_change.hpp"

namespace vostrel_core::workspace {
namespace {

Error jsonl_not_built() { return make_error("keyed JSONL changesets are not supported yet"); }

Error unstaged(std::string message) { return core::raise(core::UnstagedChangesError(std::move(message))); }

// The staged change with the live inventory's identity, after requiring it
// to equal the staged candidate's.
Result<ChangesetContext> load_live_candidate(const Path& state, std::uint64_t threads, const std::string& change_id,
                                             const std::string& changeset_id, std::string_view refusal) {
    ChangesetContext context = TRY(load_changeset_context(state, change_id, changeset_id));
    snapshot::DatasetInventory live = TRY(scan_for_candidate(context, threads));
    if (TRY(live.content_id()) != store::candidate_inventory_id(context.changeset))
        return unstaged(std::string(refusal));
    return context;
}

Result<std::string> inventory_reference(const store::WorkspaceStore& store, std::string_view identity) {
    Path path = TRY(store.object_path(store::kInventories, identity));
    return "inventory:" + utf8::lossy(path.native());
}

}  // namespace

Result<WorkspaceStatusArtifact> status_changeset(const Path& state, std::uint64_t threads,
                                                 const std::string& change_id, const std::string& changeset_id) {
    TRY(check_threads(threads));
    LoadedWorkspace loaded = TRY(load_workspace(state, DatasetCheck::on));
    if (loaded.config.is_jsonl()) return jsonl_not_built();
    ChangesetContext context = TRY(load_changeset_context(state, change_id, changeset_id));
    snapshot::DatasetInventory live = TRY(scan_for_candidate(context, threads));
    std::string live_id = TRY(live.content_id());
    std::string head_id = TRY(context.base_inventory.content_id());
    std::string staged_id = TRY(context.candidate_inventory.content_id());

    WorkspaceStatusArtifact status;
    status.adapter = context.config.adapter;
    status.changed_files = count_changed_files(context.base_inventory, live);
    status.clean = live_id == head_id;
    status.dataset_id = context.config.dataset_id;
    status.dataset_coverage = context.candidate_inventory.coverage();
    status.dataset_path = dataset_path(context.config);
    status.decision = live_id == staged_id ? "review" : "stage";
    status.unstaged_changes = live_id != staged_id;
    status.current_inventory_id = std::move(live_id);
    status.head_inventory_id = std::move(head_id);
    status.head_revision_id = context.declaration.base_revision_id;
    status.state_dir = TRY(path_text(context.state_dir, "state directory"));
    status.change_id = context.declaration.change_id;
    status.changeset_id = context.changeset.changeset_id;
    status.staged_inventory_id = std::move(staged_id);
    return status;
}

Result<WorkspaceCheckArtifact> check_changeset(const Path& state, std::uint64_t threads, std::uint64_t phash_threshold,
                                               const std::string& change_id, const std::string& changeset_id) {
    TRY(check_review_ranges(threads, phash_threshold));
    LoadedWorkspace loaded = TRY(load_workspace(state, DatasetCheck::on));
    if (loaded.config.is_jsonl()) return jsonl_not_built();
    ChangesetContext context = TRY(load_live_candidate(state, threads, change_id, changeset_id,
                                                       "live dataset differs from the staged changeset; stage it "
                                                       "again before check"));
    store::WorkspaceStore store = TRY(store::WorkspaceStore::open(context.state_dir));
    std::string baseline = TRY(inventory_reference(store, store::base_inventory_id(context.changeset)));
    std::string candidate = TRY(inventory_reference(store, store::candidate_inventory_id(context.changeset)));
    review::MetadataPairs metadata = {{"change_id", context.declaration.change_id},
                                      {"changeset_id", context.changeset.changeset_id}};
    review::ReviewArtifact review =
        TRY(review::create_review_internal(baseline, candidate, context.state_dir / kLatestReviewFile, threads,
                                           phash_threshold, metadata, std::nullopt));

    WorkspaceCheckArtifact artifact;
    artifact.decision = check_decision(review.status);
    artifact.findings = review.findings;
    artifact.report_content_id = std::move(review.content_id);
    artifact.report_path = std::move(review.output);
    artifact.status = std::move(review.status);
    artifact.dataset_coverage = context.candidate_inventory.coverage();
    artifact.change_id = context.declaration.change_id;
    artifact.changeset_id = context.changeset.changeset_id;
    return artifact;
}

Result<WorkspacePlanArtifact> plan_changeset(const Path& state, std::uint64_t threads, const std::string& change_id,
                                             const std::string& changeset_id) {
    TRY(check_threads(threads));
    LoadedWorkspace loaded = TRY(load_workspace(state, DatasetCheck::on));
    if (loaded.config.is_jsonl()) return jsonl_not_built();
    ChangesetContext context = TRY(load_live_candidate(state, threads, change_id, changeset_id,
                                                       "live dataset differs from the staged changeset; stage and "
                                                       "check it again before plan"));
    std::string bytes = TRY(read_latest_review(context.state_dir));
    review::ReviewReport report =
        TRY_CTX(review::ReviewReport::from_json(bytes), "cannot load latest workspace review");
    if (report.metadata_string("change_id") != context.declaration.change_id ||
        report.metadata_string("changeset_id") != context.changeset.changeset_id ||
        report.metadata_string("baseline_inventory_id") != store::base_inventory_id(context.changeset) ||
        report.metadata_string("candidate_inventory_id") != store::candidate_inventory_id(context.changeset))
        return unstaged("latest review is not bound to the requested staged changeset");

    review::RemediationPlanArtifact plan =
        TRY(review::create_remediation_plan_from_payload(bytes, context.state_dir / kLatestPlanFile));
    std::string state_text = TRY(path_text(context.state_dir, "state directory"));
    std::string decision = plan.decision;
    return WorkspacePlanArtifact{std::move(plan), std::move(decision), std::move(state_text)};
}

}  // namespace vostrel_core::workspace
