/*
 * Captures the live dataset as a candidate, records it as a changeset against HEAD, and later
 * tells whether the live JSONL file still holds a staged candidate. stage_changeset picks the
 * adapter from the configuration; each adapter loads the change declaration, validates it against
 * HEAD, scans the live data and refuses an unchanged dataset. Content is published before the
 * changeset that names it. JSONL scans run between two direct-file guards, and the later
 * comparison hashes the bytes first and indexes them only on a mismatch.
 */
#include "workspace/staging.hpp"

#include "core/errors.hpp"
#include "platform/fs/attributes.hpp"
#include "platform/fs/posix.hpp"
#include "records/diff.hpp"
#include "records/inspect.hpp"
#include "records/state_store.hpp"
#include "snapshot/inventory_scan.hpp"
#include "snapshot/inventory_store.hpp"
#include "store/changeset_summary.hpp"
#include "store/workspace_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/declaration.hpp"
#include "workspace/identity.hpp"

namespace vostrel_core::workspace {

Result<store::DatasetChangeset> ImageFolderAdapter::stage(Session& session, const LoadedWorkspace& loaded,
                                                          std::uint64_t threads, const std::string& change_id) const {
    const store::WorkspaceStore& store = *TRY(session.store());
    store::ChangeDeclaration declaration = TRY(store.load_change_declaration(change_id));
    const ImageFolderHead& head = *TRY(session.image_folder_head());
    // A declaration that does not fit HEAD ends the call here, before the cost of a scan and
    // before anything is published.
    TRY(validate_change_anchor(declaration, loaded.config.adapter, head.dataset_id, head.revision.revision_id,
                               head.baseline));

    // Scanned under the baseline's schema version, so that the two inventories can be compared by
    // content id and by summary.
    snapshot::DatasetInventory live =
        TRY(snapshot::scan_inventory_for_schema(dataset_path(loaded.config), threads, head.baseline.schema_version()));
    std::string live_id = TRY(live.content_id());
    store::ChangesetSummary summary = store::ChangesetSummary::derive(head.baseline, live);
    // Either test alone makes the changeset empty. If the ids differ but added, removed, replaced
    // and moved are all 0, staging is still refused; so is a live id equal to the declaration's
    // base, whatever the counts say.
    const bool empty = (summary.added == 0 && summary.removed == 0 && summary.replaced == 0 && summary.moved == 0) ||
                       live_id == store::base_inventory_id(declaration);
    if (empty) return core::raise(core::InvalidArgumentError("cannot stage an empty dataset changeset"));

    // The inventory goes in before the changeset that refers to it by id. A failure between the
    // two steps leaves an inventory without a changeset, never a changeset whose inventory was not
    // published.
    TRY(snapshot::publish_inventory(store, live));
    // live_id is moved from here, so the comparison with the base id has to stay above this call.
    store::DatasetChangeset changeset = TRY(store::DatasetChangeset::create(
        declaration.change_id, head.dataset_id, loaded.config.adapter, head.revision.revision_id,
        store::inventory_id(head.revision), std::move(live_id), summary, head.baseline.coverage()));
    TRY(store.publish_changeset(changeset));
    return changeset;
}

namespace {

// An edit just saved may still wait in memory, and the first sync of the
// store's own files would wait for it too: its writeback starts now, while
// the file is scanned. Only a hint, so a file that cannot be opened is left.
void start_live_writeback(const WorkspaceConfig& config) {
    if (auto file = store::open_direct_file(dataset_path(config), "workspace JSONL dataset", fs::LinkCount::any);
        file.ok())
        (void)fs::start_writeback(*file);
}

// Inspects the file once and builds the record state from that inspection; both steps must use the
// same id field.
Result<records::BuiltJsonlRecordState> scan_live(const WorkspaceConfig& config, records::SourceByteLimit limit) {
    const Path path = dataset_path(config);
    TRY(ensure_jsonl_dataset_is_direct_file(path));
    records::InspectLimits limits{records::kRecordCap, limit};
    records::JsonlInspection inspection = TRY(records::inspect_jsonl_with_limits(path, config.id_field(), limits));
    records::BuiltJsonlRecordState built =
        TRY(records::build_jsonl_record_state_from_inspection(inspection, config.id_field()));
    // The inspection was given a path, not an open file, so the guard runs again: a path that
    // vanished or became a link meanwhile fails here and the built state is dropped.
    TRY(ensure_jsonl_dataset_is_direct_file(path));
    return built;
}

}  // namespace

Result<store::DatasetChangeset> JsonlRecordAdapter::stage(Session& session, const LoadedWorkspace& loaded,
                                                          std::uint64_t, const std::string& change_id) const {
    const store::WorkspaceStore& store = *TRY(session.store());
    store::ChangeDeclaration declaration = TRY(store.load_change_declaration(change_id));
    // Started before HEAD's records are requested, so the writeback can overlap that work as well
    // as the scan.
    start_live_writeback(loaded.config);
    const RecordHead& head = *TRY(session.record_head());
    TRY(validate_record_change_anchor(declaration, loaded.config, head.dataset_id, head.revision.revision_id,
                                      head.baseline));
    records::BuiltJsonlRecordState live = TRY(scan_live_record_state(loaded.config));
    // Equal record state ids mean there is nothing to stage, so the call ends before the diff and
    // before any file is written.
    if (live.state().record_state_id == head.baseline.state().record_state_id)
        return core::raise(core::InvalidArgumentError("cannot stage an empty dataset changeset"));
    // Computed before publishing, so a failing diff leaves no new files in the store. A candidate
    // with structural findings gets the zero summary and is still staged.
    store::RecordChangesetSummary summary = TRY(record_changeset_summary(head.baseline, live.view()));
    const records::PublishedRecordState published = TRY(records::publish_record_state_files(store, live.view()));
    // Names the candidate by the id that publishing returned, which is why the record state files
    // are written first.
    store::DatasetChangeset changeset =
        TRY(store::DatasetChangeset::create_record(declaration.change_id, head.dataset_id, head.revision.revision_id,
                                                   head.baseline.state().record_state_id, published.id, summary));
    TRY(store.publish_changeset(changeset));
    // Proven last, when the file system's clock has most likely passed them.
    (void)records::prove_record_state(store, live.view(), published);
    return changeset;
}

Result<store::RecordChangesetSummary> record_changeset_summary(const records::JsonlRecordStateBundle& base,
                                                               const records::JsonlRecordStateBundle& candidate) {
    // Findings skip the diff altogether, so zero counts from this branch do not mean that base and
    // candidate are equal.
    if (candidate.state().findings != 0) return store::RecordChangesetSummary{};
    records::JsonlRecordDiff diff = TRY(records::diff_jsonl_record_states(base, candidate));
    const records::JsonlRecordDiffSummary& counts = diff.summary;
    if (counts.added == 0 && counts.removed == 0 && counts.modified == 0 && counts.moved == 0 &&
        counts.unchanged == 0 && !diff.byte_only_changed)
        return make_error("record changeset cannot be empty");
    return store::RecordChangesetSummary{
        counts.added, counts.removed, counts.modified, counts.moved, counts.unchanged, diff.byte_only_changed, true};
}

Status ensure_jsonl_dataset_is_direct_file(const Path& path) {
    // A failed lstat is reported as a concurrent change, so a deleted dataset gives
    // ConcurrentModificationError rather than a plain read error.
    auto st = fs::lstat(path);
    if (!st.ok()) return core::raise(core::ConcurrentModificationError("workspace JSONL dataset path changed"));
    if (!fs::is_regular(*st))
        return core::raise(
            core::ConcurrentModificationError("workspace JSONL dataset path must remain a direct regular file"));
    return {};
}

Result<records::BuiltJsonlRecordState> scan_live_record_state(const WorkspaceConfig& config) {
    return scan_live(config, records::SourceByteLimit::none);
}

Result<records::BuiltJsonlRecordState> scan_live_record_state_with_byte_limit(const WorkspaceConfig& config) {
    return scan_live(config, records::SourceByteLimit::enforced);
}

Status ensure_live_record_candidate(const WorkspaceConfig& config, const records::JsonlRecordState& candidate,
                                    std::string_view action, const fs::Fd* copy, bool* copied) {
    const Path path = dataset_path(config);
    TRY(ensure_jsonl_dataset_is_direct_file(path));
    // Opened once and read through this descriptor, so the digest and the copy come from the same
    // file even if the path is replaced during the read.
    fs::Fd file = TRY(store::open_direct_file(path, "workspace JSONL dataset", fs::LinkCount::any));
    std::optional<store::RecordsetDigest> digest;
    if (copy) {
        // A copy that cannot be written leaves later steps on the live file.
        if (auto with_copy = store::stream_recordset(file, copy); with_copy.ok()) digest = std::move(with_copy).value();
        // The failed copy may have consumed part of the file. Without the rewind, the second pass
        // would hash only the remaining bytes and report a false difference.
        if (!digest) TRY_CTX(fs::rewind(file), "cannot read workspace JSONL dataset");
    }
    // Set before the identity is compared, so it can be true although the function then returns an
    // error. It is false when no copy was asked for.
    if (copied) *copied = digest.has_value();
    // Reached without a digest in two cases: no copy was requested, or the copy failed and the
    // file was rewound.
    if (!digest) digest = TRY(store::stream_recordset(file, nullptr));
    TRY(ensure_jsonl_dataset_is_direct_file(path));
    if (digest->identity == candidate.dataset_content_id) return {};
    // Other bytes: the file is indexed after all, so that one the index
    // refuses gets the index's own refusal.
    TRY(scan_live(config, records::SourceByteLimit::none));
    // The changed file could be indexed, so the caller is told to stage again; with action "seal"
    // the message ends in "before seal".
    return core::raise(core::UnstagedChangesError(
        "live JSONL dataset differs from the staged changeset; stage it again before " + std::string(action)));
}

Result<store::DatasetChangeset> stage_changeset(Session& session, std::uint64_t threads, const std::string& change_id) {
    // The thread count is checked before the workspace is requested, so a bad value is reported
    // first.
    TRY(check_threads(threads));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    // The JSONL adapter leaves the thread count unused; the image-folder adapter passes it to its
    // scan.
    return adapter_for(loaded.config).stage(session, loaded, threads, change_id);
}

}  // namespace vostrel_core::workspace
