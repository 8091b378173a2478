// Sealing a staged change.
#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/fingerprint.hpp"
#include "records/state_store.hpp"
#include "review/report.hpp"
#include "review/review_store.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/changeset_context.hpp"
#include "workspace/changeset_review.hpp"
#include "workspace/dataset_snapshot.hpp"
#include "workspace/staged_change.hpp"
#include "workspace/staging.hpp"
#include "workspace/status_index.hpp"

namespace vostrel_core::workspace {
namespace {

// Whether the store holds a blob of the identity: then nothing is copied.
bool stored_blob(const store::WorkspaceStore& store, std::string_view identity) {
    // A stored blob is recognised by its path alone; its bytes are not read here. An identity that
    // yields no path counts as not stored, so the seal goes on to the publishing calls.
    auto path = store.jsonl_blob_path(identity);
    return path && fs::path_exists_no_follow(*path);
}

// Picks the review id the revision will record; the caller has already required a Pass. A report
// with two findings and no accept_report is refused with its id in the message. With no findings,
// a pinned policy still records the id, and without a policy nothing is recorded.
Result<std::optional<std::string>> accepted_record_report(const review::ReviewReport& report,
                                                          const std::string& report_id,
                                                          const std::optional<std::string>& accept_report,
                                                          bool policy_pinned) {
    if (accept_report) {
        // The id is hashed from the review bytes just read, so an acceptance given for an earlier
        // review with other content fails here.
        if (*accept_report != report_id)
            return make_error("accepted report does not match the latest workspace review");
        return std::optional<std::string>(report_id);
    }
    if (!TRY(report.indexed_findings()).empty())
        return make_error("a passing review with findings requires --accept-report " + report_id);
    // A recorded id also makes the caller publish the review into the store, so the revision never
    // names a review that was not put there.
    if (policy_pinned) return std::optional<std::string>(report_id);
    return std::optional<std::string>();
}

// The receipt must bind the workspace's own dataset file, judged on a
// private copy taken now, never the output path the receipt records.
Result<store::TransformLineage> verified_lineage(const Path& state_dir, const WorkspaceConfig& config,
                                                 const Path& receipt) {
    const TransformReceiptChecks& checks = transform_receipt_checks();
    JsonlDatasetSnapshot snapshot = TRY(JsonlDatasetSnapshot::create(state_dir));
    const Path dataset = dataset_path(config);
    // The copy has to exist before the receipt is checked, because verify gets both the dataset
    // path, which the receipt must bind, and the copy of its bytes.
    snapshot.copy = TRY(checks.stage(dataset, snapshot.directory()));
    store::VerifiedTransformReceipt verified = TRY(checks.verify(receipt, dataset, snapshot.copy, config.id_field()));
    return store::TransformLineage::from_verified_receipt(verified);
}

// The keyed JSONL seal; HEAD moves only when asked.
Result<WorkspaceSealArtifact> seal_jsonl_changeset(Session& session, const LoadedWorkspace& loaded,
                                                   const std::string& message,
                                                   const std::optional<std::string>& accept_report,
                                                   const SelectorPair& change, const std::optional<Path>& receipt,
                                                   bool move_head) {
    const Path& state_dir = loaded.state_dir;
    const WorkspaceConfig& config = loaded.config;
    // Neither seal entry point checks the message before this, and testing it first means a bad
    // one costs no load or scan.
    TRY(check_seal_message(message));
    // Taken before the candidate's state is loaded and the live file is proven
    // to hold it: while the file keeps its fingerprint, the proof stands
    // without a second scan, and the status index vouches for both.
    const std::int64_t since_ns = fs::realtime_ns();
    RecordChangesetContext context = TRY(load_record_changeset_context(session, change.change_id, change.changeset_id));
    const records::JsonlRecordState& candidate = context.candidate.state();
    // Must come before the scan. A fingerprint taken afterwards could describe a write that landed
    // after the scan, and the comparison near the end would then miss it.
    const std::optional<fs::FileFingerprint> before = live_dataset_fingerprint(*config.dataset_path);
    // The scan that proves the live file holds the candidate copies it when
    // a later step reads its bytes: the quality gate judges the copy, and a
    // candidate not stored yet adopts it as its blob. The live file is read once.
    const bool unstored = !stored_blob(*TRY(session.store()), candidate.dataset_content_id);
    // The gate is asked only when the blob is already stored, since an unstored candidate needs
    // the copy anyway. A stored blob with a gate that reads no bytes gives CandidateCopy::none.
    const bool copy = unstored || TRY(gate_reads_candidate(session, context));
    ScannedCandidate scanned =
        TRY(scan_live_candidate(loaded, context, "seal", copy ? CandidateCopy::private_copy : CandidateCopy::none));
    std::optional<RecordQualityGate> gate = TRY(evaluate_record_quality(session, context, scanned));

    // The raw bytes are kept beside the parsed report. The comparison, the id and the published
    // review all come from this one read, so a rewrite of the latest review meanwhile cannot mix
    // two reviews.
    std::string bytes = TRY(read_latest_review(state_dir));
    review::ReviewReport report = TRY(review::ReviewReport::from_json(bytes));
    // Runs before the byte comparison so that a report for another change gets the more specific
    // UnstagedChangesError. A null policy means the report must name none.
    TRY(validate_record_report_binding(report, context, gate ? &gate->policy : nullptr));
    // Structural findings stop the seal whatever accept_report says.
    if (candidate.findings != 0) return make_error("a JSONL candidate with validation findings cannot be sealed");
    // Has to pass before the status below means anything: a report with the right binding but an
    // edited status differs from the regenerated bytes and is refused.
    TRY(require_staged_record_review(bytes, context, gate));
    // accept_report cannot lift this; it covers only findings inside a passing report.
    if (report.policy.status != review::ReviewStatus::Pass)
        return make_error("latest workspace review must pass before it can be sealed");
    const std::string report_id = core::blake3_content_id(core::kReviewV1, bytes);
    std::optional<std::string> accepted =
        TRY(accepted_record_report(report, report_id, accept_report, gate.has_value()));

    std::optional<store::TransformLineage> lineage;
    // Checked before the first publishing call, so a receipt that fails leaves no review, blob or
    // revision behind. Only the detached seal can supply one.
    if (receipt) lineage = TRY(verified_lineage(state_dir, config, *receipt));

    auto provenance = TRY(
        store::RevisionProvenance::create("agent", context.changeset.changeset_id, std::string(kToolVersion), message));
    std::string now = TRY(now_unix_ns());
    // The parent is the HEAD revision loaded with the context, and the same id is the expected
    // value in the swap below, so the revision can become HEAD only on top of its own parent.
    // accepted is copied because it is still needed afterwards.
    store::DatasetRevision revision = TRY(store::DatasetRevision::create_record_with_lineage(
        context.head_revision.revision_id, candidate.record_state_id, candidate.dataset_content_id, accepted,
        std::move(provenance), std::move(lineage), std::move(now)));

    const store::WorkspaceStore& store = *TRY(session.store());
    // Nothing is published unless all of it can be and HEAD can then move.
    std::optional<store::RefsLockFile> refs_lock;
    // Taken before anything is published and held until the swap consumes it. A detached seal
    // leaves HEAD alone and takes no lock.
    if (move_head) refs_lock.emplace(TRY(store.open_refs_lock()));
    TRY(store.prepare_publication({accepted ? &store::kReviews : nullptr, &store::kJsonlBlobs, &store::kRevisions}));
    // The review and the blob go in before the revision that names them. A failure part way can
    // leave unreferenced objects, but not a revision pointing at something absent.
    if (accepted) TRY(review::publish_review(store, bytes, *accepted));
    // The order of the tests matters: copied is checked before the optional snapshot and file are
    // dereferenced.
    const bool adopted = unstored && scanned.copied &&
                         TRY(store.adopt_jsonl_blob(scanned.snapshot->dir.dir(), ScannedCandidate::kCopyName,
                                                    *scanned.file, candidate.dataset_content_id));
    // Reached when the blob was already stored, when no complete copy was made, or when the store
    // did not adopt it. The identity passed is the candidate's, not one worked out from the file.
    if (!adopted) TRY(store.publish_jsonl_blob(dataset_path(config), candidate.dataset_content_id));
    TRY(store.publish_revision(revision));

    // A changed fingerprint alone is not a failure. If the file was rewritten with the same
    // records, the rescan gives the same record_state_id and the seal continues; a different id
    // returns an error before HEAD moves.
    if (!live_dataset_unchanged(*config.dataset_path, before, since_ns)) {
        records::BuiltJsonlRecordState rescanned = TRY(scan_live_record_state(config));
        if (rescanned.state().record_state_id != candidate.record_state_id)
            return core::raise(
                core::ConcurrentModificationError("workspace JSONL candidate changed while it was being sealed"));
    }
    if (move_head) {
        // The lock is engaged under the same move_head condition, so the dereference holds. If
        // HEAD no longer names the expected parent, the swap does not take place.
        TRY(store.compare_and_swap_head(std::move(*refs_lock), context.head_revision.revision_id,
                                        revision.revision_id));
        // Runs only after HEAD names the new revision, since the live file is clean only relative
        // to HEAD. Its outcome is not examined, so it cannot turn a finished seal into an error.
        index_clean_live_file(store, config, revision.revision_id, candidate, before, since_ns);
    }

    WorkspaceSealArtifact artifact;
    artifact.accepted_report_id = std::move(accepted);
    artifact.baseline_state_id = candidate.record_state_id;
    artifact.dataset_id = context.declaration.dataset_id;
    artifact.dataset_coverage = std::string(store::kRecordsCoverage);
    artifact.dataset_path = dataset_path(config);
    artifact.parent_revision_id = context.head_revision.revision_id;
    artifact.revision_id = revision.revision_id;
    artifact.state_dir = TRY(fs::path_text(state_dir, make_error("workspace state directory is not valid UTF-8")));
    artifact.change_id = context.declaration.change_id;
    artifact.changeset_id = context.changeset.changeset_id;
    return artifact;
}

}  // namespace

// The thread count and message are passed on unchecked; the ImageFolder adapter validates both,
// while the JSONL one ignores the count.
Result<WorkspaceSealArtifact> seal_changeset(Session& session, std::uint64_t threads, const std::string& message,
                                             const std::optional<std::string>& accept_report,
                                             const std::string& change_id, const std::string& changeset_id) {
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return adapter_for(loaded.config)
        .changeset_seal(session, loaded, threads, message, accept_report, {change_id, changeset_id});
}

Result<WorkspaceSealArtifact> ImageFolderAdapter::changeset_seal(Session& session, const LoadedWorkspace& loaded,
                                                                 std::uint64_t threads, const std::string& message,
                                                                 const std::optional<std::string>& accept_report,
                                                                 const SelectorPair& change) const {
    TRY(check_threads(threads));
    TRY(check_seal_message(message));

    ImageFolderChangesetContext context = TRY(load_changeset_context(session, change.change_id, change.changeset_id));
    snapshot::DatasetInventory live = TRY(scan_for_candidate(loaded.config, context, threads));
    // Compares content identities of the fresh scan and the staged candidate, so any edit that
    // alters the inventory after staging is refused before seal_live starts.
    if (TRY(live.content_id()) != store::candidate_inventory_id(context.changeset))
        return core::raise(
            core::UnstagedChangesError("live dataset differs from the staged changeset; stage and check it again"));

    SealBinding binding{context.declaration.change_id, context.changeset.changeset_id};
    WorkspaceSealArtifact artifact =
        TRY(seal_live(session, loaded, threads, message, accept_report, context.changeset.changeset_id, binding));
    // The binding is given up only now, because seal_live needed its ids intact.
    artifact.change_id = std::move(binding.change_id);
    artifact.changeset_id = std::move(binding.changeset_id);
    return artifact;
}

Result<WorkspaceSealArtifact> JsonlRecordAdapter::changeset_seal(Session& session, const LoadedWorkspace& loaded,
                                                                 std::uint64_t, const std::string& message,
                                                                 const std::optional<std::string>& accept_report,
                                                                 const SelectorPair& change) const {
    // No receipt, and HEAD moves.
    return seal_jsonl_changeset(session, loaded, message, accept_report, change, std::nullopt, true);
}

Result<WorkspaceSealArtifact> seal_changeset_detached(Session& session, const std::string& message,
                                                      const std::optional<std::string>& accept_report,
                                                      const std::string& change_id, const std::string& changeset_id,
                                                      const std::optional<Path>& source_receipt) {
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return adapter_for(loaded.config)
        .changeset_seal_detached(session, loaded, message, accept_report, {change_id, changeset_id}, source_receipt);
}

Result<WorkspaceSealArtifact> ImageFolderAdapter::changeset_seal_detached(Session&, const LoadedWorkspace&,
                                                                          const std::string&,
                                                                          const std::optional<std::string>&,
                                                                          const SelectorPair&,
                                                                          const std::optional<Path>&) const {
    // Refused before any argument is looked at.
    return core::raise(core::InvalidArgumentError("detached sealing requires a keyed JSONL workspace"));
}

Result<WorkspaceSealArtifact> JsonlRecordAdapter::changeset_seal_detached(
    Session& session, const LoadedWorkspace& loaded, const std::string& message,
    const std::optional<std::string>& accept_report, const SelectorPair& change,
    const std::optional<Path>& source_receipt) const {
    // Same path as the ordinary seal with move_head false: the revision is stored, but HEAD and
    // the status index stay as they were.
    return seal_jsonl_changeset(session, loaded, message, accept_report, change, source_receipt, false);
}

}  // namespace vostrel_core::workspace
