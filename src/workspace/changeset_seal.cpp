// Sealing a staged change.
#include "core/errors.hpp"
#include "workspace/changeset_context.hpp"
#include "workspace/staged_change.hpp"

namespace vostrel_core::workspace {

Result<WorkspaceSealArtifact> seal_changeset(const Path& state, std::uint64_t threads, const std::string& message,
                                             const std::optional<std::string>& accept_report,
                                             const std::string& change_id, const std::string& changeset_id) {
    TRY(check_threads(threads));
    LoadedWorkspace loaded = TRY(load_workspace(state, DatasetCheck::on));
    TRY(check_seal_message(message));
    if (loaded.config.is_jsonl()) return make_error("keyed JSONL changesets are not supported yet");

    ChangesetContext context = TRY(load_changeset_context(state, change_id, changeset_id));
    snapshot::DatasetInventory live = TRY(scan_for_candidate(context, threads));
    if (TRY(live.content_id()) != store::candidate_inventory_id(context.changeset))
        return core::raise(
            core::UnstagedChangesError("live dataset differs from the staged changeset; stage and check it again"));

    SealBinding binding{context.declaration.change_id, context.changeset.changeset_id};
    WorkspaceSealArtifact artifact = TRY(seal_workspace_internal(state, threads, message, accept_report,
                                                                 context.changeset.changeset_id, binding));
    artifact.change_id = std::move(binding.change_id);
    artifact.changeset_id = std::move(binding.changeset_id);
    return artifact;
}

Result<WorkspaceSealArtifact> seal_changeset_detached(const Path& state, const std::string& message,
                                                      const std::optional<std::string>& accept_report,
                                                      const std::string& change_id, const std::string& changeset_id,
                                                      const std::optional<Path>& source_receipt) {
    (void)accept_report, (void)change_id, (void)changeset_id, (void)source_receipt;
    LoadedWorkspace loaded = TRY(load_workspace(state, DatasetCheck::on));
    if (!loaded.config.is_jsonl())
        return core::raise(core::InvalidArgumentError("detached sealing requires a keyed JSONL workspace"));
    TRY(check_seal_message(message));
    return make_error("keyed JSONL changesets are not supported yet");
}

}  // namespace vostrel_core::workspace
