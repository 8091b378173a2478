// Arms of the preparation commands.
#include "main/arms/arms.hpp"
#include "platform/json/record.hpp"
#include "prepare/commands.hpp"

namespace vostrel_core::main::arms {

ArmResult run_prepare_plan(const PreparePlan& c) {
    // On failure TRY returns the error to the command table, whose family classifies it.
    prepare::PreparePlanArtifact artifact = TRY(prepare::plan_prepare(c.source, c.recipe, c.output, c.plan));
    // The plan's path and id are both needed by the apply arm.
    NextAction apply{"prepare-apply", {artifact.plan, "--accept-plan", artifact.plan_id}};
    return envelope("prepare_planned", "apply", json::to_value(artifact), {apply});
}

ArmResult run_prepare_apply(const PrepareApply& c) {
    prepare::PrepareApplyArtifact artifact = TRY(prepare::apply_prepare(c.plan, c.accept_plan));
    // The prepared output is the dataset to initialise, with the id field the artifact reports.
    NextAction init{"init", {artifact.output, "--id-field", artifact.id_field}};
    return envelope("prepare_applied", "ready", json::to_value(artifact), {init});
}

}  // namespace vostrel_core::main::arms
