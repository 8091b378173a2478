// The pieces of the run command that plan or re-admit an attempt: engine
// version, attempt nonce, strictness, the resume re-verification and the
// envelope decision.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/version.hpp"
#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/value.hpp"
#include "run/plan.hpp"

namespace vostrel_core::run {

inline constexpr std::string_view kRunEngineName = "vostrel-run-engine-v1/";
inline constexpr std::string_view kRunEngineVersion = core::Joined<kRunEngineName, core::kToolVersion>::text;

std::string run_engine_version();

// "<pid>-<nanoseconds since the epoch>", 0 nanoseconds before the epoch.
std::string run_attempt_nonce();

// "1", or "true" in any ASCII case; null (unset) is false.
bool strict_value_truthy(const char* value);

// The provider identity the control plane passes as one JSON text:
// "PROVIDER_UNAVAILABLE" without one, "PROVIDER_INCOMPATIBLE" when the text
// does not read as an identity.
Result<store::TransformProviderIdentity> read_run_provider_identity(const std::optional<std::string>& text);

// Re-checks engine, task, format, paths, consumption, source and output of a
// persisted plan against the present; the output class found now.
Result<AuthorizationLevel> reverify_resumed_run(const fs::Path& root, const RunPlanArtifact& plan);

// The plan as a generic object with "execution_status" and, for a new plan, "plan_path".
json::Value run_response_artifact(const RunPlanArtifact& plan, const std::optional<fs::Path>& plan_path);

struct RunEnvelopeDecision {
    std::string_view kind;
    std::string_view decision;
    std::optional<std::vector<std::string>> next_args;  // of one "run" next action
};

RunEnvelopeDecision new_plan_decision(const RunPlanArtifact& plan, bool strict);
RunEnvelopeDecision resumed_plan_decision(const RunPlanArtifact& plan, bool yes, AuthorizationLevel now);

}  // namespace vostrel_core::run
