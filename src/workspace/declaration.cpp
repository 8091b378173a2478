/*
 * Records an intended edit against HEAD and later tells whether that record still fits the
 * workspace. Beginning a change loads the workspace, lets the adapter compare the live dataset
 * with HEAD, and publishes the declaration only if they are equal. The declaration carries HEAD's
 * revision id and the id of its content, and the anchor checks compare those two values with the
 * HEAD they are given. ImageFolder workspaces are compared by inventory, JSONL ones by record
 * state.
 */
#include "workspace/declaration.hpp"

#include "core/errors.hpp"
#include "snapshot/inventory_scan.hpp"
#include "store/workspace_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/identity.hpp"
#include "workspace/staging.hpp"
#include "workspace/status_index.hpp"

namespace vostrel_core::workspace {
namespace {

constexpr std::string_view kNotClean =
    "changeset begin requires a clean workspace; seal or restore current edits first";

// Both anchor checks end here when only the revision differs. It is raised as a concurrent
// modification, while the other mismatches are plain errors, so callers can tell a moved HEAD from
// a foreign declaration.
Error head_moved() {
    return core::raise(
        core::ConcurrentModificationError("workspace HEAD changed after the change declaration was created"));
}

}  // namespace

Result<store::ChangeDeclaration> ImageFolderAdapter::declare(Session& session, const LoadedWorkspace& loaded,
                                                             std::uint64_t threads, const std::string& intent,
                                                             const std::string& task, const std::string& actor) const {
    const ImageFolderHead& head = *TRY(session.image_folder_head());
    // The live scan uses the schema HEAD's baseline was built with, so that the two content ids
    // below are computed under the same rules and can be compared.
    const std::uint8_t schema = head.baseline.schema_version();
    snapshot::DatasetInventory live =
        TRY(snapshot::scan_inventory_for_schema(dataset_path(loaded.config), threads, schema));
    // Equality is judged on the content ids alone; any difference refuses the declaration before
    // one is built.
    if (TRY(live.content_id()) != TRY(head.baseline.content_id()))
        return core::raise(core::InvalidArgumentError(std::string(kNotClean)));
    return store::ChangeDeclaration::create(head.dataset_id, loaded.config.adapter, head.revision.revision_id,
                                            store::inventory_id(head.revision), intent, task, actor,
                                            std::string(kToolVersion));
}

// Tries the status index first and scans only when it gives no clean head; an error from the index
// is returned, not treated as a miss. Both paths anchor on the revision id and state id of HEAD,
// so the result does not depend on which one ran. The thread count is unused here.
Result<store::ChangeDeclaration> JsonlRecordAdapter::declare(Session& session, const LoadedWorkspace& loaded,
                                                             std::uint64_t, const std::string& intent,
                                                             const std::string& task, const std::string& actor) const {
    // HEAD, proven, and a live file the status index knows unchanged since
    // it was proven to hold HEAD's state: the file is not read again.
    if (std::optional<IndexedHead> indexed = TRY(indexed_clean_head(session)))
        return store::ChangeDeclaration::create_for_state(
            loaded.config.dataset_id, std::string(kJsonlAdapter), indexed->revision.revision_id,
            store::state_id(indexed->revision), intent, task, actor, std::string(kToolVersion));
    const RecordHead& head = *TRY(session.record_head());
    records::BuiltJsonlRecordState live = TRY(scan_live_record_state(loaded.config));
    // The live file is parsed into a record state of its own, and equal state ids mean it still
    // holds what HEAD holds.
    if (live.state().record_state_id != head.baseline.state().record_state_id)
        return core::raise(core::InvalidArgumentError(std::string(kNotClean)));
    return store::ChangeDeclaration::create_for_state(head.dataset_id, std::string(kJsonlAdapter),
                                                      head.revision.revision_id, store::state_id(head.revision), intent,
                                                      task, actor, std::string(kToolVersion));
}

Result<store::ChangeDeclaration> begin_changeset(Session& session, std::uint64_t threads, const std::string& intent,
                                                 const std::string& external_task_id, const std::string& actor_kind) {
    // Checked before the workspace is loaded, so a bad thread count fails without touching the
    // dataset.
    TRY(check_threads(threads));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    store::ChangeDeclaration declaration =
        TRY(adapter_for(loaded.config).declare(session, loaded, threads, intent, external_task_id, actor_kind));
    const store::WorkspaceStore& store = *TRY(session.store());
    // Publishing comes last: a dirty dataset leaves nothing in the store, and a caller gets a
    // declaration only once it has been published.
    TRY(store.publish_change_declaration(declaration));
    return declaration;
}

bool change_is_active(const store::ChangeDeclaration& declaration, const WorkspaceConfig& config,
                      std::string_view head_revision_id) {
    // All three must match. A declaration whose base revision is no longer HEAD is inactive, which
    // is an answer here and not an error.
    return declaration.dataset_id == config.dataset_id && declaration.adapter == config.adapter &&
           declaration.base_revision_id == head_revision_id;
}

// The order of the checks decides the error: the base inventory is compared before the revision,
// so a declaration that differs in both is reported as foreign. The moved-HEAD error therefore
// means the content still matches and only the revision id differs.
Status validate_change_anchor(const store::ChangeDeclaration& declaration, std::string_view adapter,
                              std::string_view dataset_id, std::string_view head_revision_id,
                              const snapshot::DatasetInventory& head_inventory) {
    constexpr std::string_view kForeign = "change declaration does not belong to this dataset workspace";
    // The test for a missing base inventory id must stay ahead of the comparison below, which
    // dereferences it.
    if (declaration.dataset_id != dataset_id || declaration.adapter != adapter || !declaration.base_inventory_id)
        return make_error(std::string(kForeign));
    if (TRY(head_inventory.content_id()) != *declaration.base_inventory_id) return make_error(std::string(kForeign));
    if (declaration.base_revision_id != head_revision_id) return head_moved();
    return {};
}

Status validate_record_change_anchor(const store::ChangeDeclaration& declaration, const WorkspaceConfig& config,
                                     std::string_view dataset_id, std::string_view head_revision_id,
                                     const records::JsonlRecordStateBundle& head_state) {
    constexpr std::string_view kForeign = "change declaration does not belong to this JSONL workspace";
    if (declaration.dataset_id != dataset_id || declaration.adapter != kJsonlAdapter)
        return make_error(std::string(kForeign));
    // A validated JSONL declaration always names its base state.
    if (store::base_state_id(declaration) != head_state.state().record_state_id)
        return make_error(std::string(kForeign));
    if (declaration.base_revision_id != head_revision_id) return head_moved();
    // Record states depend on the field that keys them, so a descriptor naming another id field is
    // refused even when dataset, state and revision all match.
    if (config.id_field() != head_state.state().id_field)
        return make_error("workspace id_field does not match its baseline record state");
    return {};
}

}  // namespace vostrel_core::workspace
