/*
 * Reads back what the workspace has sealed: pages of the revision chain from HEAD, and the stored
 * JSONL bytes of one revision written out. Both paths follow parent links newest first, stop with
 * an error at a repeated id and are bounded by kMaxHistory. Writing out is dispatched to the
 * workspace's adapter: the image folder one refuses, while the JSONL one resolves the revision,
 * then settles the target path, and only then has the store write the file.
 */
#include "workspace/history.hpp"

#include <limits>
#include <unordered_set>

#include "core/errors.hpp"
#include "platform/fs/posix.hpp"
#include "records/state_store.hpp"
#include "store/workspace_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/errors.hpp"
#include "workspace/identity.hpp"

namespace vostrel_core::workspace {

// An offset past the root gives an empty page, not an error. Revisions skipped before the page are
// loaded and checked as well, so a damaged one there fails the whole call.
Result<RevisionPage> revision_log(Session& session, std::int64_t offset, std::int64_t limit) {
    if (offset < 0) return core::raise(core::InvalidArgumentError("offset must be non-negative"));
    if (limit < 1 || limit > kMaxRevisionPageSize)
        return core::raise(
            core::InvalidArgumentError("limit must be between 1 and " + std::to_string(kMaxRevisionPageSize)));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::off));
    const store::WorkspaceStore& store = *TRY(session.store());
    // A copy of its own, since the loop moves revisions out of it and loads parents into it.
    store::DatasetRevision current = *TRY(session.head());
    // HEAD's validated history holds revisions of the workspace's own kind only.
    const DatasetAdapter& adapter = adapter_for(loaded.config);

    const auto first = static_cast<std::uint64_t>(offset);
    const auto size = static_cast<std::uint64_t>(limit);
    // The index just past the one extra revision that is read. With offset 10 and limit 5 it is
    // 16: indices 0 to 15 are visited and 10 to 15 are gathered.
    const std::uint64_t end = first > std::numeric_limits<std::uint64_t>::max() - size - 1
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : first + size + 1;
    RevisionPage page;
    page.offset = first;
    page.limit = size;
    std::unordered_set<std::string> seen;
    for (std::uint64_t i = 0;; ++i) {
        // Index i has i revisions before it, so a chain of exactly kMaxHistory passes and one more
        // fails.
        if (i >= kMaxHistory) return make_error("revision history exceeds " + std::to_string(kMaxHistory) + " entries");
        if (!seen.insert(current.revision_id).second) return make_error("revision history contains a cycle");
        TRY(adapter.check_revision_state(store, current));
        const bool last = i + 1 >= end || !current.parent;
        // Taken, like last, before current may be moved into the page; the next load still needs
        // the parent.
        std::optional<std::string> parent = current.parent;
        if (i >= first && page.revisions.size() < size + 1) page.revisions.push_back(std::move(current));
        if (last) break;
        current = TRY(store.load_revision(*parent));
    }
    // The extra revision only shows that an older one exists. With limit 5, six gathered means
    // has_more is set and five are returned.
    page.has_more = page.revisions.size() == size + 1;
    if (page.has_more) page.revisions.pop_back();
    page.returned = page.revisions.size();
    return page;
}

namespace {

Error content_mismatch() { return make_error("revision record state does not match its dataset content identity"); }

// The canonical target: the output's parent created and resolved, joined
// with the output's file name.
Result<Path> materialize_target(const Path& output) {
    // A bare root such as "/" has no relative part and so names no file.
    if (output.empty() || output.relative_path().empty()) return make_error("materialized output has no parent");
    Path parent = output.parent_path();
    // A plain name such as "out.jsonl" has an empty parent, which stands for the current
    // directory.
    if (parent.empty()) parent = ".";
    TRY_CTX(fs::mkdir_p(parent), "cannot create materialized output directory");
    // Only the parent is resolved, as the output itself need not exist yet. The caller's path
    // checks then see where links lead.
    Path canonical = TRY_CTX(fs::canonicalize(parent), "cannot resolve materialized output directory");
    Path name = output.filename();
    if (name.empty() || name == "." || name == "..") return make_error("materialized output has no file name");
    return canonical / name;
}

}  // namespace

Result<ReachableRecordRevision> resolve_reachable_record_revision(const store::WorkspaceStore& store,
                                                                  const WorkspaceConfig& config,
                                                                  const std::string& revision_id) {
    store::DatasetRevision current = TRY(load_validated_head(store, config));
    std::unordered_set<std::string> seen;
    // The match is tested before the limit, so the revision at position kMaxHistory, counting HEAD
    // as 1, can still be found.
    for (std::uint64_t visited = 1;; ++visited) {
        if (!seen.insert(current.revision_id).second) return make_error("revision history contains a cycle");
        if (current.revision_id == revision_id) break;
        if (!current.parent || visited >= kMaxHistory)
            return argument("revision is not reachable from this workspace HEAD");
        current = TRY(store.load_revision(*current.parent));
    }
    if (current.adapter != kJsonlAdapter) return argument("revision is not a keyed JSONL revision");
    records::JsonlRecordStateBundle bundle = TRY(records::load_record_state(store, store::state_id(current)));
    // The caller takes the content id from the revision and the byte count from the state, so both
    // must describe the same content.
    if (bundle.state().dataset_content_id != current.dataset_content_id) return content_mismatch();
    if (bundle.state().id_field != config.id_field())
        return make_error("revision record state id field does not match workspace id field");
    return ReachableRecordRevision{std::move(current), std::move(bundle)};
}

Result<MaterializeArtifact> materialize_revision(Session& session, const std::string& revision_id, const Path& output) {
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::off));
    return adapter_for(loaded.config).materialize(session, loaded, revision_id, output);
}

Result<MaterializeArtifact> ImageFolderAdapter::materialize(Session&, const LoadedWorkspace&, const std::string&,
                                                            const Path&) const {
    return argument("revision materialization requires a keyed JSONL workspace");
}

Result<MaterializeArtifact> JsonlRecordAdapter::materialize(Session& session, const LoadedWorkspace& loaded,
                                                            const std::string& revision_id, const Path& output) const {
    const store::WorkspaceStore& store = *TRY(session.store());
    // Resolved before the target, so an unknown revision fails before any output directory is
    // created.
    ReachableRecordRevision found = TRY(resolve_reachable_record_revision(store, loaded.config, revision_id));
    // Refers into found, which must stay whole until the artifact is filled.
    const records::JsonlRecordState& record_state = found.state.state();

    Path target = TRY(materialize_target(output));
    if (fs::within(target.parent_path(), loaded.state_dir))
        return argument("materialized output must be outside the workspace state directory");
    if (target == Path(dataset_path(loaded.config)))
        return argument("materialized output must differ from the tracked dataset");
    store::CopyOutcome copied =
        TRY(store.materialize_jsonl_blob(found.revision.dataset_content_id, record_state.bytes, target));

    MaterializeArtifact artifact;
    artifact.status = std::move(copied.status);
    artifact.adapter = std::string(kJsonlAdapter);
    artifact.revision_id = found.revision.revision_id;
    artifact.state_id = store::state_id(found.revision);
    artifact.dataset_content_id = found.revision.dataset_content_id;
    artifact.id_field = record_state.id_field;
    artifact.bytes = copied.bytes;
    artifact.records = record_state.records;
    artifact.output = TRY(fs::path_text(target, make_error("workspace materialized output is not valid UTF-8")));
    return artifact;
}

}  // namespace vostrel_core::workspace
