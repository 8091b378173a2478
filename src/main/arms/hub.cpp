// Arms of the Hub import commands.
#include "hub/apply.hpp"
#include "hub/plan.hpp"
#include "main/arms/arms.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::main::arms {

ArmResult run_hf_import_plan(const HfImportPlan& c) {
    // The request is filled by position, so its values must stay in the order of the struct's
    // fields.
    hub::HfImportPlanArtifact artifact = TRY(hub::plan_hf_import(
        hub::HfImportPlanRequest{c.repository, c.revision, c.includes, c.ignores, c.output, c.plan}));
    // The id goes along with the plan path, because the apply arm hands both to apply_hf_import.
    NextAction apply{"hf-import-apply", {artifact.plan, "--accept-plan", artifact.plan_id}};
    return envelope("hugging_face_import_planned", "apply", json::to_value(artifact), {apply});
}

ArmResult run_hf_import_apply(const HfImportApply& c) {
    hub::HfImportApplyArtifact artifact = TRY(hub::apply_hf_import(c.plan, c.accept_plan));
    // Points to the schema for writing a recipe, the input that preparation needs next.
    NextAction schema{"artifact-schema", {"prepare-recipe"}};
    return envelope("hugging_face_import_applied", "ready", json::to_value(artifact), {schema});
}

}  // namespace vostrel_core::main::arms
