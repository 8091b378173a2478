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
#include "run_dsl/errors.hpp"
#include "run_dsl/phrase.hpp"

namespace vostrel_core::main::arms {

namespace {

constexpr std::string_view kResumeOnlyMessage =
    "--resume accepts only --accept-plan and optional --yes; all execution inputs come from the immutable plan";
constexpr std::string_view kProviderUnavailableMessage =
    "the run provider identity is not bound; install with pip install 'vostrel[duckdb]' and invoke the vostrel "
    "Python entrypoint";

RunError argument_error(std::string_view message) { return RunError{"INVALID_ARGUMENT", 2, Error::msg(std::string(message))}; }

// A failure of the task compiler, the run control services or the resume checks.
RunError classify_run_failure(Error error) {
    if (auto* direct = error.find<run::RunCommandError>())
        return RunError{direct->code == "SOURCE_CHANGED"       ? "SOURCE_CHANGED"
                        : direct->code == "RUN_ENGINE_DRIFT"   ? "RUN_ENGINE_DRIFT"
                                                               : "RUN_AUTHORIZATION_REJECTED",
                        2, Error::msg(direct->message)};
    if (auto* task = error.find<run_dsl::RunDslError>()) return classify_run_task(*task);
    if (auto* control = error.find<run::RunControlError>()) return classify_run_control(*control);
    return run_error("INTERNAL_ERROR", std::move(error));
}

json::Value run_envelope(const run::RunEnvelopeDecision& d, json::Value artifact) {
    std::vector<NextAction> next;
    if (d.next_args) next.push_back(NextAction{"run", *d.next_args, {}, {}});
    return envelope(d.kind, d.decision, std::move(artifact), next);
}

bool is_default_output(const std::filesystem::path& output) {
    std::filesystem::path bundle("bundle");
    auto a = output.begin(), b = bundle.begin();
    for (; a != output.end() && b != bundle.end(); ++a, ++b)
        if (*a != *b) return false;
    // A trailing separator shows up as one empty last component.
    for (; a != output.end(); ++a)
        if (!a->empty()) return false;
    return b == bundle.end();
}

ArmResult plan_new_run(const Run& c, const fs::Path& root) {
    auto compiled = run_dsl::compile_task(c.task.value_or(""));
    if (!compiled.ok()) return classify_run_failure(std::move(compiled).error());
    auto task = run::resolve_run_source_format(root, std::move(*compiled));
    if (!task.ok()) return classify_run_failure(std::move(task).error());
    const fs::Path source(task->task_ast.source.path);
    if (auto s = run::validate_run_source_output_separation(source, c.output); !s.ok())
        return classify_run_failure(std::move(s).error());
    if (auto s = run::validate_run_output_target(root, c.output); !s.ok())
        return classify_run_failure(std::move(s).error());
    auto source_id = run::fingerprint_run_source(root, source);
    if (!source_id.ok()) return classify_run_failure(std::move(source_id).error());
    if (!utf8::is_valid(c.output.native()))
        return RunError{"RUN_PATH_INVALID", 2, Error::msg("--output must be valid UTF-8")};
    auto output_class = run::classify_run_output(root, c.output, task->intent_id);
    if (!output_class.ok()) return classify_run_failure(std::move(output_class).error());
    auto consumption = run::run_consumption_binding(c.consume, c.consumer, c.run_id, c.run_dir);
    if (!consumption.ok()) return RunError{"INVALID_ARGUMENT", 2, std::move(consumption).error()};
    if (*consumption)
        if (auto s = run::validate_run_source_consumption_separation(source, **consumption); !s.ok())
            return classify_run_failure(std::move(s).error());
    if (auto s = run::validate_run_consumption_target(root, *consumption); !s.ok())
        return classify_run_failure(std::move(s).error());
    if (!c.provider_identity) return RunError{"PROVIDER_UNAVAILABLE", 2, Error::msg(std::string(kProviderUnavailableMessage))};
    auto provider = store::TransformProviderIdentity::from_json(*c.provider_identity);
    if (!provider.ok()) return classify_provider_identity(provider.error());

    run::RunPlanBinding binding{*source_id, run::run_engine_version(), std::move(*provider), c.output.native(),
                                std::move(*consumption)};
    auto plan = run::create_run_plan(*task, binding, run::run_attempt_nonce(), output_class->level, c.yes);
    if (!plan.ok()) return classify_run_failure(std::move(plan).error());
    auto persisted = run::persist_run_plan(root, *plan);
    if (!persisted.ok()) return classify_run_failure(std::move(persisted).error());
    const bool strict = c.strict || run::strict_value_truthy(std::getenv("VOSTREL_STRICT"));
    return run_envelope(run::new_plan_decision(*plan, strict), run::run_response_artifact(*plan, persisted->plan_path));
}

ArmResult resume_run(const Run& c, const fs::Path& root) {
    auto plan = run::load_run_plan_for_resume(root, *c.resume, c.accept_plan.value_or(""));
    if (!plan.ok()) return classify_run_failure(std::move(plan).error());
    auto now = run::reverify_resumed_run(root, *plan);
    if (!now.ok()) return classify_run_failure(std::move(now).error());
    return run_envelope(run::resumed_plan_decision(*plan, c.yes, *now), run::run_response_artifact(*plan, std::nullopt));
}

}  // namespace

std::optional<RunError> precheck_run(const Run& c) {
    if (c.resume) {
        if (c.strict || c.consume || c.consumer || c.run_id || c.run_dir || c.provider_identity ||
            !is_default_output(c.output))
            return argument_error(kResumeOnlyMessage);
        return std::nullopt;
    }
    // Consumption values without the flag are refused as well as an incomplete set.
    const bool any = c.consumer || c.run_id || c.run_dir;
    const bool all = c.consumer && c.run_id && c.run_dir;
    if (c.consume ? !all : any) return argument_error(run::kConsumeOptionsMessage);
    return std::nullopt;
}

ArmResult run_run(const Run& c) {
    std::error_code ec;
    fs::Path root = std::filesystem::current_path(ec);
    if (ec) return RunError{"RUN_PATH_INVALID", 2, Error::msg(ec.message())};
    return c.resume ? resume_run(c, root) : plan_new_run(c, root);
}

}  // namespace vostrel_core::main::arms
