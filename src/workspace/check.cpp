/*
 * Reviews a workspace against its HEAD revision and turns the latest review into a remediation
 * plan. The free functions validate ranges, load the session's workspace and dispatch to the
 * adapter for its dataset kind. For an ImageFolder, the check writes the latest review file in the
 * state directory and the plan reads that file back, so a check has to come first. A keyed JSONL
 * workspace refuses both calls, because its changes are reviewed only through a named change and
 * changeset.
 */
#include "workspace/check.hpp"

#include "core/errors.hpp"
#include "platform/utf8.hpp"
#include "review/review.hpp"
#include "workspace/adapters.hpp"
#include "workspace/identity.hpp"
#include "workspace/selector.hpp"

namespace vostrel_core::workspace {
namespace {

// Inclusive: 64 is accepted and 65 is refused.
inline constexpr std::uint64_t kMaxPhashThreshold = 64;

}  // namespace

// The match is exact and case-sensitive, so "Pass" or an empty status gives "retry".
std::string check_decision(std::string_view status) {
    if (status == "pass") return "seal";
    if (status == "warn") return "inspect";
    if (status == "fail") return "fix";
    return "retry";
}

// Threads are tested first, so when both values are out of range the caller sees the thread error.
// The threshold is unsigned and needs no lower test.
Status check_review_ranges(std::uint64_t threads, std::uint64_t phash_threshold) {
    TRY(check_threads(threads));
    if (phash_threshold > kMaxPhashThreshold)
        return core::raise(
            core::InvalidArgumentError("phash threshold must be between 0 and " + std::to_string(kMaxPhashThreshold)));
    return {};
}

Result<WorkspaceCheckArtifact> check_workspace(Session& session, std::uint64_t threads, std::uint64_t phash_threshold) {
    TRY(check_review_ranges(threads, phash_threshold));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return adapter_for(loaded.config).check(session, loaded, threads, phash_threshold);
}

Result<WorkspaceCheckArtifact> ImageFolderAdapter::check(Session& session, const LoadedWorkspace& loaded,
                                                         std::uint64_t threads, std::uint64_t phash_threshold) const {
    const ImageFolderHead& head = *TRY(session.image_folder_head());
    const store::WorkspaceStore& store = *TRY(session.store());
    // The baseline is the stored inventory that HEAD's revision names, not a new scan of an older
    // directory.
    Path baseline = TRY(store.object_path(store::kInventories, store::inventory_id(head.revision)));
    const Path report_path = loaded.state_dir / kLatestReviewFile;
    review::ReviewArtifact review = TRY(review::create_review_internal(
        "inventory:" + utf8::lossy(baseline.native()), "path:" + dataset_path(loaded.config), report_path, threads,
        phash_threshold, {}, head.baseline.schema_version()));

    WorkspaceCheckArtifact artifact;
    // The status must be read here, before it is moved into the artifact below.
    artifact.decision = check_decision(review.status);
    artifact.findings = review.findings;
    artifact.report_content_id = std::move(review.content_id);
    artifact.report_path = std::move(review.output);
    artifact.status = std::move(review.status);
    artifact.dataset_coverage = head.baseline.coverage();
    return artifact;
}

// A keyed JSONL change is reviewed only as a staged change: the refusal
// names the unique active binding when there is one.
Result<WorkspaceCheckArtifact> JsonlRecordAdapter::check(Session& session, const LoadedWorkspace& loaded, std::uint64_t,
                                                         std::uint64_t) const {
    core::InvalidArgumentError refusal("JSONL workspace check requires --change and --changeset");
    // Resolving the aliases only improves the refusal. If it fails, for example because no single
    // change is active, its own error is dropped and the plain refusal is returned.
    auto pair = resolve_changeset_selectors_in_workspace(session, std::string(kActiveAlias), std::string(kLatestAlias));
    if (!pair.ok()) return core::raise(std::move(refusal));
    refusal.message +=
        "; the unique active binding is --change " + pair->change_id + " --changeset " + pair->changeset_id;
    // The message carries the resolved ids, while the suggested command keeps the aliases, which
    // are resolved again when it is run.
    return core::raise(
        std::move(refusal).with_remediation("Use the unique active change and latest staged changeset.", "check",
                                            {"--state", loaded.state_dir_text, "--change", std::string(kActiveAlias),
                                             "--changeset", std::string(kLatestAlias)}));
}

Result<WorkspacePlanArtifact> write_latest_plan(const Path& state_dir) {
    review::RemediationPlanArtifact plan =
        TRY(review::create_remediation_plan(state_dir / kLatestReviewFile, state_dir / kLatestPlanFile));
    std::string state_text = TRY(fs::path_text(state_dir, make_error("workspace state directory is not valid UTF-8")));
    // Copied before plan is moved into the result, since the braces initialise the plan member
    // first and would leave plan.decision moved-from.
    std::string decision = plan.decision;
    return WorkspacePlanArtifact{std::move(plan), std::move(decision), std::move(state_text)};
}

Result<WorkspacePlanArtifact> plan_workspace(Session& session) {
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return adapter_for(loaded.config).plan(session, loaded);
}

Result<WorkspacePlanArtifact> ImageFolderAdapter::plan(Session&, const LoadedWorkspace& loaded) const {
    // Works purely from the saved review; the live dataset is not compared again.
    return write_latest_plan(loaded.state_dir);
}

Result<WorkspacePlanArtifact> JsonlRecordAdapter::plan(Session&, const LoadedWorkspace&) const {
    return core::raise(core::InvalidArgumentError("JSONL workspace plan requires --change and --changeset"));
}

}  // namespace vostrel_core::workspace
