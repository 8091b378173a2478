/*
 * Applies one accepted repair to a single line of a live JSONL dataset, and undoes it on request.
 * Each direction prepares a complete replacement copy, checks the state derived from it, records
 * its intent in a journal, publishes the copy and then writes a receipt. The journal lets an
 * interrupted call be repeated: the next call scans the live dataset and compares it with the
 * recorded source and applied states to decide whether to finish, start over or refuse. That order
 * of saving before publishing is what makes recovery possible.
 */
#include "patch/apply.hpp"

#include "core/errors.hpp"
#include "patch/crash_point.hpp"
#include "patch/draft.hpp"
#include "patch/errors.hpp"
#include "patch/locate.hpp"
#include "patch/replacement.hpp"
#include "records/policy.hpp"
#include "records/state_store.hpp"
#include "store/workspace_store.hpp"
#include "workspace/changeset_context.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/identity.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::patch {
namespace {

using Phase = PatchTransactionPhase;

// Both identities must agree; a match on one alone is treated as a different dataset.
bool has_state(const records::JsonlRecordState& state, std::string_view state_id, std::string_view content_id) {
    return state.record_state_id == state_id && state.dataset_content_id == content_id;
}

// The phase changes in memory before it is saved, so after a failed save the journal object is
// ahead of the store. Callers return at once in that case.
Status save_phase(const store::WorkspaceStore& store, PatchTransactionJournal& journal, Phase phase) {
    journal.phase = phase;
    return save_patch_journal(store, journal);
}

// Holds references only, so it must not outlive the apply_jsonl_patch() call that fills it.
struct ApplyRequest {
    workspace::Session& session;
    const workspace::LoadedWorkspace& loaded;
    const store::WorkspaceStore& store;
    const Path& request_path;
    const Path& report_path;
    const std::string& change_id;
    const std::string& changeset_id;
    const std::string& accepted;
};

// `earlier` is the interrupted transaction of this patch, whose undo id a
// new attempt keeps. The preview's checks run once, against one loaded
// change; the dataset is read to prove it is the candidate, to gate it,
// to copy it with the target line repaired, and the copy once to derive
// its state. A fingerprint, not a rescan, guards the dataset afterwards.
Result<JsonlPatchApplyArtifact> fresh_apply(const ApplyRequest& a, const PatchTransactionJournal* earlier) {
    const workspace::WorkspaceConfig& config = a.loaded.config;
    const store::WorkspaceStore& store = a.store;
    JsonlPatchRequest request = TRY(JsonlPatchRequest::from_path(a.request_path));
    workspace::RecordChangesetContext context =
        TRY(workspace::load_record_changeset_context(a.session, a.change_id, a.changeset_id));
    FindingLocationsArtifact located =
        TRY(locate_finding_in(a.session, a.loaded, context, a.report_path, request.finding_id, 0, kMaxLocationPage));
    VerifiedPatchRequest verified =
        TRY(verify_patch_request(a.session, a.loaded, located, request, a.report_path, a.change_id, a.changeset_id));

    // undo_jsonl_patch() finds a journal by this id, so keeping it on a retry means the patch is
    // still undone under the id it had before.
    std::string undo_id = earlier ? earlier->undo_id : TRY(generate_private_id("undo"));

    const records::JsonlRecordState& candidate = context.candidate.state();
    // Filled by repair as a side effect while the copy is being made; the code after that call
    // dereferences it.
    std::optional<PreparedJsonlPatch> prepared;
    // Runs when the copy reaches the target line. It works out the patch again from the line
    // actually read and returns the replacement only after its checks pass.
    auto repair = [&](std::string_view source_line) -> Result<std::string> {
        prepared = TRY(prepare_jsonl_patch_line(request, verified.target, std::string(source_line)));
        // The accepted id is compared with one computed from the current line, so an acceptance
        // given for different content does not authorize this change.
        if (prepared->preview.patch_id != a.accepted) return core::raise(core::PatchNotAuthorizedError());
        if (verified.policy.is_unique_field(verified.target.field))
            return argument("unique-field repairs are not supported by guarded patch apply");
        return prepared->replacement_line;
    };
    // Works on a copy and expects the source to have the candidate's content identity. A failure
    // here or in the checks that follow leaves the live dataset as it was.
    PreparedPatchReplacement replacement =
        TRY(prepare_patch_replacement(TRY(open_patch_source(workspace::dataset_path(config))), verified.target.line,
                                      repair, candidate.dataset_content_id));
    const JsonlPatchPreviewArtifact& preview = prepared->preview;
    // The state comes from reading the repaired copy, not from the prediction, and is then checked
    // against the candidate and the intended record.
    records::BuiltJsonlRecordState built = TRY(replacement.derive_state(config.id_field()));
    TRY(validate_patch_delta(context.candidate, built.view(), request.record_id, *prepared));
    // Published before the changeset and the journal, which both refer to this state by its id.
    std::string applied_state_id = TRY(records::publish_record_state(store, built.view()));

    // Stays empty when the repair brings the dataset back to the base state, because there is then
    // no difference to record as a changeset.
    std::optional<std::string> changeset_id;
    if (applied_state_id != context.base.state().record_state_id) {
        store::RecordChangesetSummary summary = TRY(workspace::record_changeset_summary(context.base, built.view()));
        store::DatasetChangeset changeset = TRY(store::DatasetChangeset::create_record(
            context.declaration.change_id, context.changeset.dataset_id, context.head_revision.revision_id,
            context.base.state().record_state_id, applied_state_id, summary));
        TRY(store.publish_changeset(changeset));
        changeset_id = changeset.changeset_id;
    }

    PatchTransactionJournal journal;
    // Computed from the accepted patch, the states before and after, and the changeset; the undo
    // id is not among its inputs.
    journal.apply_id = patch_apply_id(a.accepted, candidate.record_state_id, applied_state_id, changeset_id);
    journal.patch_id = a.accepted;
    journal.undo_id = undo_id;
    journal.head_revision_id = context.head_revision.revision_id;
    journal.change_id = a.change_id;
    journal.source_changeset_id = a.changeset_id;
    journal.changeset_id = changeset_id;
    journal.source_state_id = candidate.record_state_id;
    journal.applied_state_id = applied_state_id;
    journal.source_dataset_content_id = candidate.dataset_content_id;
    journal.applied_dataset_content_id = built.state().dataset_content_id;
    journal.source_record_content_id = preview.source_record_content_id;
    journal.applied_record_content_id = preview.predicted_record_content_id;
    journal.line = preview.line;
    // Identifies the original line, which undo later puts back in place of the repaired one.
    journal.preimage_id = patch_preimage_id(prepared->source_line);

    // Saved ahead of the journal, so that a journal found later already has the original line it
    // needs for undo.
    TRY(save_patch_preimage(store, journal, prepared->source_line));
    crash_point("apply-preimage");
    // Saved before the dataset changes. If the process stops after publication, the next call can
    // recognise the new content from this record; without it the change would look like an
    // unrelated edit.
    TRY(save_patch_journal(store, journal));
    crash_point("apply-journal");

    // The dataset is held by its fingerprint until the rename.
    store::WorkspaceRefs refs = TRY(store.load_refs());
    // Refs are loaded again here because the context was read earlier and HEAD may have moved
    // while the copy was prepared.
    if (refs.head != journal.head_revision_id) return changed("JSONL patch source changed before atomic publication");

    // This is the step that changes the live dataset. A stop before it leaves the source state,
    // which a repeat rebuilds; a stop after it leaves the applied state, which a repeat only
    // completes.
    TRY(replacement.publish(journal.applied_dataset_content_id));
    crash_point("apply-publish");
    // A stop just before this line leaves prepared_apply beside the new content, and
    // apply_jsonl_patch() then moves the phase forward itself.
    TRY(save_phase(store, journal, Phase::applied));
    crash_point("apply-phase");
    TRY(publish_patch_receipt(store, journal));
    return journal.apply_artifact("applied");
}

}  // namespace

