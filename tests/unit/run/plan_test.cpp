/*
 * Checks how a run plan gets its identities and authorization from a compiled task, a binding and
 * a nonce, and how a plan is later checked against its own contents. task() and binding() give
 * equal inputs on repeated calls, so a test can change one input and tie the difference in the
 * result to it. The identities form a chain: the task brings the intent, the plan hashes the
 * intent with the binding, and the attempt hashes the plan with the nonce. Failures are read
 * through control(), which finds the RunControlError inside an error.
 */
#include "run/plan.hpp"

#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "run/errors.hpp"
#include "run_dsl/parser.hpp"
#include "run_fixtures.hpp"

namespace vostrel_core::run {
namespace {

using testing::control;
using testing::provider;

// The consumption starts out absent; tests that need one set it on their own copy. The source
// identity has the usual shape, a prefix and 64 hex digits, but names no real file, since nothing
// here reads a source.
RunPlanBinding binding() { return {"source_" + std::string(64, 'b'), "engine-1", provider(), "out", std::nullopt}; }

// Compiles the same text on each call and dereferences the result unchecked, so the text has to
// stay valid DSL. Equal text gives an equal intent_id, which lets separate calls be compared.
run_dsl::CompiledRunTask task() {
    return *run_dsl::compile_dsl("from a.csv source-id-field auto export id-field _vostrel_source_id");
}

TEST(RunPlan, IdentitiesFollowTheirPayloads) {
    auto plan = create_run_plan(task(), binding(), "nonce-1", AuthorizationLevel::safe, false);
    ASSERT_TRUE(plan.ok()) << plan.error().render();
    // The hashed text is spelled out by hand instead of being taken from the plan, so a reordered,
    // renamed or dropped member changes the hash and fails the test. An absent consumption is
    // hashed as null, not left out.
    const std::string plan_payload = R"({"schema_version":1,"intent_id":")" + task().intent_id +
                                     R"(","source_content_id":"source_)" + std::string(64, 'b') +
                                     R"(","engine_version":"engine-1","provider_identity":)" + provider().to_compact() +
                                     R"(,"output":"out","consumption_id":null})";
    EXPECT_EQ(plan->plan_id, core::blake3_content_id(core::kRunPlan, plan_payload));
    // The attempt payload holds the version, the plan identity and the nonce. Authorization is not
    // part of it, which is why consent can change below without giving a new attempt.
    EXPECT_EQ(plan->attempt_id,
              core::blake3_content_id(
                  core::kRunAttempt, R"({"schema_version":1,"plan_id":")" + plan->plan_id + R"(","nonce":"nonce-1"})"));
    EXPECT_FALSE(plan->consumption_id.has_value());
    EXPECT_TRUE(plan->verify().ok());

    // Another nonce: same plan, another attempt. --yes changes only the status.
    auto again = create_run_plan(task(), binding(), "nonce-2", AuthorizationLevel::safe, false);
    EXPECT_EQ(again->plan_id, plan->plan_id);
    EXPECT_NE(again->attempt_id, plan->attempt_id);
    auto asked = create_run_plan(task(), binding(), "nonce-1", AuthorizationLevel::dangerous, false);
    auto consented = create_run_plan(task(), binding(), "nonce-1", AuthorizationLevel::dangerous, true);
    EXPECT_EQ(asked->attempt_id, consented->attempt_id);
    EXPECT_EQ(asked->authorization.status, AuthorizationStatus::confirmation_required);
    EXPECT_EQ(consented->authorization.status, AuthorizationStatus::authorized);
    // Consent is given here and the plan is still rejected: at the fatal level the flag does not
    // help. Creation itself succeeds, and the refusal shows in the status.
    EXPECT_EQ(create_run_plan(task(), binding(), "n", AuthorizationLevel::fatal, true)->authorization.status,
              AuthorizationStatus::rejected);

    // A consumption enters the plan identity, not the intent.
    RunPlanBinding bound = binding();
    bound.consumption = RunConsumptionBinding{"pytorch", "training-001", "runs/training-001"};
    auto with = create_run_plan(task(), bound, "nonce-1", AuthorizationLevel::safe, false);
    ASSERT_TRUE(with.ok());
    // The consumption identity is derived from the consumption alone and takes the place of null
    // in the plan payload. So plan_id moves, while intent_id, which comes from the task, stays.
    EXPECT_EQ(with->consumption_id, derive_consumption_id(*bound.consumption).value());
    EXPECT_NE(with->plan_id, plan->plan_id);
    EXPECT_EQ(with->intent_id, plan->intent_id);
}

