/*
 * Checks how a plan is written below .vostrel, read back, and found again when a run resumes.
 * persist_run_plan() files the plan under its intent and attempt; load_run_plan_for_resume() looks
 * it up by attempt and then compares the plan identity the caller accepts. read_plan() and
 * parse_plan() are tested on altered bytes. The tests work on real directories and plant files,
 * links and edits between calls, so their steps build on one another and cannot be reordered
 * freely.
 */
#include "run/state.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "run/errors.hpp"
#include "run_dsl/parser.hpp"
#include "run_fixtures.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::run {
namespace {

namespace stdfs = std::filesystem;
using testing::control;
using testing::provider;

// Equal arguments give an equal plan, so a test can persist it twice or rebuild it. The nonce
// selects the attempt directory. Consent is never given, so a level above safe does not come out
// authorized.
RunPlanArtifact plan_with_nonce(std::string nonce = "nonce", AuthorizationLevel level = AuthorizationLevel::safe) {
    auto task = *run_dsl::compile_dsl("from a.csv source-id-field auto export id-field _vostrel_source_id");
    RunPlanBinding binding{"source_" + std::string(64, 'b'), "engine-1", provider(), "out", std::nullopt};
    return *create_run_plan(task, binding, nonce, level, false);
}

TEST(RunState, PersistAndResume) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    const stdfs::path canonical = stdfs::canonical(root);
    RunPlanArtifact plan = plan_with_nonce();
    auto persisted = persist_run_plan(root, plan);
    ASSERT_TRUE(persisted.ok()) << persisted.error().render();
    // The path is reported below the resolved root, not below the root as it was passed in.
    EXPECT_EQ(persisted->plan_path,
              canonical / ".vostrel/runs" / plan.intent_id / "attempts" / plan.attempt_id / "plan.json");
    EXPECT_TRUE(stdfs::is_directory(persisted->workspace_dir));
    std::string written = testing::read_file(persisted->plan_path);
    EXPECT_EQ(written, plan.to_pretty());
    EXPECT_TRUE(written.ends_with("}"));
    // The same plan again is accepted.
    EXPECT_TRUE(persist_run_plan(root, plan).ok());

    auto resumed = load_run_plan_for_resume(root, plan.attempt_id, plan.plan_id);
    ASSERT_TRUE(resumed.ok()) << resumed.error().render();
    EXPECT_EQ(resumed->to_pretty(), written);

    // This identity is well formed but belongs to no stored plan. The attempt is found, so the
    // answer is a mismatch, and the remediation can quote the plan identity that would be
    // accepted.
    auto other = load_run_plan_for_resume(root, plan.attempt_id, "plan_" + std::string(64, 'f'));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(control(other.error())->code, "RUN_PLAN_MISMATCH");
    EXPECT_EQ(control(other.error())->remediation,
              "resume with --resume " + plan.attempt_id + " --accept-plan " + plan.plan_id);
}

TEST(RunState, PersistRefusals) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    auto rejected = persist_run_plan(root, plan_with_nonce("n", AuthorizationLevel::fatal));
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(control(rejected.error())->code, "RUN_AUTHORIZATION_REJECTED");
    // The rejected plan must leave no trace: the refusal has to come before the first state
    // directory is made.
    EXPECT_FALSE(stdfs::exists(root / ".vostrel"));

    // A regular file stands where the state directory belongs, so the tree cannot be made.
    testing::write_file(root / ".vostrel", "");
    auto conflict = persist_run_plan(root, plan_with_nonce());
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(control(conflict.error())->code, "RUN_STATE_CONFLICT");
    EXPECT_EQ(control(conflict.error())->message,
              "run state component " + stdfs::canonical(root).string() + "/.vostrel is not a direct directory");
    stdfs::remove(root / ".vostrel");
    stdfs::create_directory(root / "elsewhere");
    // The link leads to a real directory and is still a conflict. Following it would put run state
    // outside the expected tree.
    stdfs::create_directory_symlink(root / "elsewhere", root / ".vostrel");
    EXPECT_EQ(control(persist_run_plan(root, plan_with_nonce()).error())->code, "RUN_STATE_CONFLICT");
    stdfs::remove(root / ".vostrel");

    // Another plan's bytes at the same attempt path.
    RunPlanArtifact plan = plan_with_nonce();
    auto persisted = *persist_run_plan(root, plan);
    // One added space is enough for a conflict. The stored text is compared as bytes, so a file
    // that would parse to the same plan does not count as the same.
    testing::write_file(persisted.plan_path, testing::read_file(persisted.plan_path) + " ");
    EXPECT_EQ(control(persist_run_plan(root, plan).error())->code, "RUN_PLAN_CONFLICT");
}

