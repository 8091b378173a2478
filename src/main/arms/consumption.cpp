// Arms of the consumption planning and inspection commands.
#include "main/arms/arms.hpp"
#include "main/envelope.hpp"
#include "training/consumption.hpp"

namespace vostrel_core::main::arms {

ArmResult run_consume_plan(const ConsumePlan& c) {
    training::ConsumptionRequest request{c.manifest, c.split, c.consumer, c.run_id, c.output, c.plan};
    // Both calls must give the same result type for the conditional to compile, which is why TRY
    // is applied afterwards to whichever ran. published_run_dir is read only when
    // published_manifest is set; given alone it has no effect here.
    auto planned = c.published_manifest ? training::plan_training_consumption_for_publication(
                                              request, {c.published_manifest, c.published_run_dir})
                                        : training::plan_training_consumption(request);
    training::TrainingConsumptionPlanArtifact artifact = TRY(std::move(planned));
    // Passing the plan id to --accept-plan ties the follow-up to this very plan.
    std::vector<NextAction> next = {
        {"consume-info", {artifact.plan, "--verify", "--accept-plan", artifact.consumption_plan_id}, {}, {}}};
    return envelope("training_consumption_planned", "consume", json::to_value(artifact), next);
}

ArmResult run_consume_info(const ConsumeInfo& c) {
    // No next action follows, so the list is empty.
    training::TrainingConsumptionRuntime runtime = TRY(training::inspect_training_consumption(c.plan, c.accept_plan));
    return envelope("training_consumption_info", "consume", json::to_value(runtime), {});
}

}  // namespace vostrel_core::main::arms