TEST(RunPlan, IdentityInputsAreChecked) {
    struct Case {
        std::string output;
        std::string nonce;
        std::optional<std::string> run_dir;
        std::string code;  // empty: passes
        std::string message;
    };
    // The nonce limit is inclusive: 256 bytes pass, 257 and 0 do not. Overlap is judged by path
    // component, so "outer" is no child of "out", and without regard to case, so "OUT/run" is. The
    // last case writes the same accented letter once as one code point and once as a letter plus
    // combining mark; the two must compare equal although their bytes differ.
    const std::vector<Case> cases = {
        {"out", std::string(256, 'n'), std::nullopt, "", ""},
        {"out", std::string(257, 'n'), std::nullopt, "INVALID_RUN_PLAN", "attempt_nonce: must contain 1..=256 bytes"},
        {"out", "", std::nullopt, "INVALID_RUN_PLAN", "attempt_nonce: must contain 1..=256 bytes"},
        {"", "n", std::nullopt, "INVALID_RUN_PLAN", "output: must not be empty"},
        {".vostrel/x", "n", std::nullopt, "RUN_PATH_OVERLAP", "output .vostrel/x overlaps Vostrel run-control state"},
        {"out", "n", "out", "RUN_PATH_OVERLAP", "delivery output and consumption run_dir must not contain one another"},
        {"out", "n", "OUT/run", "RUN_PATH_OVERLAP",
         "delivery output and consumption run_dir must not contain one another"},
        {"out", "n", "outer", "", ""},
        {"caf\u00e9", "n", "cafe\u0301/x", "RUN_PATH_OVERLAP", ""},
    };
    for (const auto& c : cases) {
        RunPlanBinding b = binding();
        b.output = c.output;
        if (c.run_dir) b.consumption = RunConsumptionBinding{"python", "r", *c.run_dir};
        auto ids = derive_run_identities(task(), b, c.nonce);
        // Success is mapped to the empty string so that one comparison covers both outcomes. The
        // nonce is printed by size because the long ones would drown the output.
        EXPECT_EQ(ids.ok() ? "" : control(ids.error())->code, c.code) << c.output << " " << c.nonce.size();
        if (!ids.ok() && !c.message.empty()) {
            EXPECT_EQ(control(ids.error())->message, c.message);
        }
    }
}

TEST(RunPlan, VerificationRefusesAlteredPlans) {
    const RunPlanArtifact good = *create_run_plan(task(), binding(), "nonce", AuthorizationLevel::safe, false);
    struct Case {
        std::function<void(RunPlanArtifact&)> alter;
        std::string message;
    };
    // The expected messages also fix which check answers first. An empty output would break the
    // identity too, but it is reported as invalid input, so inputs are validated before hashes are
    // compared. The last two cases leave the hashed contents alone, so the identities still match
    // and the pairing of level and status has to be checked separately.
    const std::vector<Case> cases = {
        {[](RunPlanArtifact& p) { p.schema_version = 2; }, "run plan has an unsupported contract identity"},
        {[](RunPlanArtifact& p) { p.kind = "run_task"; }, "run plan has an unsupported contract identity"},
        {[](RunPlanArtifact& p) { p.binding.output = "elsewhere"; },
         "run plan identity does not match its canonical contents"},
        {[](RunPlanArtifact& p) { p.binding.output = ""; },
         "run plan identity inputs are invalid: INVALID_RUN_PLAN: output: must not be empty"},
        {[](RunPlanArtifact& p) { p.canonical_ast.export_.id_field = "other"; },
         "run plan identity does not match its canonical contents"},
        {[](RunPlanArtifact& p) { p.consumption_id = "consume_" + std::string(64, 'c'); },
         "run plan identity does not match its canonical contents"},
        {[](RunPlanArtifact& p) { p.authorization.status = AuthorizationStatus::confirmation_required; },
         "run plan authorization state is inconsistent"},
        {[](RunPlanArtifact& p) { p.authorization = {AuthorizationLevel::fatal, AuthorizationStatus::authorized}; },
         "run plan authorization state is inconsistent"},
    };
    for (const auto& c : cases) {
        // Each case alters a fresh copy, so one change cannot hide or cause the failure of the
        // next.
        RunPlanArtifact altered = good;
        c.alter(altered);
        Status s = altered.verify();
        ASSERT_FALSE(s.ok()) << c.message;
        EXPECT_EQ(control(s.error())->code, "RUN_PLAN_CORRUPT");
        EXPECT_EQ(control(s.error())->message, c.message);
    }
}

TEST(RunPlan, StoredFormWritesAbsentMembersAsNull) {
    const RunPlanArtifact plan = *create_run_plan(task(), binding(), "nonce", AuthorizationLevel::safe, false);
    std::string pretty = plan.to_pretty();
    // The trailing comma in the search text shows that the null member is followed by another one.
    EXPECT_NE(pretty.find("\"consumption_id\": null,"), std::string::npos);
    EXPECT_NE(pretty.find("\"consumption\": null"), std::string::npos);
    // The text ends at the closing brace, with no newline after it.
    EXPECT_TRUE(pretty.ends_with("}"));
    EXPECT_TRUE(pretty.starts_with("{\n  \"namespace\": \"vostrel\",\n  \"kind\": \"run_plan\","));
}

TEST(RunPlan, ProviderIdentityMustValidate) {
    RunPlanBinding tampered = binding();
    tampered.provider_identity.python_version = "3.12.0";  // provider_id no longer matches
    // The provider identity carries its own identifier, so changing the version string alone makes
    // it inconsistent. Creation has to fail at this point, before a plan with such a provider
    // exists.
    auto plan = create_run_plan(task(), tampered, "nonce-1", AuthorizationLevel::safe, false);
    ASSERT_FALSE(plan.ok());
    ASSERT_NE(control(plan.error()), nullptr);
    EXPECT_EQ(control(plan.error())->code, "INVALID_RUN_PLAN");
    // Just the prefix is compared, because the rest of the message comes from the provider's own
    // validation.
    EXPECT_TRUE(control(plan.error())->message.starts_with("provider_identity: ")) << control(plan.error())->message;
    EXPECT_EQ(control(plan.error())->remediation, "provide a valid bounded provider_identity");
}

}  // namespace
}  // namespace vostrel_core::run