// Without a journal for the accepted patch, a new transaction starts. With one, the live dataset
// decides: if it has the applied state, the remaining bookkeeping is completed and
// "already_applied" is returned; if it still has the source state and the phase is prepared_apply,
// the work is done again; otherwise the call ends in a conflict. Repeating a finished apply
// therefore does not change the dataset a second time.
Result<JsonlPatchApplyArtifact> apply_jsonl_patch(workspace::Session& session, const Path& request_path,
                                                  const Path& report_path, const std::string& change_id,
                                                  const std::string& changeset_id,
                                                  const std::string& accepted_patch_id) {
    TRY(validate_patch_digest(accepted_patch_id, "patch_", "accepted patch ID"));
    const workspace::LoadedWorkspace& loaded = *TRY(session.workspace(workspace::DatasetCheck::on));
    const workspace::WorkspaceConfig& config = loaded.config;
    if (!config.is_jsonl() || !config.adapter_config || !config.quality_policy_id())
        return argument("JSONL patch apply requires a keyed workspace with a pinned quality policy");
    // Every transaction step goes through the session's store.
    const store::WorkspaceStore& store = *TRY(session.store());
    ApplyRequest request{session, loaded, store, request_path, report_path, change_id, changeset_id, accepted_patch_id};

    std::optional<PatchTransactionJournal> existing = TRY(find_patch_transaction(store, accepted_patch_id));
    if (!existing) return fresh_apply(request, nullptr);

    PatchTransactionJournal& journal = *existing;
    // An accepted patch id belongs to one change and changeset, so reusing it with another pair is
    // refused before the dataset is scanned.
    if (journal.change_id != change_id || journal.source_changeset_id != changeset_id)
        return conflict("patch transaction is bound to a different staged candidate");
    const workspace::RecordHead& head = *TRY(session.record_head());
    if (head.revision.revision_id != journal.head_revision_id)
        return conflict("workspace HEAD changed after the patch transaction was prepared");
    // The dataset itself is scanned because the phase can lag behind it after an interruption.
    records::BuiltJsonlRecordState live = TRY(workspace::scan_live_record_state(config));
    // Leaves out the undo phases, so a patch that is being undone, or has been, is not reported as
    // applied.
    const bool applying = journal.phase == Phase::prepared_apply || journal.phase == Phase::applied;
    if (applying && has_state(live.state(), journal.applied_state_id, journal.applied_dataset_content_id)) {
        // Saved only when the phase lags; the receipt is published in either case, since the
        // earlier call may have stopped just before it.
        if (journal.phase == Phase::prepared_apply) TRY(save_phase(store, journal, Phase::applied));
        TRY(publish_patch_receipt(store, journal));
        TRY(sweep_patch_replacements(TRY(open_patch_source(workspace::dataset_path(config)))));
        return journal.apply_artifact("already_applied");
    }
    // Limited to prepared_apply: a journal marked applied whose dataset is back at the source
    // state ends in the conflict below and is not applied again.
    if (journal.phase == Phase::prepared_apply &&
        has_state(live.state(), journal.source_state_id, journal.source_dataset_content_id))
        return fresh_apply(request, &journal);
    return conflict("live dataset does not match the recoverable patch transaction");
}

