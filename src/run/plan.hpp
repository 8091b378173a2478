// The run plan record: the canonical task bound to its source, engine,
// provider, output and consumption, with its four identities and its
// authorization decision.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "run/consumption.hpp"
#include "run_dsl/ast.hpp"
#include "store/transform_records.hpp"

namespace vostrel_core::run {

// Keep the enumerators in the order of kAuthorizationLevelNames, whose strings stand in the same
// sequence.
enum class AuthorizationLevel { safe, dangerous, fatal };
// The order matches kAuthorizationStatusNames. Not every status fits every level;
// authorization_for makes the fitting pairs.
enum class AuthorizationStatus { authorized, confirmation_required, rejected };

inline constexpr std::array<std::string_view, 3> kAuthorizationLevelNames{"safe", "dangerous", "fatal"};
inline constexpr std::array<std::string_view, 3> kAuthorizationStatusNames{"authorized", "confirmation_required",
                                                                           "rejected"};
inline const json::EnumNames kAuthorizationLevelEnum{kAuthorizationLevelNames, "enum AuthorizationLevel"};
inline const json::EnumNames kAuthorizationStatusEnum{kAuthorizationStatusNames, "enum AuthorizationStatus"};

// The type itself accepts any pair of level and status. RunPlanArtifact::verify refuses pairs that
// do not belong together, such as safe with rejected.
struct RunAuthorizationDecision {
    // The defaults refuse: a decision that was not filled in reads as fatal and rejected, which is
    // a valid pair but permits nothing.
    AuthorizationLevel level = AuthorizationLevel::fatal;
    AuthorizationStatus status = AuthorizationStatus::rejected;

    static constexpr std::string_view kJsonName = "RunAuthorizationDecision";
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        using T = RunAuthorizationDecision;
        return json::fields(
            json::field<&T::level, json::EnumOf<AuthorizationLevel, kAuthorizationLevelEnum>>("level"),
            json::field<&T::status, json::EnumOf<AuthorizationStatus, kAuthorizationStatusEnum>>("status"));
    }
    bool operator==(const RunAuthorizationDecision&) const = default;
};

// The level's status: confirmation is needed for a dangerous level unless
// the caller consented.
RunAuthorizationDecision authorization_for(AuthorizationLevel level, bool yes);

// What a plan fixes besides the task itself. Each field reaches the plan id, the consumption by
// way of its own id, so two plans for one task differ as soon as one of these differs.
struct RunPlanBinding {
    std::string source_content_id;
    std::string engine_version;
    store::TransformProviderIdentity provider_identity;
    // Stored and hashed as written; the normalized form serves the overlap tests alone. "out" and
    // "./out" therefore name the same place but give different plan ids.
    std::string output;
    // Empty for a run without consumption, in which case no consumption id is derived.
    std::optional<RunConsumptionBinding> consumption;

    static constexpr std::string_view kJsonName = "RunPlanBinding";
    static constexpr bool kSkipUnknownMembers = true;
    static constexpr auto json_fields() {
        using T = RunPlanBinding;
        return json::fields(json::field<&T::source_content_id>("source_content_id"),
                            json::field<&T::engine_version>("engine_version"),
                            json::field<&T::provider_identity>("provider_identity"), json::field<&T::output>("output"),
                            json::field<&T::consumption>("consumption", json::Absent::null));
    }
    bool operator==(const RunPlanBinding&) const = default;
};

// Each identity builds on the one before: the intent comes from the task, the plan adds the
// binding, the attempt adds the nonce.
struct RunIdentities {
    std::string intent_id;
    std::string plan_id;
    std::string attempt_id;
    // Set exactly when the binding has a consumption.
    std::optional<std::string> consumption_id;
};

// In bytes. The lower bound is one, so a nonce of 256 bytes passes while 0 or 257 bytes fail.
inline constexpr std::size_t kMaxAttemptNonce = 256;

// The ids are derived from canonical_ast, binding and attempt_nonce. Changing one of those in
// place leaves the ids stale and makes verify fail, so build a new plan instead.
struct RunPlanArtifact {
    // The underscore is there because "namespace" is a C++ keyword; the JSON member is spelled
    // without it. verify demands exactly this value, as it does for the kind and the version.
    std::string namespace_ = "vostrel";
    std::string kind = "run_plan";
    std::uint8_t schema_version = 1;
    std::string intent_id;
    std::string plan_id;
    std::string attempt_id;
    std::optional<std::string> consumption_id;
    run_dsl::RunTaskAst canonical_ast;
    RunPlanBinding binding;
    // Kept in the record because the attempt id cannot be recomputed without it.
    std::string attempt_nonce;
    // Not covered by the ids, so verify checks it by its own rule.
    RunAuthorizationDecision authorization;

    static constexpr std::string_view kJsonName = "RunPlanArtifact";
    static constexpr auto json_fields() {
        using T = RunPlanArtifact;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::kind>("kind"),
                            json::field<&T::schema_version>("schema_version"), json::field<&T::intent_id>("intent_id"),
                            json::field<&T::plan_id>("plan_id"), json::field<&T::attempt_id>("attempt_id"),
                            json::field<&T::consumption_id>("consumption_id", json::Absent::null),
                            json::field<&T::canonical_ast>("canonical_ast"), json::field<&T::binding>("binding"),
                            json::field<&T::attempt_nonce>("attempt_nonce"),
                            json::field<&T::authorization>("authorization"));
    }

    // Contract, canonical task, identities and authorization state; every
    // failure is "RUN_PLAN_CORRUPT".
    Status verify() const;

    // Encodes the record as it stands, without calling verify first.
    std::string to_pretty() const { return json::encode_pretty(*this); }
    json::Value to_value() const { return json::to_value(*this); }
};

// Fails when a text is out of bounds, a path is not allowed, the nonce has a wrong length, or the
// output and the consumption directory overlap.
Result<RunIdentities> derive_run_identities(const run_dsl::CompiledRunTask& task, const RunPlanBinding& binding,
                                            std::string_view attempt_nonce);

// The level is taken from the caller and not worked out here. A fatal level still yields a plan,
// whose status is rejected, so success does not mean that the run may proceed.
Result<RunPlanArtifact> create_run_plan(const run_dsl::CompiledRunTask& task, const RunPlanBinding& binding,
                                        std::string_view attempt_nonce, AuthorizationLevel level, bool yes);

}  // namespace vostrel_core::run
