// Arm of the run command: plans a new attempt of a run task or re-admits a
// persisted one, and reports whether it may proceed.
#include <cstdlib>
#include <system_error>

#include "main/arms/arms.hpp"
#include "platform/utf8.hpp"
#include "run/consumption.hpp"
#include "run/errors.hpp"
#include "run/orchestration.hpp"
#include "run/output.hpp"
#include "run/paths.hpp"
#include "run/source.hpp"
#include "run/state.hpp"
#include "run_dsl/phrase.hpp"

namespace vostrel_core::main::arms {

namespace {

// Serves the run command in two modes, chosen by whether resume is set. precheck_run refuses bad
// option mixes, then run_run takes the current directory as root and hands it to plan_new_run or
// resume_run. A new run is compiled, validated, bound into a plan and persisted before its
// decision is reported, while a resumed one is loaded from its stored plan and verified again.
// Both end in run_envelope, which offers a further run command only when the decision carries
// arguments for it.
constexpr std::string_view kResumeOnlyMessage =
    "--resume accepts only --accept-plan and optional --yes; all execution inputs come from the immutable plan";

using run::RunCommandCode;

// The pre-checks run before the arm, so they are classified here.
RunError argument_error(std::string message) {
    return classify(Family::Run, run::command_error(RunCommandCode::InvalidArgument, std::move(message)));
}

json::Value run_envelope(const run::RunEnvelopeDecision& d, json::Value artifact) {
    std::vector<NextAction> next;
    if (d.next_args) next.push_back(NextAction{"run", *d.next_args, {}, {}});
    return envelope(d.kind, d.decision, std::move(artifact), next);
}

// Compares component by component with the relative path bundle, so bundle and bundle/ match,
// while ./bundle and bundle/x do not. A user who types the default value explicitly cannot be told
// from one who left it out.
bool is_default_output(const std::filesystem::path& output) {
    std::filesystem::path bundle("bundle");
    auto a = output.begin(), b = bundle.begin();
    for (; a != output.end() && b != bundle.end(); ++a, ++b)
        if (*a != *b) return false;
    // A trailing separator shows up as one empty last component.
    for (; a != output.end(); ++a)
        if (!a->empty()) return false;
    // An empty output skips both loops with b still at its start, so it does not count as the
    // default.
    return b == bundle.end();
}

// The checks all come before persist_run_plan, so a refused run returns before its plan is stored.
ArmResult plan_new_run(const Run& c, const fs::Path& root) {
    run_dsl::CompiledRunTask compiled = TRY(run_dsl::compile_task(c.task.value_or("")));
    run_dsl::CompiledRunTask task = TRY(run::resolve_run_source_format(root, std::move(compiled)));
    const fs::Path source(task.task_ast.source.path);
    TRY(run::validate_run_source_output_separation(source, c.output));
    TRY(run::validate_run_output_target(root, c.output));
    std::string source_id = TRY(run::fingerprint_run_source(root, source));
    // The output path goes into the plan binding as its native bytes, so the encoding is settled
    // before the binding is built.
    if (!utf8::is_valid(c.output.native()))
        return run::command_error(RunCommandCode::RunPathInvalid, "--output must be valid UTF-8");
    run::RunAuthorizationDecision output_class = TRY(run::classify_run_output(root, c.output, task.intent_id));
    std::optional<run::RunConsumptionBinding> consumption =
        TRY(run::run_consumption_binding(c.consume, c.consumer, c.run_id, c.run_dir));
    // Separation from the source is tested only when there is a binding, whereas the target check
    // below takes the optional itself.
    if (consumption) TRY(run::validate_run_source_consumption_separation(source, *consumption));
    TRY(run::validate_run_consumption_target(root, consumption));
    store::TransformProviderIdentity provider = TRY(run::read_run_provider_identity(c.provider_identity));

    // source_id, provider and consumption are moved from here, so a check that needs them has to
    // come before this line.
    run::RunPlanBinding binding{std::move(source_id), run::run_engine_version(), std::move(provider), c.output.native(),
                                std::move(consumption)};
    run::RunPlanArtifact plan =
        TRY(run::create_run_plan(task, binding, run::run_attempt_nonce(), output_class.level, c.yes));
    run::PersistedRunPlan persisted = TRY(run::persist_run_plan(root, plan));
    // The environment variable can switch strict mode on but cannot undo --strict. Strictness
    // affects only the decision reported below, since the plan has already been created and
    // persisted without it.
    const bool strict = c.strict || run::strict_value_truthy(std::getenv("VOSTREL_STRICT"));
    return run_envelope(run::new_plan_decision(plan, strict), run::run_response_artifact(plan, persisted.plan_path));
}

// The authorization level is worked out afresh by reverify_resumed_run and weighed together with
// the stored plan and --yes. This path persists no plan, hence nullopt in place of a plan path.
ArmResult resume_run(const Run& c, const fs::Path& root) {
    run::RunPlanArtifact plan = TRY(run::load_run_plan_for_resume(root, *c.resume, c.accept_plan.value_or("")));
    run::AuthorizationLevel now = TRY(run::reverify_resumed_run(root, plan));
    return run_envelope(run::resumed_plan_decision(plan, c.yes, now), run::run_response_artifact(plan, std::nullopt));
}

}  // namespace

std::optional<RunError> precheck_run(const Run& c) {
    if (c.resume) {
        // The output option has a default value, so its mere presence says nothing; it counts as
        // given only when it differs from that default.
        if (c.strict || c.consume || c.consumer || c.run_id || c.run_dir || c.provider_identity ||
            !is_default_output(c.output))
            return argument_error(std::string(kResumeOnlyMessage));
        return std::nullopt;
    }
    // Consumption values without the flag are refused as well as an incomplete set.
    const bool any = c.consumer || c.run_id || c.run_dir;
    const bool all = c.consumer && c.run_id && c.run_dir;
    // With --consume all three values are needed, and without it none may appear. A lone run_id is
    // refused either way: with the flag all is false, and without it any is true.
    if (c.consume ? !all : any) return argument_error(std::string(run::kConsumeOptionsMessage));
    return std::nullopt;
}

ArmResult run_run(const Run& c) {
    std::error_code ec;
    // The error_code overload returns a failure, such as a working directory that was deleted, as
    // a value instead of throwing.
    fs::Path root = std::filesystem::current_path(ec);
    if (ec) return run::command_error(RunCommandCode::RunPathInvalid, ec.message());
    return c.resume ? resume_run(c, root) : plan_new_run(c, root);
}

}  // namespace vostrel_core::main::arms