// Puts the saved original line back and proves that the result is the exact source state before
// publishing it. If the source state is already live, it completes the records and returns
// "already_undone". A dataset matching neither recorded state is refused, so later edits are not
// overwritten.
Result<JsonlPatchUndoArtifact> undo_jsonl_patch(workspace::Session& session, const std::string& undo_id) {
    TRY(validate_patch_digest(undo_id, "undo_", "undo ID"));
    const workspace::LoadedWorkspace& loaded = *TRY(session.workspace(workspace::DatasetCheck::on));
    const workspace::WorkspaceConfig& config = loaded.config;
    if (!config.is_jsonl()) return argument("JSONL patch undo requires a keyed JSONL workspace");
    const store::WorkspaceStore& store = *TRY(session.store());
    PatchTransactionJournal journal = TRY(load_patch_journal(store, undo_id));

    const workspace::RecordHead& head = *TRY(session.record_head());
    if (head.revision.revision_id != journal.head_revision_id)
        return conflict("workspace HEAD changed after the patch was applied");
    records::BuiltJsonlRecordState live = TRY(workspace::scan_live_record_state(config));
    // Covers a repeated undo and one interrupted after publication. It also covers an apply that
    // never reached publication: prepared_apply with the source still live becomes undone, and a
    // later apply of the same patch id then ends in a conflict.
    if (has_state(live.state(), journal.source_state_id, journal.source_dataset_content_id)) {
        if (journal.phase != Phase::undone) TRY(save_phase(store, journal, Phase::undone));
        TRY(publish_patch_undo_receipt(store, journal));
        TRY(sweep_patch_replacements(TRY(open_patch_source(workspace::dataset_path(config)))));
        return journal.undo_artifact("already_undone");
    }
    // A journal still at prepared_apply is not accepted even if the new content is live; repeating
    // the apply first moves it to applied.
    const bool undoable = journal.phase == Phase::applied || journal.phase == Phase::prepared_undo;
    if (!undoable || !has_state(live.state(), journal.applied_state_id, journal.applied_dataset_content_id))
        return conflict("live dataset changed after the patch was applied");

    // Loaded before the copy begins, because restore returns this text whatever line it is handed.
    std::string preimage = TRY(load_patch_preimage(store, journal));
    PatchSource source = TRY(open_patch_source(workspace::dataset_path(config)));
    // The copy proves the whole source, the patched line included, by the
    // applied content identity.
    auto restore = [&](std::string_view) -> Result<std::string> { return preimage; };
    // Expects the applied content identity as its source, the reverse of apply, which expects the
    // candidate's.
    PreparedPatchReplacement replacement =
        TRY(prepare_patch_replacement(std::move(source), journal.line, restore, journal.applied_dataset_content_id));
    records::BuiltJsonlRecordState restored = TRY(replacement.derive_state(config.id_field()));
    // Checked while the live dataset and the phase are still unchanged, so a wrong original line
    // does no more than end the call.
    if (!has_state(restored.state(), journal.source_state_id, journal.source_dataset_content_id))
        return conflict("patch undo preimage does not restore the verified source");
    // Saved before publication so that a stop on either side can be repeated: with the applied
    // state still live the undo runs again, and with the source state live it is completed as
    // already undone.
    TRY(save_phase(store, journal, Phase::prepared_undo));
    crash_point("undo-journal");

    // The dataset is held by its fingerprint until the rename.
    store::WorkspaceRefs refs = TRY(store.load_refs());
    // HEAD was compared at the start, but reading and copying the dataset takes time, so it is
    // loaded again right before publication.
    if (refs.head != journal.head_revision_id) return changed("JSONL patch source changed before undo publication");
    TRY(replacement.publish(journal.source_dataset_content_id));
    crash_point("undo-publish");
    // The phase goes first and the receipt last; if the receipt is missed, a repeated call finds
    // the source state and publishes it.
    TRY(save_phase(store, journal, Phase::undone));
    crash_point("undo-phase");
    TRY(publish_patch_undo_receipt(store, journal));
    return journal.undo_artifact("undone");
}

}  // namespace vostrel_core::patch
