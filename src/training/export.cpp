/*
 * Exports a keyed JSONL dataset as a training bundle, from the live file at HEAD or from the
 * stored blob of a named revision. The public functions fill one ExportRequest, and the internal
 * one checks it, resolves the source, binds it to its sealed identities and passes it to
 * materialize_training_bundle. A live file must also be shown to equal the sealed HEAD, either
 * through the private copy made for the bundle or by a full scan beforehand. Stored revisions need
 * no such proof, as their blob is looked up by content id and size.
 */
#include "training/export.hpp"

#include <cerrno>

#include "core/errors.hpp"
#include "platform/fs/posix.hpp"
#include "records/state_store.hpp"
#include "training/errors.hpp"
#include "training/export_config.hpp"
#include "training/record_index.hpp"
#include "training/view_check.hpp"
#include "workspace/identity.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::training {
namespace {

struct ResolvedSource {
    Path file;
    store::DatasetRevision revision;
    // The sealed state of the revision, even when file is the live dataset; the two may differ
    // until the live file is proven.
    records::JsonlRecordStateBundle state;
    bool live = false;  // the workspace's own dataset at HEAD, not yet proven
};

// The live dataset read whole and compared with the sealed HEAD: the slow
// proof, run only when its own message may be the answer.
Status ensure_live_matches_head(const workspace::LoadedWorkspace& loaded, const records::JsonlRecordState& head) {
    records::BuiltJsonlRecordState live = TRY(workspace::scan_live_record_state_with_byte_limit(loaded.config));
    if (live.state().record_state_id != head.record_state_id ||
        live.state().dataset_content_id != head.dataset_content_id)
        return core::raise(
            core::UnstagedChangesError("live JSONL dataset differs from sealed HEAD; seal it before export"));
    return {};
}

Result<ResolvedSource> resolve_source(workspace::Session& session, const workspace::LoadedWorkspace& loaded,
                                      const ExportRequest& request) {
    // Without a revision the source is the live file paired with the sealed HEAD, and the final
    // true marks it as still to be proven.
    if (!request.revision) {
        workspace::RecordHead head = TRY(session.take_record_head());
        return ResolvedSource{Path(workspace::dataset_path(loaded.config)), std::move(head.revision),
                              std::move(head.baseline), true};
    }
    const store::WorkspaceStore& store = *TRY(session.store());
    workspace::ReachableRecordRevision found =
        request.detached ? TRY(resolve_detached_record_revision(store, loaded.config, *request.revision))
                         : TRY(workspace::resolve_reachable_record_revision(store, loaded.config, *request.revision));
    // Must stay ahead of the return, which moves found.revision and found.state away.
    Path blob = TRY(store.verified_jsonl_blob_path(found.revision.dataset_content_id, found.state.state().bytes));
    return ResolvedSource{std::move(blob), std::move(found.revision), std::move(found.state)};
}

}  // namespace

Result<workspace::ReachableRecordRevision> resolve_detached_record_revision(const store::WorkspaceStore& store,
                                                                            const workspace::WorkspaceConfig& config,
                                                                            const std::string& revision_id) {
    store::WorkspaceRefs refs = TRY(store.load_refs());
    store::DatasetRevision head = TRY(store.load_revision(refs.head));
    // Ties the store and its HEAD to this workspace before HEAD is used to judge the requested
    // revision.
    TRY(workspace::validate_workspace_identity(store, config, head));
    store::DatasetRevision revision = TRY(store.load_revision(revision_id));
    // Only a direct child of HEAD passes. With HEAD A, a revision B whose parent is A is accepted,
    // while C with parent B is refused, and so is A itself. The parent is optional and is tested
    // before it is read.
    if (!revision.parent || *revision.parent != head.revision_id || revision.adapter != workspace::kJsonlAdapter)
        return argument("detached export requires a keyed JSONL revision directly based on current HEAD");
    records::JsonlRecordStateBundle state = TRY(records::load_record_state(store, store::state_id(revision)));
    // The record state is loaded separately from the revision, so the two must agree on the
    // content, and the state must use the id field the workspace is configured with.
    if (state.state().dataset_content_id != revision.dataset_content_id || state.state().id_field != config.id_field())
        return make_error("detached revision does not match the workspace record contract");
    return workspace::ReachableRecordRevision{std::move(revision), std::move(state)};
}

