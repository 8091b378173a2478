/*
 * Moves a workspace's HEAD in two ways: by sealing the live image folder into a new revision, or
 * by adopting a stored revision that is a direct child of HEAD. A seal goes from seal_workspace
 * through the workspace's adapter to seal_live, which ties the latest review file to HEAD, to a
 * fresh scan and to a rebuilt report before it writes. It then publishes inventory, accepted
 * report and revision, scans again and swaps HEAD last, so an earlier failure leaves HEAD where it
 * was. The session supplies descriptor, store and HEAD to both paths.
 */
#include "workspace/seal.hpp"

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"
#include "review/report.hpp"
#include "review/report_builder.hpp"
#include "snapshot/inventory_scan.hpp"
#include "snapshot/inventory_store.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "review/review_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/identity.hpp"

namespace vostrel_core::workspace {
namespace {

// Marks a failure as a concurrent change rather than bad input: the dataset moved during a seal,
// or HEAD is not the one the caller expected.
Error stale(std::string message) { return core::raise(core::ConcurrentModificationError(std::move(message))); }

// The phash threshold the image review recorded in its metadata.
Result<unsigned> recorded_threshold(std::string_view report_bytes) {
    // Missing metadata, a missing key and a value that is not an unsigned integer all end in the
    // same error. 64 is accepted, 65 is refused.
    json::Value parsed = TRY(json::parse(report_bytes));
    const json::Value* metadata = parsed.find("metadata");
    const json::Value* threshold = metadata ? metadata->find("phash_threshold") : nullptr;
    std::optional<std::uint64_t> value = threshold ? threshold->as_u64() : std::nullopt;
    if (!value || *value > 64) return make_error("latest review is missing its phash threshold");
    // The bound above makes this narrowing lossless.
    return static_cast<unsigned>(*value);
}

// Sample times change with a harmless touch; everything else must match.
void drop_sample_times(review::ReviewReport& report) {
    // Must be applied to both reports before they are compared; zeroing only one would make every
    // sample with a real time differ.
    for (auto& sample : report.samples) sample.mtime_ns = 0;
}

// The file is editable: the seal accepts it only when the image review of
// HEAD's inventory against the live one gives the same report, with the
// staged change's binding as the check wrote it.
Status require_derived_review(const snapshot::DatasetInventory& head, const snapshot::DatasetInventory& live,
                              std::string_view bytes, review::ReviewReport report,
                              const std::optional<SealBinding>& binding) {
    // The rebuild takes its threshold from the file itself, because a report built with another
    // one could differ although neither inventory changed.
    unsigned threshold = TRY(recorded_threshold(bytes));
    json::Value derived_value = TRY(review::build_report(head, live, threshold));
    json::Value* metadata = derived_value.as_object().find("metadata");
    // The keys are appended in this order because the byte comparison below depends on member
    // order. Without a binding the rebuilt report gets neither key.
    if (binding && metadata && metadata->is_object()) {
        metadata->as_object().push_back("change_id", binding->change_id);
        metadata->as_object().push_back("changeset_id", binding->changeset_id);
    }
    std::string derived_bytes = review::to_report_text(derived_value);
    // Identical bytes settle it without parsing. Otherwise both sides are compared as typed
    // reports: if a touch moved a sample's time from 5 to 9, the bytes differ, both times become 0
    // and the reports are equal. The report came in by value, so the caller's copy keeps its
    // times.
    if (derived_bytes == bytes) return {};
    review::ReviewReport derived = TRY(review::ReviewReport::from_json(derived_bytes));
    drop_sample_times(derived);
    drop_sample_times(report);
    if (derived == report) return {};
    return make_error("latest workspace review does not match the review of HEAD and the live dataset");
}

// Gives the report identity the revision will carry, or none. With no flag, 0 findings yield none
// and 3 findings fail with the identity to pass. With the flag, the identity must match exactly,
// and it is then recorded even when there are 0 findings.
Result<std::optional<std::string>> accepted_report(const review::ReviewReport& report, const std::string& report_id,
                                                   const std::optional<std::string>& accept_report) {
    const std::size_t findings = TRY(report.indexed_findings()).size();
    if (!accept_report) {
        if (findings == 0) return std::optional<std::string>();
        return make_error("a passing review with findings requires --accept-report " + report_id);
    }
    if (*accept_report != report_id) return make_error("accepted report does not match the latest workspace review");
    return std::optional<std::string>(report_id);
}

}  // namespace

// The limit counts bytes, not characters: 2049 two-byte letters make 4098 bytes and are refused,
// though they are fewer than 4096 characters.
Status check_seal_message(const std::string& message) {
    if (message.empty() || message.size() > store::kMaxStringBytes || !utf8::is_valid(message))
        return core::raise(core::InvalidArgumentError("message must contain 1 to 4096 UTF-8 bytes"));
    return {};
}

// The bytes are returned exactly as read, since seal_live hashes them for the report identity and
// compares them with the rebuilt text; any normalising here would break both.
Result<std::string> read_latest_review(const Path& state_dir) {
    fs::LoadMessages messages{"cannot read latest workspace review", "cannot read latest workspace review",
                              "cannot read latest workspace review", review::report_too_large_text(), ""};
    std::string bytes = TRY(fs::load_bounded(state_dir / kLatestReviewFile, review::kMaxReportBytes, {}, messages));
    // The length of the valid prefix is the offset of the first bad byte: two ASCII letters
    // followed by 0xFF report byte 2.
    if (!utf8::is_valid(bytes))
        return Error::msg("invalid UTF-8 at byte " + std::to_string(utf8::valid_prefix_length(bytes)))
            .context("latest workspace review is not valid UTF-8");
    return bytes;
}

// The order of checks decides which error a caller with several problems sees: thread count, then
// workspace and dataset, then message, then the adapter's own checks.
Result<WorkspaceSealArtifact> seal_workspace(Session& session, std::uint64_t threads, const std::string& message,
                                             const std::optional<std::string>& accept_report) {
    TRY(check_threads(threads));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    TRY(check_seal_message(message));
    return adapter_for(loaded.config).seal(session, loaded, threads, message, accept_report);
}

// A direct seal has no task and no staged change, so both are passed as absent and the binding
// check in seal_live is skipped.
Result<WorkspaceSealArtifact> ImageFolderAdapter::seal(Session& session, const LoadedWorkspace& loaded,
                                                       std::uint64_t threads, const std::string& message,
                                                       const std::optional<std::string>& accept_report) const {
    return seal_live(session, loaded, threads, message, accept_report, std::nullopt, std::nullopt);
}

// A keyed JSONL workspace seals only a staged change.
Result<WorkspaceSealArtifact> JsonlRecordAdapter::seal(Session&, const LoadedWorkspace&, std::uint64_t,
                                                       const std::string&, const std::optional<std::string>&) const {
    return make_error("workspace is not an imagefolder workspace");
}

// Works in three stages: checks that publish nothing, publication, then a second scan and the
// swap. The staged-change binding is optional; when given, the review must carry the same two
// identities.
Result<WorkspaceSealArtifact> ImageFolderAdapter::seal_live(Session& session, const LoadedWorkspace& loaded,
                                                            std::uint64_t threads, const std::string& message,
                                                            const std::optional<std::string>& accept_report,
                                                            const std::optional<std::string>& task_id,
                                                            const std::optional<SealBinding>& binding) {
    const ImageFolderHead& head = *TRY(session.image_folder_head());

    // The file is read once, and these bytes serve for parsing, comparison, hashing and storing.
    // Reading it again later could mix two reviews if a check rewrote it in between.
    std::string bytes = TRY(read_latest_review(loaded.state_dir));
    review::ReviewReport report =
        TRY_CTX(review::ReviewReport::from_json(bytes), "cannot load latest workspace review");
    // An absent metadata string also compares unequal, so a review written without any binding is
    // refused here too.
    if (binding && (report.metadata_string("change_id") != binding->change_id ||
                    report.metadata_string("changeset_id") != binding->changeset_id))
        return core::raise(
            core::UnstagedChangesError("latest workspace review is not bound to the requested staged changeset"));
    if (report.policy.status != review::ReviewStatus::Pass)
        return make_error("latest workspace review must pass before it can be sealed");
    // The review must have been made against the inventory HEAD names now. If HEAD moved to
    // another inventory after the check, the identities differ and a new review is needed.
    auto baseline = report.metadata_string("baseline_inventory_id");
    if (!baseline) return make_error("latest review is missing its baseline inventory identity");
    if (*baseline != TRY(head.baseline.content_id()))
        return make_error("workspace baseline changed after the latest review");

    // The live folder is scanned in the baseline's schema, so that both inventories entering the
    // comparison, and the second scan below, use the same one.
    const Path root = dataset_path(loaded.config);
    const std::uint8_t schema = head.baseline.schema_version();
    snapshot::DatasetInventory live = TRY(snapshot::scan_inventory_for_schema(root, threads, schema));
    std::string live_id = TRY(live.content_id());
    auto candidate = report.metadata_string("candidate_inventory_id");
    if (!candidate) return make_error("latest review is missing its candidate inventory identity");
    if (*candidate != live_id) return make_error("workspace candidate changed after the latest review");
    // The two identities above only tie the review to its inventories. Its status and findings are
    // covered by this rebuild.
    TRY(require_derived_review(head.baseline, live, bytes, report, binding));

    // The identity is taken over the raw bytes, so even a change in whitespace gives another one
    // and an earlier --accept-report value stops matching.
    const std::string report_id = core::blake3_content_id(core::kReviewV1, bytes);
    std::optional<std::string> accepted = TRY(accepted_report(report, report_id, accept_report));

    // The refs lock file opened next is kept until the swap, which takes it over; if it cannot be
    // opened, the seal ends before anything is published.
    const store::WorkspaceStore& store = *TRY(session.store());
    // Nothing is published unless all of it can be and HEAD can then move.
    store::RefsLockFile refs_lock = TRY(store.open_refs_lock());
    // The reviews entry is null when no report was accepted, since nothing will be written there.
    TRY(store.prepare_publication({&store::kInventories, accepted ? &store::kReviews : nullptr, &store::kRevisions}));
    // Inventory and review go in before the revision that names them. A failure between these
    // steps therefore leaves no newly published revision pointing at content that was not stored.
    TRY(snapshot::publish_inventory(store, live));
    // Stored, the accepted bytes can no longer be overwritten by a check.
    if (accepted) TRY(review::publish_review(store, bytes, *accepted));
    auto provenance = TRY(store::RevisionProvenance::create("agent", task_id, std::string(kToolVersion), message));
    std::string now = TRY(now_unix_ns());
    // The parent is HEAD as this session validated it, the same identity the swap expects. The
    // live inventory identity fills two arguments in a row.
    store::DatasetRevision revision =
        TRY(store::DatasetRevision::create(head.revision.revision_id, loaded.config.adapter, live_id, live_id, accepted,
                                           std::move(provenance), std::move(now)));
    TRY(store.publish_revision(revision));

    // Catches edits made while the seal was running: if the first scan gave A and a file was then
    // changed, this one gives B and the swap is not reached. The revision is already stored by
    // then, but HEAD does not name it.
    snapshot::DatasetInventory rescanned = TRY(snapshot::scan_inventory_for_schema(root, threads, schema));
    if (TRY(rescanned.content_id()) != live_id) return stale("workspace candidate changed while it was being sealed");
    TRY(store.compare_and_swap_head(std::move(refs_lock), head.revision.revision_id, revision.revision_id));

    // The baseline reported is the inventory just sealed, not the one it replaced. The change
    // identities stay unset here even when a binding was given.
    WorkspaceSealArtifact artifact;
    artifact.accepted_report_id = std::move(accepted);
    artifact.baseline_inventory_id = live_id;
    artifact.dataset_id = loaded.config.dataset_id;
    artifact.dataset_coverage = live.coverage();
    artifact.dataset_root = dataset_path(loaded.config);
    artifact.parent_revision_id = head.revision.revision_id;
    artifact.revision_id = revision.revision_id;
    artifact.state_dir = loaded.state_dir_text;
    return artifact;
}

// Works on stored content alone, so the live dataset is not checked when the workspace is opened.
Result<WorkspaceHeadCasArtifact> compare_and_swap_workspace_head(Session& session, const std::string& expected_head,
                                                                 const std::string& revision_id) {
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::off));
    const store::WorkspaceStore& store = *TRY(session.store());
    const store::DatasetRevision& head = *TRY(session.head());
    if (head.revision_id != expected_head)
        return stale("workspace HEAD changed; expected " + expected_head + ", found " + head.revision_id);
    // Taken before the revision is loaded, so the time handed to the history check is no later
    // than the reads that follow.
    const std::int64_t since_ns = fs::realtime_ns();
    store::DatasetRevision revision = TRY(store.load_revision(revision_id));
    // Only a direct child qualifies. With HEAD at r1 and a chain r1, r2, r3, r2 is accepted while
    // r3 is refused because its parent is r2.
    if (revision.parent != expected_head || revision.adapter != loaded.config.adapter)
        return core::raise(
            core::InvalidArgumentError("new pipeline revision is not a direct child of the expected workspace HEAD"));
    // A broken revision never becomes HEAD: its history, baseline and
    // content are verified before the swap.
    TRY(adapter_for(loaded.config).verify_committed_content(store, loaded.config, revision));
    TRY(validate_workspace_history(store, loaded.config, revision, since_ns));
    // The expected HEAD is passed again because another command may have moved it since the
    // comparison above.
    TRY(store.compare_and_swap_head(expected_head, revision.revision_id));
    WorkspaceHeadCasArtifact artifact;
    artifact.previous_revision_id = expected_head;
    artifact.revision_id = revision_id;
    artifact.state_dir = loaded.state_dir_text;
    return artifact;
}

}  // namespace vostrel_core::workspace
