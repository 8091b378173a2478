/*
 * Checks the decisions around planning and resuming a run: whether a plan may go ahead or needs
 * confirmation, what the response says, and whether a resumed plan still matches its engine and
 * source. Most tests start from authorized_plan, which compiles a small task, binds it to an
 * engine and a source, and records the authorization level. The remaining tests cover the inputs
 * that come before a plan, namely strict-mode values, the attempt nonce, the provider identity and
 * the consumption options.
 */
#include "run/orchestration.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "run/consumption.hpp"
#include "run/errors.hpp"
#include "run/source.hpp"
#include "run_dsl/parser.hpp"
#include "run_fixtures.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::run {
namespace {

namespace stdfs = std::filesystem;
using testing::provider;

// The default engine is the running one, so a plan matches the current engine unless a test passes
// another. The compiled task reads a.csv, which is why the reverify test creates a file of that
// name.
RunPlanArtifact authorized_plan(AuthorizationLevel level, bool yes, std::string engine = run_engine_version(),
                                std::string source_id = "source_" + std::string(64, 'b')) {
    auto task = *run_dsl::compile_dsl("from a.csv source-id-field auto export id-field _vostrel_source_id");
    RunPlanBinding binding{std::move(source_id), std::move(engine), provider(), "out", std::nullopt};
    return *create_run_plan(task, binding, "nonce", level, yes);
}

TEST(RunOrchestration, StrictValues) {
    // Only "1" and "true" in any letter case count as true. Spaces are not trimmed, so " 1" and
    // "true " are false, as is an unset value, passed as null.
    const std::pair<const char*, bool> cases[] = {
        {nullptr, false}, {"1", true},   {"true", true},   {"TRUE", true},   {"tRuE", true}, {"0", false},
        {"yes", false},   {" 1", false}, {"true ", false}, {"truee", false}, {"", false},    {"2", false},
    };
    // Streaming a null char pointer is undefined behaviour, so the failure text substitutes a word
    // for it.
    for (auto [value, expected] : cases) EXPECT_EQ(strict_value_truthy(value), expected) << (value ? value : "unset");
}

TEST(RunOrchestration, NonceIsPidAndNanoseconds) {
    std::string nonce = run_attempt_nonce();
    std::string prefix = std::to_string(::getpid()) + "-";
    ASSERT_TRUE(nonce.starts_with(prefix)) << nonce;
    std::string nanos = nonce.substr(prefix.size());
    // The smallest number with 19 digits is 10^18, so a shorter text could not be a present-day
    // nanosecond count.
    ASSERT_GE(nanos.size(), 19u);  // nanoseconds since 1970 have passed 10^18
    for (char c : nanos) EXPECT_TRUE(c >= '0' && c <= '9') << nonce;
    EXPECT_EQ(run_engine_version().size(), 27u);
}

TEST(RunOrchestration, EnvelopeDecisions) {
    using L = AuthorizationLevel;
    struct Case {
        bool resume;
        L plan_level;
        bool plan_yes;
        bool flag;  // strict for a new plan, --yes on resume
        L now;
        std::string_view kind;
        int next;  // -1 none, 0 without --yes, 1 with --yes
    };
    // A new safe plan waits only under strict, and then needs no --yes, while a new dangerous plan
    // waits for --yes with or without strict. On resume the current level and the flag given now
    // decide: a plan stored as safe needs --yes once its output has become dangerous.
    const Case cases[] = {
        {false, L::safe, false, false, L::safe, "run_plan_accepted", -1},
        {false, L::safe, false, true, L::safe, "run_plan_ready", 0},
        {false, L::dangerous, false, false, L::safe, "run_plan_ready", 1},
        {false, L::dangerous, false, true, L::safe, "run_plan_ready", 1},
        {false, L::dangerous, true, false, L::safe, "run_plan_accepted", -1},
        {true, L::safe, false, false, L::safe, "run_plan_accepted", -1},
        {true, L::safe, false, false, L::dangerous, "run_plan_ready", 1},
        {true, L::dangerous, true, false, L::safe, "run_plan_ready", 1},  // the stored --yes does not carry over
        {true, L::dangerous, false, true, L::dangerous, "run_plan_accepted", -1},
    };
    for (const Case& c : cases) {
        RunPlanArtifact plan = authorized_plan(c.plan_level, c.plan_yes);
        // The flag goes to a different rule in each branch, and only a resumed decision takes the
        // current level, so the now column has no effect on new plans.
        RunEnvelopeDecision d = c.resume ? resumed_plan_decision(plan, c.flag, c.now) : new_plan_decision(plan, c.flag);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.decision, c.next < 0 ? "ready" : "confirmation_required");
        // An accepted plan has no follow-up command, so next_args must be absent and not just
        // empty.
        if (c.next < 0) {
            EXPECT_FALSE(d.next_args);
            continue;
        }
        // The arguments are compared in order. They name both the attempt and the plan, so the
        // confirmation is tied to the exact plan that was shown.
        std::vector<std::string> args{"--resume", plan.attempt_id, "--accept-plan", plan.plan_id};
        if (c.next == 1) args.push_back("--yes");
        EXPECT_EQ(d.next_args, args);
    }
}