Result<TrainingBundleArtifact> export_training_bundle_with_view_at_revision_internal(workspace::Session& session,
                                                                                     ExportRequest request) {
    // The configuration and recipe are checked before the workspace is loaded or a directory is
    // made, so errors in them leave nothing on disk.
    TrainingExportConfig config = TRY(TrainingExportConfig::create(std::move(request.seed), request.splits,
                                                                   request.max_shard_records, request.max_shard_bytes));
    std::optional<JsonlSubsetRecipe> recipe;
    if (request.recipe_file) recipe = TRY(load_subset_recipe_file(*request.recipe_file));
    // A named revision is read from the store, so the live dataset plays no part and its check is
    // switched off.
    const workspace::LoadedWorkspace& loaded =
        *TRY(session.workspace(request.revision ? workspace::DatasetCheck::off : workspace::DatasetCheck::on));
    if (!loaded.config.is_jsonl()) return argument("training export requires a keyed JSONL workspace");

    Path parent = request.output.parent_path();
    if (parent.empty()) parent = ".";
    TRY_CTX(fs::mkdir_p(parent), "cannot create training export output parent");
    Path canonical_parent = TRY_CTX(fs::canonicalize(parent), "cannot resolve training export output parent");
    // A trailing slash, as in "runs/", gives an empty file name and is refused below.
    const std::string name = request.output.filename().native();
    if (name.empty() || name == "." || name == "..")
        return make_error("training export output must name a new directory");
    // Built on the resolved parent so that the overlap test also sees a parent that reaches the
    // state directory through a link.
    const Path output = canonical_parent / name;
    if (fs::overlaps(output, loaded.state_dir))
        return argument("training export output must stay outside the workspace state directory");

    ResolvedSource resolved = TRY(resolve_source(session, loaded, request));
    // Refers into resolved, which must therefore stay in place and unmoved until the function
    // returns.
    const records::JsonlRecordState& state = resolved.state.state();
    // The live dataset is proven by the content id of the private copy the
    // bundle is cut from: its record state is a function of those bytes, so
    // an equal id is the sealed state. Where another check would have spoken
    // first, the whole live scan runs first as it always did.
    bool prove_by_copy = resolved.live;
    if (resolved.live) {
        TRY(workspace::ensure_jsonl_dataset_is_direct_file(resolved.file));
        auto existing = fs::lstat(output);
        // False only when lstat fails with ENOENT, which shows that the output is absent. An
        // existing output, or a failure such as EACCES, counts as unknown.
        const bool output_unknown = existing.ok() || existing.error().os_errno() != ENOENT;
        // Each of these can end the export with an error of its own, so the scan runs first and
        // lets a changed dataset be reported ahead of it. Once it passes, the file is proven and
        // the plain path below is taken.
        if (state.findings != 0 || output_unknown || (recipe && state.records > kMaxSubsetSourceRecords)) {
            TRY(ensure_live_matches_head(loaded, state));
            prove_by_copy = false;
        }
    }
    // Comes after the scan, so for a live source the unstaged-changes error wins over this one.
    if (state.findings != 0) return make_error("sealed JSONL HEAD contains structural findings");
    // Uses the sealed identities, not values measured from the live file, which gives the copy
    // something to be compared with.
    TrainingSourceBinding binding = TRY(TrainingSourceBinding::create(
        loaded.config.dataset_id, resolved.revision.revision_id, state.record_state_id, state.dataset_content_id,
        loaded.config.id_field(), loaded.config.quality_policy_id(), resolved.revision.accepted_report_id));
    if (prove_by_copy) {
        // The view comes out of the same parse of the copy as the index.
        BundleSource source;
        // Moves the recipe out, which is sound because this branch returns before the recipe is
        // used again below. The view argument is therefore nullopt.
        source.recipe = std::move(recipe);
        // A live file that now matches HEAD again was changed during the copy.
        source.differs = [&]() -> std::optional<Error> {
            Status live = ensure_live_matches_head(loaded, state);
            if (live) return std::nullopt;
            return std::move(live).error();
        };
        return materialize_training_bundle(resolved.file, request.output, binding, std::nullopt, config, source);
    }
    // Reached by stored revisions and by live files that the full scan has already proven. The
    // view is worked out first, so an empty selection is refused before any bundle is begun.
    std::optional<JsonlSubsetViewBinding> view;
    if (recipe) {
        view = TRY(inspect_subset_view(resolved.file, binding, *recipe));
        if (view->selected_records == 0)
            return core::raise(core::EmptyViewError("subset view selects no records; no training bundle was created"));
    }
    return materialize_training_bundle(resolved.file, request.output, binding, view, config);
}

Result<TrainingBundleArtifact> export_training_bundle_with_view_at_revision(
    workspace::Session& session, const Path& output, const std::optional<Path>& recipe_file,
    const std::optional<std::string>& revision, std::string seed, const std::vector<std::string>& splits,
    std::uint64_t max_shard_records, std::uint64_t max_shard_bytes) {
    // The values are matched to the fields of ExportRequest by position; false is the detached
    // flag, so a given revision must be reachable.
    return export_training_bundle_with_view_at_revision_internal(
        session, {output, recipe_file, revision, false, std::move(seed), splits, max_shard_records, max_shard_bytes});
}

Result<TrainingBundleArtifact> export_training_bundle_with_view_at_detached_revision(
    workspace::Session& session, const Path& output, const std::string& revision, std::string seed,
    const std::vector<std::string>& splits, std::uint64_t max_shard_records, std::uint64_t max_shard_bytes) {
    // A detached export takes no recipe, hence nullopt, and always names its revision, which the
    // detached path dereferences.
    return export_training_bundle_with_view_at_revision_internal(
        session, {output, std::nullopt, revision, true, std::move(seed), splits, max_shard_records, max_shard_bytes});
}

}  // namespace vostrel_core::training
