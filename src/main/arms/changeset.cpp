// Arms of the change declaration and staging commands.
#include "main/arms/arms.hpp"
#include "main/envelope.hpp"
#include "workspace/declaration.hpp"
#include "workspace/selector.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::main::arms {

ArmResult run_changeset_begin(const ChangesetBegin& c, workspace::Session& session) {
    // TRY leaves the arm on failure, so a next step is suggested only for a declaration that was
    // made.
    store::ChangeDeclaration declaration =
        TRY(workspace::begin_changeset(session, c.threads, c.intent, c.task_id, c.actor_kind));
    // The suggestion carries the new change_id, which the caller could not have known before this
    // command.
    std::vector<NextAction> next = {
        {"changeset-stage", {"--state", c.state.native(), "--change", declaration.change_id}, {}, {}}};
    return envelope("change_declared", "edit", declaration.to_value(), next);
}

ArmResult run_changeset_stage(const ChangesetStage& c, workspace::Session& session) {
    // The selector as typed has to be resolved to a change id first, since staging is given the
    // id.
    std::string change_id = TRY(workspace::resolve_change_selector(session, c.change));
    store::DatasetChangeset changeset = TRY(workspace::stage_changeset(session, c.threads, change_id));
    // Both ids come from the staged changeset and not from the typed selector, so the check names
    // exactly what was staged.
    std::vector<NextAction> next = {
        {"check",
         {"--state", c.state.native(), "--change", changeset.change_id, "--changeset", changeset.changeset_id},
         {},
         {}}};
    return envelope("changeset_staged", "review", changeset.to_value(), next);
}

}  // namespace vostrel_core::main::arms