TEST(RunOrchestration, ResponseArtifact) {
    RunPlanArtifact plan = authorized_plan(AuthorizationLevel::safe, false);
    json::Value fresh = run_response_artifact(plan, stdfs::path("/r/plan.json"));
    EXPECT_EQ(fresh.as_object().find("execution_status")->as_string(), "planned");
    EXPECT_EQ(fresh.as_object().find("plan_path")->as_string(), "/r/plan.json");
    // Without a path the plan_path member is left out altogether, not set to null, while the
    // plan's own fields remain.
    json::Value resumed = run_response_artifact(plan, std::nullopt);
    EXPECT_EQ(resumed.as_object().find("plan_path"), nullptr);
    EXPECT_EQ(resumed.as_object().find("plan_id")->as_string(), plan.plan_id);
}

TEST(RunOrchestration, ReverifyFindsDriftAndChange) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the fingerprint reads it.
        std::ofstream(root / "a.csv") << "x\n1\n";
    }
    const std::string source_id = *fingerprint_run_source(root, "a.csv");

    // Engine and source both match here, which gives the baseline for the two failures below. The
    // level that comes back is safe because the output directory "out" does not exist under the
    // root.
    auto ok =
        reverify_resumed_run(root, authorized_plan(AuthorizationLevel::safe, false, run_engine_version(), source_id));
    ASSERT_TRUE(ok.ok()) << ok.error().render();
    EXPECT_EQ(*ok, AuthorizationLevel::safe);

    // The source is still untouched, so the engine text is the only difference that can cause this
    // refusal.
    auto drift = reverify_resumed_run(root, authorized_plan(AuthorizationLevel::safe, false, "engine-0", source_id));
    ASSERT_FALSE(drift.ok());
    ASSERT_NE(drift.error().find<RunCommandError>(), nullptr);
    EXPECT_EQ(drift.error().find<RunCommandError>()->code, RunCommandCode::RunEngineDrift);

    {
        // The new content has the same length as the old, four bytes with one digit changed, so a
        // comparison of file sizes would miss it.
        std::ofstream(root / "a.csv") << "x\n2\n";
    }
    auto changed =
        reverify_resumed_run(root, authorized_plan(AuthorizationLevel::safe, false, run_engine_version(), source_id));
    ASSERT_FALSE(changed.ok());
    const RunCommandError* e = changed.error().find<RunCommandError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, RunCommandCode::SourceChanged);
    // The expected identity is known from the first fingerprint. For the observed one the prefix
    // is enough, since the test does not compute the new hash.
    EXPECT_NE(e->message.find("expected " + source_id + ", observed source_"), std::string::npos) << e->message;
}

TEST(RunOrchestration, ProviderIdentityText) {
    // An absent identity and an unreadable one get different codes: ProviderUnavailable when
    // nothing was bound, ProviderIncompatible when the text cannot be read.
    auto missing = read_run_provider_identity(std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().find<RunCommandError>()->code, RunCommandCode::ProviderUnavailable);
    EXPECT_EQ(missing.error().render(),
              "the run provider identity is not bound; install with pip install 'vostrel[duckdb]' and invoke the "
              "vostrel Python entrypoint");

    auto unread = read_run_provider_identity(std::string("{}"));
    ASSERT_FALSE(unread.ok());
    EXPECT_EQ(unread.error().find<RunCommandError>()->code, RunCommandCode::ProviderIncompatible);
    // The reader's own message is fetched here so that the test pins the added prefix without
    // repeating the reader's wording.
    const std::string reader = store::TransformProviderIdentity::from_json("{}").error().render();
    EXPECT_EQ(unread.error().render(), "invalid run provider identity: " + reader);

    // Encoding a provider and reading it back must give an equal value.
    auto read = read_run_provider_identity(json::encode_compact(provider()));
    ASSERT_TRUE(read.ok()) << read.error().render();
    EXPECT_EQ(*read, provider());
}

TEST(RunConsumption, OptionsToBinding) {
    using O = std::optional<std::string>;
    using P = std::optional<stdfs::path>;
    struct Case {
        bool consume;
        O consumer, run_id;
        P run_dir;
        std::string_view error;  // empty: succeeds
    };
    const std::string bad_utf8("runs/\xff");
    // Options given without consume are refused, and so is consume with one of them missing. A run
    // directory that is not UTF-8 has its own message, and it is reached here with all the options
    // present.
    const Case cases[] = {
        {false, {}, {}, {}, ""},
        {false, "pytorch", {}, {}, kConsumeOptionsMessage},
        {false, {}, {}, P("runs/a"), kConsumeOptionsMessage},
        {true, "pytorch", "training-001", {}, kConsumeOptionsMessage},
        {true, "pytorch", "training-001", P(bad_utf8), "--run-dir must be valid UTF-8"},
        {true, "pytorch", "training-001", P("./runs/a/"), ""},
    };
    for (const Case& c : cases) {
        auto b = run_consumption_binding(c.consume, c.consumer, c.run_id, c.run_dir);
        if (!c.error.empty()) {
            ASSERT_FALSE(b.ok());
            EXPECT_EQ(b.error().render(), c.error);
            const RunCommandError* e = b.error().find<RunCommandError>();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code, RunCommandCode::InvalidArgument);
            continue;
        }
        ASSERT_TRUE(b.ok()) << b.error().render();
        // Without consume and without options the call succeeds with an empty optional, so success
        // alone does not mean there is a binding.
        EXPECT_EQ(b->has_value(), c.consume);
        if (c.consume) {
            // The first dereference opens the result and the second the optional. The directory
            // keeps its leading "./" and trailing slash, which matters because the consumption
            // identity covers the text as written.
            EXPECT_EQ(**b, (RunConsumptionBinding{"pytorch", "training-001", "./runs/a/"}));
        }
    }
}

}  // namespace
}  // namespace vostrel_core::run