TEST(RunState, DirectoryMadeMeanwhileIsNoConflict) {
    testing::TempDir dir;
    const stdfs::path root = stdfs::canonical(dir.path());
    stdfs::create_directories(root / "a/b");
    // Two levels exist and two are missing; the call accepts the first and creates the rest.
    EXPECT_TRUE(ensure_direct_directory_tree(root, root / "a/b/c/d").ok());
    EXPECT_TRUE(stdfs::is_directory(root / "a/b/c/d"));
    // Runs racing to make one shared tree all succeed.
    stdfs::path deep = root / "shared";
    // Each of the forty nested levels is a point where one thread can find that another has just
    // created the directory. That must count as success, provided it is a real directory.
    for (int i = 0; i < 40; ++i) deep /= "d" + std::to_string(i);
    std::vector<std::thread> racers;
    // The threads add to this counter together, so it has to be atomic. The expectation is made on
    // the main thread, after the joins.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        racers.emplace_back([&] {
            if (!ensure_direct_directory_tree(root, deep).ok()) ++failures;
        });
    for (auto& r : racers) r.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(stdfs::is_directory(deep));
    // The target lies beside the given root, not below it, so it is refused as an escape even
    // though both share a parent.
    auto escaped = ensure_direct_directory_tree(root / "a", root / "x");
    EXPECT_EQ(control(escaped.error())->message, "run state escaped its root: prefix not found");
}

TEST(RunState, ReadingAPersistedPlan) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    RunPlanArtifact plan = plan_with_nonce();
    const stdfs::path path = persist_run_plan(root, plan)->plan_path;
    const std::string good = testing::read_file(path);

    struct Case {
        std::string text;
        std::string message;  // empty: reads
    };
    // Same members, but sorted and without whitespace. It has to read, so neither layout nor
    // member order is part of the stored contract.
    std::string compact = json::to_compact(plan.to_value(), json::KeyOrder::sorted);
    std::string added = good;
    // Replaces the opening brace, which makes the new member the first one and leaves the rest of
    // the text valid.
    added.replace(0, 1, "{\n  \"extra\": 1,");
    std::string repeated = good;
    // Now "kind" appears twice with the same value. It is refused even so, because a repeated key
    // leaves open which one counts.
    repeated.replace(0, 1, "{\n  \"kind\": \"run_plan\",");
    std::string edited = good;
    // The 15 characters are the whole member, quotes included. The result is still a well-formed
    // plan, so the identity check is what has to catch it.
    edited.replace(edited.find("\"output\": \"out\""), 15, "\"output\": \"put\"");
    std::string no_consumption_id = good;
    // Removes the full line of 26 characters, newline included. A reader could take the missing
    // member as null, but the stored form has to spell the null out.
    no_consumption_id.replace(no_consumption_id.find("  \"consumption_id\": null,\n"), 26, "");
    const std::vector<Case> cases = {
        {compact, ""},
        {added, "persisted run plan is invalid JSON: unknown field `extra`"},
        {repeated, "persisted run plan JSON is ambiguous: invalid JSON"},
        {edited, "run plan identity does not match its canonical contents"},
        {no_consumption_id, "persisted run plan contains unknown or noncanonical fields"},
        {"\xff", "persisted run plan is not valid UTF-8: invalid utf-8 sequence from index 0"},
    };
    for (const auto& c : cases) {
        testing::write_file(path, c.text);
        auto read = read_plan(path);
        EXPECT_EQ(read.ok(), c.message.empty()) << c.message;
        // The file's checks after its size and links are those of its bytes.
        auto parsed = parse_plan(c.text);
        EXPECT_EQ(parsed.ok(), read.ok()) << c.message;
        if (!parsed.ok() && !read.ok()) {
            EXPECT_EQ(parsed.error().render(), read.error().render());
        }
        if (!read.ok()) {
            EXPECT_EQ(control(read.error())->code, "RUN_PLAN_CORRUPT");
            // Compares the beginning of the message, since the JSON parser's own detail may
            // follow.
            EXPECT_TRUE(control(read.error())->message.starts_with(c.message)) << control(read.error())->message;
        }
    }
    // Restores the valid text, so that the second link is the one thing left to object to.
    testing::write_file(path, good);
    ASSERT_EQ(::link(path.c_str(), (root / "second").c_str()), 0);
    EXPECT_EQ(control(read_plan(path).error())->message, "persisted run plan must not be hard linked");
    // Dropping the second name brings the link count back to one. Otherwise the next refusal could
    // be about the link and not the size.
    stdfs::remove(root / "second");
    // One byte over the limit, which is the smallest size that has to be refused.
    testing::write_file(path, std::string(kMaxPlanBytes + 1, ' '));
    EXPECT_EQ(control(read_plan(path).error())->message, "persisted run plan must be a bounded direct regular file");
}

