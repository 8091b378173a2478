/*
 * Supplies the steps around planning and resuming a run. A new plan is answered either as ready or
 * with the arguments that would resume it. On resume, the stored plan is first re-verified against
 * the current engine, source and output, and the output level found then feeds the resume decision
 * together with the level recorded at planning. The answer is only a description: nothing here
 * starts the run.
 */
#include "run/orchestration.hpp"

#include <unistd.h>

#include <chrono>

#include "platform/json/int128.hpp"
#include "platform/utf8.hpp"
#include "run/errors.hpp"
#include "run/output.hpp"
#include "run/paths.hpp"
#include "run/source.hpp"
#include "run_dsl/ast.hpp"

namespace vostrel_core::run {

namespace {

constexpr std::string_view kProviderUnavailableMessage =
    "the run provider identity is not bound; install with pip install 'vostrel[duckdb]' and invoke the vostrel "
    "Python entrypoint";

// The arguments name both the attempt and the plan, so accepting ties the caller to this plan ID.
// --yes is included only where an explicit confirmation is needed.
std::vector<std::string> resume_args(const RunPlanArtifact& plan, bool with_yes) {
    std::vector<std::string> args{"--resume", plan.attempt_id, "--accept-plan", plan.plan_id};
    if (with_yes) args.emplace_back("--yes");
    return args;
}

}  // namespace

std::string run_engine_version() { return std::string(kRunEngineVersion); }

std::string run_attempt_nonce() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    unsigned __int128 nanos = 0;
    if (since.count() > 0) {
        const auto secs = duration_cast<seconds>(since);
        const auto sub = duration_cast<nanoseconds>(since - secs);
        // Seconds and remainder are joined in 128 bits so the multiplication cannot overflow. A
        // clock at 1.5 s gives 1 * 1000000000 + 500000000 = 1500000000.
        nanos =
            static_cast<unsigned __int128>(secs.count()) * 1000000000u + static_cast<unsigned __int128>(sub.count());
    }
    return std::to_string(static_cast<long long>(::getpid())) + "-" + json::u128_text(nanos);
}

bool strict_value_truthy(const char* value) {
    if (value == nullptr) return false;
    std::string_view v(value);
    if (v == "1") return true;
    // Only a four-byte text can still match, which also keeps the index below in range. "TrUe" is
    // accepted; "yes", "01" and " true" are not.
    if (v.size() != 4) return false;
    constexpr std::string_view kTrue = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
    }
    return true;
}

// Both failures are turned into command errors, so the caller gets a final code whether the text
// is absent or unreadable.
Result<store::TransformProviderIdentity> read_run_provider_identity(const std::optional<std::string>& text) {
    if (!text) return command_error(RunCommandCode::ProviderUnavailable, std::string(kProviderUnavailableMessage));
    auto provider = store::TransformProviderIdentity::from_json(*text);
    if (!provider.ok())
        return command_error(RunCommandCode::ProviderIncompatible,
                             "invalid run provider identity: " + provider.error().render());
    return provider;
}

// Stops at the first mismatch. The order runs from comparing stored text, through path checks, to
// reading the source and classifying the output.
Result<AuthorizationLevel> reverify_resumed_run(const fs::Path& root, const RunPlanArtifact& plan) {
    const std::string engine = run_engine_version();
    // Comes first so that a task planned by another engine version is not interpreted by this one.
    if (plan.binding.engine_version != engine)
        return command_error(RunCommandCode::RunEngineDrift, "run engine changed after planning: expected " +
                                                                 plan.binding.engine_version + ", observed " + engine +
                                                                 "; create and accept a new run plan");
    run_dsl::CompiledRunTask task = TRY(run_dsl::canonicalize_run_task(plan.canonical_ast));
    // Copied out now because task is moved away on the next line.
    const fs::Path source(task.task_ast.source.path);
    // Only success matters here; the resolved format is discarded.
    TRY(resolve_run_source_format(root, std::move(task)));
    const fs::Path output(plan.binding.output);
    TRY(validate_run_source_output_separation(source, output));
    TRY(validate_run_output_target(root, output));
    if (plan.binding.consumption) TRY(validate_run_source_consumption_separation(source, *plan.binding.consumption));
    TRY(validate_run_consumption_target(root, plan.binding.consumption));
    // The content is fingerprinted again because an edit that leaves the path and format alone
    // would pass the checks above.
    std::string observed = TRY(fingerprint_run_source(root, source));
    if (observed != plan.binding.source_content_id)
        return command_error(RunCommandCode::SourceChanged, "run source changed after planning: expected " +
                                                                plan.binding.source_content_id + ", observed " +
                                                                observed + "; create a new run plan");
    // The intent ID lets a delivery this same intent committed earlier count as dangerous, which
    // can be confirmed; other existing content is fatal.
    RunAuthorizationDecision now = TRY(classify_run_output(root, output, plan.intent_id));
    if (now.level == AuthorizationLevel::fatal)
        return command_error(RunCommandCode::RunAuthorizationRejected,
                             "run output eligibility changed after planning; the target is no longer safe");
    return now.level;
}

json::Value run_response_artifact(const RunPlanArtifact& plan, const std::optional<fs::Path>& plan_path) {
    json::Value artifact = plan.to_value();
    artifact.as_object().set("execution_status", json::Value(std::string("planned")));
    if (plan_path) artifact.as_object().set("plan_path", json::Value(utf8::lossy(plan_path->native())));
    return artifact;
}

// Strict mode makes even an authorised plan wait for acceptance, but then the suggested arguments
// leave out --yes, as there is no danger to confirm.
RunEnvelopeDecision new_plan_decision(const RunPlanArtifact& plan, bool strict) {
    const bool confirm = plan.authorization.status == AuthorizationStatus::confirmation_required;
    if (confirm || strict) return {"run_plan_ready", "confirmation_required", resume_args(plan, confirm)};
    return {"run_plan_accepted", "ready", std::nullopt};
}

// Either level being dangerous calls for --yes: a target that was free at planning but now holds a
// delivery must be confirmed, and so must one that was dangerous then and is free now.
RunEnvelopeDecision resumed_plan_decision(const RunPlanArtifact& plan, bool yes, AuthorizationLevel now) {
    const bool ready =
        yes || (plan.authorization.level != AuthorizationLevel::dangerous && now != AuthorizationLevel::dangerous);
    if (ready) return {"run_plan_accepted", "ready", std::nullopt};
    return {"run_plan_ready", "confirmation_required", resume_args(plan, true)};
}

}  // namespace vostrel_core::run
