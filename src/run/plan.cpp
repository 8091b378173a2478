/*
 * Derives the identities of a run plan, builds the plan record and checks a stored one. The
 * identities form a chain: the task's intent id and the binding are hashed into the plan id, and
 * the plan id with a nonce into the attempt id. create_run_plan and RunPlanArtifact::verify both
 * go through derive_run_identities, so a plan is checked by the same rules that made it. The
 * authorization decision stands outside the hashes and is checked separately, as a permitted pair
 * of level and status.
 */
#include "run/plan.hpp"

#include "core/identity.hpp"
#include "run/errors.hpp"
#include "run/paths.hpp"
#include "run/payload.hpp"

namespace vostrel_core::run {

namespace {

// The hashed form of a plan. Names, order and values of these fields all enter the identity, so
// changing one of them changes every plan id, and stored plans then fail verify. The consumption
// is represented by its id and not by its full binding.
struct PlanPayload {
    std::uint8_t schema_version;
    std::string intent_id;
    std::string source_content_id;
    std::string engine_version;
    store::TransformProviderIdentity provider_identity;
    std::string output;
    std::optional<std::string> consumption_id;
    static constexpr std::string_view kJsonName = "PlanPayload";
    static constexpr auto json_fields() {
        using T = PlanPayload;
        return json::fields(json::field<&T::schema_version>("schema_version"), json::field<&T::intent_id>("intent_id"),
                            json::field<&T::source_content_id>("source_content_id"),
                            json::field<&T::engine_version>("engine_version"),
                            json::field<&T::provider_identity>("provider_identity"), json::field<&T::output>("output"),
                            json::field<&T::consumption_id>("consumption_id", json::Absent::null));
    }
};

// The nonce enters here and not in PlanPayload, so two attempts at the same plan share a plan_id
// and differ in attempt_id.
struct AttemptPayload {
    std::uint8_t schema_version;
    std::string plan_id;
    std::string nonce;
    static constexpr std::string_view kJsonName = "AttemptPayload";
    static constexpr auto json_fields() {
        using T = AttemptPayload;
        return json::fields(json::field<&T::schema_version>("schema_version"), json::field<&T::plan_id>("plan_id"),
                            json::field<&T::nonce>("nonce"));
    }
};

// Accepts four of the nine combinations. A dangerous level has two valid statuses because consent
// itself is not recorded, only its outcome.
bool valid_pair(const RunAuthorizationDecision& d) {
    using L = AuthorizationLevel;
    using S = AuthorizationStatus;
    return (d.level == L::safe && d.status == S::authorized) ||
           (d.level == L::dangerous && d.status == S::authorized) ||
           (d.level == L::dangerous && d.status == S::confirmation_required) ||
           (d.level == L::fatal && d.status == S::rejected);
}

}  // namespace

RunAuthorizationDecision authorization_for(AuthorizationLevel level, bool yes) {
    switch (level) {
        case AuthorizationLevel::safe:
            return {level, AuthorizationStatus::authorized};
        case AuthorizationLevel::dangerous:
            // Consent matters at this level alone: it neither withholds a safe run nor rescues a
            // fatal one.
            return {level, yes ? AuthorizationStatus::authorized : AuthorizationStatus::confirmation_required};
        case AuthorizationLevel::fatal:
            break;
    }
    // Reached by the fatal level, and also by a value outside the enumeration, which is thus
    // rejected.
    return {AuthorizationLevel::fatal, AuthorizationStatus::rejected};
}

// Validates every input before hashing, so no identity is returned for a binding that breaks the
// rules. The path checks look at the text and not at the disk, which lets verify repeat them
// wherever the plan is read.
Result<RunIdentities> derive_run_identities(const run_dsl::CompiledRunTask& task, const RunPlanBinding& binding,
                                            std::string_view attempt_nonce) {
    TRY(validate_bounded_text("source_content_id", binding.source_content_id));
    TRY(validate_bounded_text("engine_version", binding.engine_version));
    if (auto provider = binding.provider_identity.validate(); !provider.ok())
        return invalid("provider_identity", provider.error().render());
    TRY(validate_bounded_text("output", binding.output));
    TRY(validate_run_public_path(fs::Path(binding.output), "output"));
    // The limit counts bytes, not characters, and an empty nonce is refused as well.
    if (attempt_nonce.empty() || attempt_nonce.size() > kMaxAttemptNonce)
        return invalid("attempt_nonce", "must contain 1..=" + std::to_string(kMaxAttemptNonce) + " bytes");
    std::optional<std::string> consumption_id;
    if (binding.consumption) {
        fs::Path run_dir(binding.consumption->run_dir);
        TRY(validate_run_public_path(run_dir, "run_dir"));
        // Both paths are compared in normalized form, so the output "out" and the run_dir
        // "Out/run" are found to overlap.
        auto o = TRY(normalized_components(fs::Path(binding.output), "output"));
        auto d = TRY(normalized_components(run_dir, "run_dir"));
        if (paths_overlap(o, d))
            return control_error("RUN_PATH_OVERLAP",
                                 "delivery output and consumption run_dir must not contain one another",
                                 "choose a training run directory outside the delivery tree");
        // Must precede the plan id, which hashes this value.
        consumption_id = TRY(derive_consumption_id(*binding.consumption));
    }

    std::string plan_id = payload_identity(
        core::kRunPlan, PlanPayload{1, task.intent_id, binding.source_content_id, binding.engine_version,
                                    binding.provider_identity, binding.output, consumption_id});
    // Hashes the finished plan_id, so any change to the task or the binding also reaches the
    // attempt id.
    std::string attempt_id =
        payload_identity(core::kRunAttempt, AttemptPayload{1, plan_id, std::string(attempt_nonce)});
    return RunIdentities{task.intent_id, std::move(plan_id), std::move(attempt_id), std::move(consumption_id)};
}

Result<RunPlanArtifact> create_run_plan(const run_dsl::CompiledRunTask& task, const RunPlanBinding& binding,
                                        std::string_view attempt_nonce, AuthorizationLevel level, bool yes) {
    RunIdentities ids = TRY(derive_run_identities(task, binding, attempt_nonce));
    RunPlanArtifact plan;
    plan.intent_id = std::move(ids.intent_id);
    plan.plan_id = std::move(ids.plan_id);
    plan.attempt_id = std::move(ids.attempt_id);
    plan.consumption_id = std::move(ids.consumption_id);
    // verify canonicalizes this copy again and expects the same intent_id, so it must be the AST
    // the task was compiled to.
    plan.canonical_ast = task.task_ast;
    plan.binding = binding;
    plan.attempt_nonce = std::string(attempt_nonce);
    // Not an input of any identity: the same plan keeps its ids whether or not the caller
    // consented.
    plan.authorization = authorization_for(level, yes);
    return plan;
}

Status RunPlanArtifact::verify() const {
    if (namespace_ != "vostrel" || kind != "run_plan" || schema_version != 1)
        return corrupt("run plan has an unsupported contract identity",
                       "create a new run plan with this Vostrel version");
    // Recomputes the task from the stored AST, so the intent_id compared below is derived afresh
    // and not read from the record.
    auto task = run_dsl::canonicalize_run_task(canonical_ast);
    if (!task.ok())
        return corrupt("run plan canonical AST is invalid: " + task.error().render(),
                       "create a new run plan from the original task");
    auto ids = derive_run_identities(*task, binding, attempt_nonce);
    if (!ids.ok())
        return corrupt("run plan identity inputs are invalid: " + ids.error().render(),
                       "create a new run plan from the original task");
    // Compares all four identities, including whether a consumption id is present, so an edit to
    // the AST, the binding or the nonce shows up as a mismatch.
    if (ids->intent_id != intent_id || ids->plan_id != plan_id || ids->attempt_id != attempt_id ||
        ids->consumption_id != consumption_id)
        return corrupt("run plan identity does not match its canonical contents",
                       "discard the modified plan and create a new run attempt");
    // Needed apart from the identities, since no hash covers the decision. It tests that level and
    // status fit together, not that the level suits the present output.
    if (!valid_pair(authorization))
        return corrupt("run plan authorization state is inconsistent",
                       "create a new run plan and authorize it explicitly");
    return {};
}

}  // namespace vostrel_core::run