TEST(RunState, ResumeLookupRefusals) {
    testing::TempDir dir;
    const stdfs::path root = dir.path();
    RunPlanArtifact plan = plan_with_nonce();
    struct Case {
        std::string attempt;
        std::string plan;
        std::string code;
        std::string message;
    };
    std::string upper = plan.attempt_id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // The loop raised the prefix too. Putting its 8 characters back leaves uppercase hex digits as
    // the only deviation from the canonical form.
    upper.replace(0, 8, "attempt_");
    // These run before anything is persisted. The first two are refused for their shape, ahead of
    // the lookup; the third is well formed and gets as far as the missing directory, whose system
    // error text follows the prefix compared here.
    const std::vector<Case> before = {
        {upper, plan.plan_id, "RUN_PLAN_MISMATCH", "attempt_id must be a canonical attempt_ identity"},
        {plan.attempt_id, "plan_x", "RUN_PLAN_MISMATCH", "accept_plan must be a canonical plan_ identity"},
        {plan.attempt_id, plan.plan_id, "RUN_ATTEMPT_NOT_FOUND", "cannot find persisted run attempts: "},
    };
    for (const auto& c : before) {
        auto r = load_run_plan_for_resume(root, c.attempt, c.plan);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(control(r.error())->code, c.code);
        EXPECT_TRUE(control(r.error())->message.starts_with(c.message)) << control(r.error())->message;
    }
    const stdfs::path path = persist_run_plan(root, plan)->plan_path;
    auto none = load_run_plan_for_resume(root, "attempt_" + std::string(64, '0'), plan.plan_id);
    EXPECT_EQ(control(none.error())->message, "found 0 persisted plans for attempt_" + std::string(64, '0'));
    // The same attempt under a second intent directory.
    stdfs::create_directories(root / ".vostrel/runs/other/attempts" / plan.attempt_id);
    // The lookup goes by attempt across the intent directories. The copy is a valid plan, so what
    // is refused is the ambiguity of having two.
    stdfs::copy_file(path, root / ".vostrel/runs/other/attempts" / plan.attempt_id / "plan.json");
    EXPECT_EQ(control(load_run_plan_for_resume(root, plan.attempt_id, plan.plan_id).error())->message,
              "found 2 persisted plans for " + plan.attempt_id);
    stdfs::remove_all(root / ".vostrel/runs/other");
    // A linked plan file.
    stdfs::rename(path, path.parent_path() / "real.json");
    // The link target is relative and lies in the same directory, so following it would yield the
    // valid plan. The path is refused for the link itself.
    stdfs::create_symlink("real.json", path);
    auto linked = load_run_plan_for_resume(root, plan.attempt_id, plan.plan_id);
    EXPECT_EQ(control(linked.error())->message, "run plan path contains a symbolic link at " +
                                                    stdfs::canonical(root).string() + "/.vostrel/runs/" +
                                                    plan.intent_id + "/attempts/" + plan.attempt_id + "/plan.json");
    // 4,097 entries are too many; files count.
    for (int i = 0; i < 4096; ++i) testing::write_file(root / ".vostrel/runs" / ("f" + std::to_string(i)), "");
    // The intent directory from above is the one entry beyond the 4,096 files. The limit answers
    // before the linked plan is reported, so the entries are counted first.
    EXPECT_EQ(control(load_run_plan_for_resume(root, plan.attempt_id, plan.plan_id).error())->code,
              "RUN_STATE_LIMIT_EXCEEDED");
}

}  // namespace
}  // namespace vostrel_core::run
