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

Result<ChangesetContext> load_changeset_context(const Path& state, const std::string& change_id,
                                                const std::string& changeset_id) {
    LoadedWorkspace loaded = TRY(load_workspace(state, DatasetCheck::on));
    store::WorkspaceStore store = TRY(store::WorkspaceStore::open(loaded.state_dir));
    store::ChangeDeclaration declaration = TRY(store.load_change_declaration(change_id));
    store::DatasetChangeset changeset = TRY(store.load_changeset(changeset_id));
    ImageFolderHead head = TRY(resolve_head(loaded.state_dir, loaded.config));
    TRY(validate_change_anchor(declaration, loaded.config.adapter, head.dataset_id, head.revision.revision_id,
                               head.inventory));

    if (changeset.change_id != declaration.change_id || changeset.dataset_id != head.dataset_id ||
        changeset.adapter != loaded.config.adapter || changeset.base_revision_id != head.revision.revision_id ||
        !changeset.base_inventory_id || !changeset.candidate_inventory_id || !changeset.summary ||
        *changeset.base_inventory_id != store::inventory_id(head.revision))
        return make_error("staged changeset does not match its declaration or workspace base");

    snapshot::DatasetInventory candidate =
        TRY(snapshot::load_stored_inventory(store, *changeset.candidate_inventory_id));
    if (head.inventory.coverage() != candidate.coverage() || candidate.coverage() != changeset.coverage)
        return make_error("staged changeset coverage does not match its inventory objects");
    if (store::ChangesetSummary::derive(head.inventory, candidate) != *changeset.summary)
        return make_error("staged changeset summary does not match its inventory objects");

    return ChangesetContext{std::move(changeset), std::move(loaded.state_dir), std::move(loaded.config),
                            std::move(declaration), std::move(head.inventory), std::move(candidate)};
}

Result<snapshot::DatasetInventory> scan_for_candidate(const ChangesetContext& context, std::uint64_t threads) {
    return snapshot::scan_inventory_for_schema(dataset_path(context.config), threads,
                                               context.candidate_inventory.schema_version());
}

Status check_record_changeset_base(const store::DatasetChangeset& changeset,
                                   const store::ChangeDeclaration& declaration, std::string_view dataset_id,
                                   std::string_view head_revision_id, std::string_view head_state_id) {
    const std::optional<std::string>& base =
        changeset.base_state_id ? changeset.base_state_id : changeset.base_inventory_id;
    if (changeset.change_id != declaration.change_id || changeset.dataset_id != dataset_id ||
        changeset.adapter != kJsonlAdapter || changeset.base_revision_id != head_revision_id || !base ||
        *base != head_state_id)
        return make_error("staged record changeset does not match its declaration or workspace base");
    return {};
}

Result<RecordChangesetContext> load_record_changeset_context(const Path& state_dir, const WorkspaceConfig& config,
                                                             const std::string& change_id,
                                                             const std::string& changeset_id) {
    store::WorkspaceStore store = TRY(store::WorkspaceStore::open(state_dir));
    store::ChangeDeclaration declaration = TRY(store.load_change_declaration(change_id));
    store::DatasetChangeset changeset = TRY(store.load_changeset(changeset_id));
    RecordHead head = TRY(resolve_record_head(state_dir, config));
    TRY(validate_record_change_anchor(declaration, config, head.dataset_id, head.revision.revision_id, head.state));
    TRY(check_record_changeset_base(changeset, declaration, head.dataset_id, head.revision.revision_id,
                                    head.state.state().record_state_id));

    const std::optional<std::string>& candidate_id =
        changeset.candidate_state_id ? changeset.candidate_state_id : changeset.candidate_inventory_id;
    if (!candidate_id) return make_error("staged record changeset does not match its declaration or workspace base");
    records::JsonlRecordStateBundle candidate = TRY(records::load_record_state(store, *candidate_id));
    store::RecordChangesetSummary summary = TRY(record_changeset_summary(head.state, candidate));
    if (!changeset.record_summary || *changeset.record_summary != summary)
        return make_error("staged record changeset summary does not match its state objects");
    return RecordChangesetContext{std::move(changeset), std::move(declaration), std::move(head.revision),
                                  std::move(head.state), std::move(candidate)};
}

}  // namespace vostrel_core::workspace
