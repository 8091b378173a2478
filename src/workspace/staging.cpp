#include "workspace/staging.hpp"

#include "core/errors.hpp"
#include "snapshot/inventory_scan.hpp"
#include "snapshot/inventory_store.hpp"
#include "store/changeset_summary.hpp"
#include "store/workspace_store.hpp"
#include "workspace/declaration.hpp"
#include "workspace/identity.hpp"

namespace vostrel_core::workspace {
namespace {

Result<store::DatasetChangeset> stage_image_folder(const LoadedWorkspace& loaded, std::uint64_t threads,
                                                   const std::string& change_id) {
    store::WorkspaceStore store = TRY(store::WorkspaceStore::open(loaded.state_dir));
    store::ChangeDeclaration declaration = TRY(store.load_change_declaration(change_id));
    ImageFolderHead head = TRY(resolve_head(loaded.state_dir, loaded.config));
    TRY(validate_change_anchor(declaration, loaded.config.adapter, head.dataset_id, head.revision.revision_id,
                               head.inventory));

    snapshot::DatasetInventory live = TRY(snapshot::scan_inventory_for_schema(
        dataset_path(loaded.config), threads, head.inventory.schema_version()));
    std::string live_id = TRY(live.content_id());
    store::ChangesetSummary summary = store::ChangesetSummary::derive(head.inventory, live);
    const bool empty = (summary.added == 0 && summary.removed == 0 && summary.replaced == 0 && summary.moved == 0) ||
                       live_id == store::base_inventory_id(declaration);
    if (empty) return core::raise(core::InvalidArgumentError("cannot stage an empty dataset changeset"));

    TRY(snapshot::publish_inventory(store, live));
    store::DatasetChangeset changeset = TRY(store::DatasetChangeset::create(
        declaration.change_id, head.dataset_id, loaded.config.adapter, head.revision.revision_id,
        store::inventory_id(head.revision), std::move(live_id), summary, head.inventory.coverage()));
    TRY(store.publish_changeset(changeset));
    return changeset;
}

}  // namespace

Result<store::DatasetChangeset> stage_changeset(const Path& state, std::uint64_t threads,
                                                const std::string& change_id) {
    TRY(check_threads(threads));
    LoadedWorkspace loaded = TRY(load_workspace(state, DatasetCheck::on));
    if (loaded.config.is_jsonl()) return make_error("keyed JSONL changesets are not supported yet");
    return stage_image_folder(loaded, threads, change_id);
}

}  // namespace vostrel_core::workspace
