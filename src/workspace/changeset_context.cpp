/*
 * Loads a staged change from the store and checks its parts against each other and against HEAD
 * before handing them out as one context. Both loaders read the declaration and changeset, then
 * HEAD, test the declaration's anchor, then the changeset's identifiers, and only then load the
 * candidate those identifiers name. Last, the stored summary is compared with one recomputed from
 * base and candidate. The first mismatch ends the load with an error, so a caller that receives a
 * context can rely on its parts agreeing. Live ImageFolder data is scanned by a separate function,
 * and callers compare the result themselves.
 */
#include "workspace/changeset_context.hpp"

#include "records/state_store.hpp"
#include "snapshot/inventory_scan.hpp"
#include "snapshot/inventory_store.hpp"
#include "store/changeset_summary.hpp"
#include "store/workspace_store.hpp"
#include "workspace/declaration.hpp"
#include "workspace/identity.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::workspace {

Result<ImageFolderChangesetContext> load_changeset_context(Session& session, const std::string& change_id,
                                                           const std::string& changeset_id) {
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    const store::WorkspaceStore& store = *TRY(session.store());
    store::ChangeDeclaration declaration = TRY(store.load_change_declaration(change_id));
    store::DatasetChangeset changeset = TRY(store.load_changeset(changeset_id));
    const ImageFolderHead& head = *TRY(session.image_folder_head());
    TRY(validate_change_anchor(declaration, loaded.config.adapter, head.dataset_id, head.revision.revision_id,
                               head.baseline));

    // A validated ImageFolder changeset always names both inventories and a summary.
    if (changeset.change_id != declaration.change_id || changeset.dataset_id != head.dataset_id ||
        changeset.adapter != loaded.config.adapter || changeset.base_revision_id != head.revision.revision_id ||
        store::base_inventory_id(changeset) != store::inventory_id(head.revision))
        return make_error("staged changeset does not match its declaration or workspace base");

    // The candidate is loaded only after the identifiers match, so a changeset for another base
    // fails before its inventory is read.
    snapshot::DatasetInventory candidate =
        TRY(snapshot::load_stored_inventory(store, store::candidate_inventory_id(changeset)));
    // Coverage has to agree in three places: HEAD's baseline, the candidate and the changeset's
    // own field. Both comparisons go through the candidate, so baseline and changeset need no
    // direct test.
    if (head.baseline.coverage() != candidate.coverage() || candidate.coverage() != changeset.coverage)
        return make_error("staged changeset coverage does not match its inventory objects");
    if (store::ChangesetSummary::derive(head.baseline, candidate) != store::summary(changeset))
        return make_error("staged changeset summary does not match its inventory objects");

    // head is a const reference to what the session returned, so its revision and baseline are
    // copied, while the locals can be moved.
    return ImageFolderChangesetContext{std::move(changeset), std::move(declaration), head.revision, head.baseline,
                                       std::move(candidate)};
}

Result<snapshot::DatasetInventory> scan_for_candidate(const WorkspaceConfig& config,
                                                      const ImageFolderChangesetContext& context,
                                                      std::uint64_t threads) {
    // Taking the schema version from the candidate keeps the scan in the same form as the
    // inventory that callers compare it with by content id.
    return snapshot::scan_inventory_for_schema(dataset_path(config), threads, context.candidate.schema_version());
}

// HEAD comes in as plain ids, so both the context loader and the JSONL status path, which hold
// their heads differently, can call this. It does not test the declaration's own anchor; both
// callers run validate_record_change_anchor first.
Status check_record_changeset_base(const store::DatasetChangeset& changeset,
                                   const store::ChangeDeclaration& declaration, std::string_view dataset_id,
                                   std::string_view head_revision_id, std::string_view head_state_id) {
    // A validated JSONL changeset always names its base state.
    if (changeset.change_id != declaration.change_id || changeset.dataset_id != dataset_id ||
        changeset.adapter != kJsonlAdapter || changeset.base_revision_id != head_revision_id ||
        store::base_state_id(changeset) != head_state_id)
        return make_error("staged record changeset does not match its declaration or workspace base");
    return {};
}

namespace {

// The checks of a staged JSONL change over HEAD as resolved.
Result<RecordChangesetContext> record_changeset_context(const store::WorkspaceStore& store,
                                                        const WorkspaceConfig& config, RecordHead head,
                                                        store::ChangeDeclaration declaration,
                                                        store::DatasetChangeset changeset) {
    // The anchor goes first because the next check uses the declaration as its reference, which
    // must already be known to fit HEAD.
    TRY(validate_record_change_anchor(declaration, config, head.dataset_id, head.revision.revision_id, head.baseline));
    TRY(check_record_changeset_base(changeset, declaration, head.dataset_id, head.revision.revision_id,
                                    head.baseline.state().record_state_id));

    records::JsonlRecordStateBundle candidate =
        TRY(records::load_record_state(store, store::candidate_state_id(changeset)));
    store::RecordChangesetSummary summary = TRY(record_changeset_summary(head.baseline, candidate));
    // A changeset without a record summary is refused just like one whose summary differs. The
    // presence test must stay first, since the second operand dereferences the optional.
    if (!changeset.record_summary || *changeset.record_summary != summary)
        return make_error("staged record changeset summary does not match its state objects");
    // head was passed by value, so its parts can be moved out here, once the checks above have
    // finished reading them.
    return RecordChangesetContext{std::move(changeset), std::move(declaration), std::move(head.revision),
                                  std::move(head.baseline), std::move(candidate)};
}

}  // namespace

Result<RecordChangesetContext> load_record_changeset_context(Session& session, const std::string& change_id,
                                                             const std::string& changeset_id) {
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::off));
    const store::WorkspaceStore& store = *TRY(session.store());
    store::ChangeDeclaration declaration = TRY(store.load_change_declaration(change_id));
    store::DatasetChangeset changeset = TRY(store.load_changeset(changeset_id));
    RecordHead head = TRY(session.take_record_head());
    return record_changeset_context(store, loaded.config, std::move(head), std::move(declaration),
                                    std::move(changeset));
}

}  // namespace vostrel_core::workspace
