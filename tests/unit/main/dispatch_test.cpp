/*
 * Follows a command from the first word of its command line to the JSON line it prints or the
 * failure it returns. The early tests check tables and plain functions: which words count as
 * commands, which lock a command takes, and how an error chain becomes an error document. The
 * Frame tests call dispatch on a temporary state directory with fake arms, which record their
 * calls and the lock's state in globals that SetUp resets. Holder opens the lock file separately,
 * as a rival or as a probe. The Envelope tests compare the builders' keys and text with the
 * declared shapes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "main/command_line.hpp"
#include "main/dispatch.hpp"
#include "main/error_document.hpp"
#include "run/errors.hpp"
#include "run_dsl/errors.hpp"
#include "temp_dir.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::main {
namespace stdfs = std::filesystem;
using testing::TempDir;

namespace {

// ---------------------------------------------------------------- first word

TEST(FirstWord, ChoosesTheArgumentErrorCode) {
    // The word must match exactly: a capital letter, a missing letter or a trailing space turns
    // INVALID_ARGUMENT into ARGUMENT_ERROR. The word snapshot, one of the unlisted names in the
    // next test, gets ARGUMENT_ERROR as well.
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {std::nullopt, "ARGUMENT_ERROR"}, {"check", "INVALID_ARGUMENT"}, {"explain", "INVALID_ARGUMENT"},
        {"snapshot", "ARGUMENT_ERROR"},   {"Check", "ARGUMENT_ERROR"},   {"chec", "ARGUMENT_ERROR"},
        {"check ", "ARGUMENT_ERROR"},     {"--help", "ARGUMENT_ERROR"},  {"", "ARGUMENT_ERROR"},
    };
    for (const auto& [word, code] : cases) EXPECT_EQ(argument_error_code(word), code) << word.value_or("(none)");
}

TEST(FirstWord, ListsThirtyTwoOfTheCommands) {
    const std::set<std::string_view> unlisted = {
        "agent-skill", "capabilities", "describe",    "tutorial", "consume-plan",  "consume-info",
        "materialize", "inspect",      "record-diff", "snapshot", "snapshot-info", "snapshot-diff",
    };
    // The per-name check and the total catch different changes. A new unlisted name fails the
    // first until it joins the set above. A new listed name passes the first but makes the total
    // 33.
    int listed = 0;
    for (std::string_view name : kCommandNames) {
        EXPECT_EQ(is_listed_command(name), !unlisted.contains(name)) << name;
        listed += is_listed_command(name);
    }
    EXPECT_EQ(listed, 32);
}

// ---------------------------------------------------------------- command table

TEST(CommandTable, LockModesAndArms) {
    // Seven commands lock exclusively and eight share the lock; any other row must say None. A new
    // locking command therefore fails here until its name is added to one of the two sets.
    const std::set<std::string_view> exclusive = {
        "check", "changeset-begin", "changeset-stage", "review-plan", "patch-apply", "patch-undo", "seal"};
    const std::set<std::string_view> shared = {"export", "view-check",  "log",           "materialize",
                                               "locate", "patch-draft", "patch-preview", "status"};
    for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
        // Rows are looked up by their position in kCommandNames. The trace adds the row's name to
        // a failure, which would otherwise show just two lock modes.
        const CommandSpec& row = command_spec(i);
        SCOPED_TRACE(row.name);
        LockMode want = exclusive.contains(row.name) ? LockMode::Exclusive
                        : shared.contains(row.name)  ? LockMode::Shared
                                                     : LockMode::None;
        EXPECT_EQ(row.lock, want);
        EXPECT_NE(row.arm, nullptr);
    }
}

// ---------------------------------------------------------------- message and retryable

TEST(ErrorDocument, CutsLongMessagesOnACharacterBoundary) {
    // The ellipsis takes 3 bytes, so a message cut to the 1024-byte limit has room for 1021 bytes
    // of text.
    const std::string ellipsis = "\xE2\x80\xA6";
    // Exactly 1024 bytes pass unchanged. One byte more is cut to 1021 + 3 = 1024.
    EXPECT_EQ(cut_message(std::string(1024, 'a')), std::string(1024, 'a'));
    EXPECT_EQ(cut_message(std::string(1025, 'a')), std::string(1021, 'a') + ellipsis);

    // Index 1021 is the second byte of a two-byte character: keep 1020 bytes.
    std::string two = std::string(1020, 'a') + "\xC3\xA9" + std::string(10, 'b');
    // The input has 1020 + 2 + 10 = 1032 bytes and the result 1020 + 3 = 1023, one under the
    // limit. The b's need a string of their own: b is a hex digit and would be read as part of the
    // escape before it.
    EXPECT_EQ(cut_message(two), std::string(1020, 'a') + ellipsis);

    // A four-byte character starting at index 1019 is dropped whole.
    std::string four = std::string(1019, 'a') + "\xF0\x9F\x98\x80" + std::string(10, 'b');
    // The character fills bytes 1019 to 1022, so a cut at 1021 would split it. The result has 1019
    // + 3 = 1022 bytes.
    EXPECT_EQ(cut_message(four), std::string(1019, 'a') + ellipsis);
}

TEST(ErrorDocument, RetryableCodes) {
    for (const char* code : {"UNSTAGED_CHANGES", "SOURCE_CHANGED", "WORKSPACE_BUSY", "STALE_INPUT"})
        EXPECT_TRUE(is_retryable(code)) << code;
    // The whole code is compared, with its case. Neither the STALE_ prefix nor the lower-case
    // spelling of a retryable code is enough.
    for (const char* code : {"STALE_PREPARE_INPUT", "STALE_CONSUMPTION_INPUT", "WORKSPACE_ERROR", "stale_input"})
        EXPECT_FALSE(is_retryable(code)) << code;
}

// ---------------------------------------------------------------- document rows

std::string line_of(const ErrorDocument& doc) {
    // Sorted keys keep the expected strings independent of the order in which members were added.
    return json::to_compact(error_document_value(doc), json::KeyOrder::sorted);
}

TEST(ErrorDocument, ParseFailureFallback) {
    // With no error chain to search, the summary and the --help action are built from the code and
    // the first word alone.
    EXPECT_EQ(line_of(build_error_document("INVALID_ARGUMENT", "error: bad", "check", nullptr)),
              R"({"agent_api_version":1,"error":{"code":"INVALID_ARGUMENT","message":"error: bad",)"
              R"("remediation":{"summary":"Inspect the check argument contract and retry."},"retryable":false},)"
              R"("next_actions":[{"args":["--help"],"command":"check"}]})");
    // The code is not enough by itself. When the first word is an option or is absent, the
    // remediation member is left out, while next_actions stays as an empty array.
    for (std::optional<std::string_view> word :
         {std::optional<std::string_view>("--bogus"), std::optional<std::string_view>()}) {
        EXPECT_EQ(line_of(build_error_document("INVALID_ARGUMENT", "m", word, nullptr)),
                  R"({"agent_api_version":1,"error":{"code":"INVALID_ARGUMENT","message":"m","retryable":false},)"
                  R"("next_actions":[]})");
    }
    // The word is not enough either: under ARGUMENT_ERROR no fallback is added.
    ErrorDocument other = build_error_document("ARGUMENT_ERROR", "m", "snapshot", nullptr);
    EXPECT_FALSE(other.remediation);
    EXPECT_TRUE(other.next_actions.empty());
}

TEST(ErrorDocument, ArgumentRemediationReplacesTheFallback) {
    // The remediation sits on the marker, below a context message, so it has to be found through
    // the chain. Its command and args then take the place of the --help action. Rendering puts the
    // context first, then the marker's own text.
    Error chain = core::raise(core::InvalidArgumentError("bad split")
                                  .with_remediation("Provide weights.", "export", {"--split", "train=1"}))
                      .context("cannot export");
    EXPECT_EQ(line_of(build_error_document("INVALID_ARGUMENT", chain.render(), "export", &chain)),
              R"({"agent_api_version":1,"error":{"code":"INVALID_ARGUMENT","message":"cannot export: bad split",)"
              R"("remediation":{"summary":"Provide weights."},"retryable":false},)"
              R"("next_actions":[{"args":["--split","train=1"],"command":"export"}]})");

    // Without a remediation the fallback applies to the dispatcher's failure too.
    Error plain = core::raise(core::InvalidArgumentError("threads must be between 1 and 8"));
    ErrorDocument doc = build_error_document("INVALID_ARGUMENT", plain.render(), "seal", &plain);
    EXPECT_EQ(doc.remediation, "Inspect the seal argument contract and retry.");
    // Stops the test here if the list is empty, before the next line indexes it.
    ASSERT_EQ(doc.next_actions.size(), 1u);
    EXPECT_EQ(doc.next_actions[0].command, "seal");
}

TEST(ErrorDocument, MarkersBringTheirOwnMessages) {
    const std::string long_message(2000, 'x');
    Error dsl = core::raise(run_dsl::RunDslError("INVALID_DSL", "task", 7, long_message, "Write FROM first.", {"from"}))
                    .context("cannot compile task");
    // The rendered chain is passed in, yet the marker's own text wins: the context is gone, and
    // 2000 bytes get past the 1024-byte cut. The marker's 7 and its list come back in details as
    // position and suggestions.
    ErrorDocument d = build_error_document("INVALID_ARGUMENT", dsl.render(), "run", &dsl);
    EXPECT_EQ(d.message, long_message);  // not cut
    EXPECT_EQ(d.remediation, "Write FROM first.");
    EXPECT_EQ(json::to_compact(error_document_value(d).find("error")->find("details")->sorted()),
              R"({"location":"task","position":7,"suggestions":["from"]})");
    ASSERT_EQ(d.next_actions.size(), 1u);
    EXPECT_EQ(d.next_actions[0].command, "run");

    Error control = core::raise(run::RunControlError("RUN_ATTEMPT_NOT_FOUND", "no plan", "Plan again."));
    // A control error brings a message and a remediation but no location, so details stay empty
    // while the run action is still offered.
    ErrorDocument c = build_error_document("RUN_ATTEMPT_NOT_FOUND", control.render(), "run", &control);
    EXPECT_EQ(c.message, "no plan");
    EXPECT_EQ(c.remediation, "Plan again.");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.details));
    EXPECT_EQ(c.next_actions.at(0).command, "run");

    Error provider =
        core::raise(transform::TransformProviderExecutionError("INVALID_REQUEST", "bad request", "Fix the SQL."))
            .context("transform failed");
    ErrorDocument p = build_error_document("INVALID_ARGUMENT", provider.render(), "transform-apply", &provider);
    EXPECT_EQ(p.message, "bad request");
    EXPECT_EQ(p.remediation, "Fix the SQL.");
    ASSERT_EQ(p.next_actions.size(), 1u);
    EXPECT_EQ(p.next_actions[0].command, "transform-apply");
    // The action is built from the command word. An option such as -x gives none, even with a
    // provider error in the chain.
    EXPECT_TRUE(build_error_document("INVALID_ARGUMENT", "m", "-x", &provider).next_actions.empty());
}

TEST(ErrorDocument, LimitBlocks) {
    // The limit is given as seconds and nanoseconds. 900 s and 250,000,000 ns read as 900.25
    // seconds in the text and as 900 * 1000 + 250 = 900250 in the block. The observed value
    // repeats the limit and is marked as a lower bound.
    Error timeout = core::raise(transform::TransformProviderTimeoutError(900, 250'000'000));
    EXPECT_EQ(timeout.render(), "transform provider execution exceeded limit 900.25 seconds");
    ErrorDocument t = build_error_document("PROVIDER_TIMEOUT", timeout.render(), "transform-plan", &timeout);
    EXPECT_EQ(json::to_compact(error_document_value(t).find("error")->find("details")->sorted()),
              R"({"limit":900250,"metric":"wall_time","observed":900250,"observed_is_lower_bound":true,)"
              R"("unit":"milliseconds"})");

    // This many seconds times 1000 does not fit in 64 bits. The result has to stop at UINT64_MAX,
    // because a wrapped product would report a wrong and smaller limit.
    Error huge = core::raise(transform::TransformProviderTimeoutError(UINT64_MAX / 10, 0));
    ErrorDocument h = build_error_document("PROVIDER_TIMEOUT", "m", std::nullopt, &huge);
    EXPECT_EQ(std::get<core::TransformLimitDetails>(h.details).limit, UINT64_MAX);

    // A limit block replaces the task-language location block.
    core::TransformLimitDetails block{"source_rows", 11, false, 10, "rows"};
    Error limited = core::raise(core::InvalidArgumentError("too many rows", block)).context("cannot stage input");
    ErrorDocument l = build_error_document("SOURCE_LIMIT_EXCEEDED", limited.render(), "transform-plan", &limited);
    EXPECT_EQ(std::get<core::TransformLimitDetails>(l.details), block);
    // The command word is known, but the code is not INVALID_ARGUMENT, so no fallback summary is
    // added.
    EXPECT_FALSE(l.remediation);

    Error output = core::raise(
        transform::TransformOutputError(transform::TransformOutputErrorKind::OutputLimit, "too big", block));
    // std::get throws when details holds another alternative, so this checks the kind of block as
    // well as its values.
    EXPECT_EQ(std::get<core::TransformLimitDetails>(build_error_document("X", "m", "x", &output).details), block);
    Error bare = core::raise(transform::TransformOutputError(transform::TransformOutputErrorKind::Schema, "s"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(build_error_document("X", "m", "x", &bare).details));
}

TEST(ErrorDocument, InvalidUtf8BecomesReplacementCharacters) {
    // The byte FF cannot occur in UTF-8. It becomes the three bytes of U+FFFD, and the text on
    // both sides is kept.
    ErrorDocument d = build_error_document("ARGUMENT_ERROR", "bad \xFF word", std::nullopt, nullptr);
    EXPECT_EQ(d.message, "bad \xEF\xBF\xBD word");
}

// ---------------------------------------------------------------- the frame

// Another holder of the lock file: flock locks belong to the open file.
class Holder {
public:
    Holder(const stdfs::path& state, int mode) {
        // O_CREAT lets a test take the lock before dispatch has made the file. A probe therefore
        // leaves the file behind.
        fd_ = ::open((state / ".workspace.lock").c_str(), O_RDWR | O_CREAT, 0600);
        // LOCK_NB reports a conflict at once. Without it, a probe made inside an arm would wait
        // for the lock its own caller holds, and the test would hang.
        ok_ = fd_ >= 0 && ::flock(fd_, mode | LOCK_NB) == 0;
    }
    ~Holder() {
        // Closing the descriptor gives up its lock, so the lock lasts as long as the object.
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The temporary is destroyed as the return statement ends, so a successful probe has already given
// the lock back. LOCK_EX conflicts with shared and exclusive locks alike, so false can mean
// either; it also means that the file could not be opened.
bool can_lock_exclusively(const stdfs::path& state) { return Holder(state, LOCK_EX).ok(); }

Command check_at(const stdfs::path& state) {
    Command command(std::in_place_type<Check>);
    std::get<Check>(command).state = state;
    return command;
}

// What the fake arms saw.
int g_arm_calls = 0;
bool g_lock_held_in_arm = false;
stdfs::path g_state;

ArmResult arm_document(const Command&) {
    ++g_arm_calls;
    // The probe runs while dispatch is still waiting for the arm, so true means the lock was taken
    // before the arm and has not been released.
    g_lock_held_in_arm = !can_lock_exclusively(g_state);
    json::Object artifact;
    // Added in reverse alphabetical order, so the printed line shows whether keys were sorted or
    // left as inserted.
    artifact.push_back("zeta", 1);
    artifact.push_back("alpha", "a");
    return envelope("workspace_checked", "seal", json::Value(std::move(artifact)), {{"seal", {"--state", "s"}}});
}

Result<int> failing_entry_point() {
    return core::raise(core::UnstagedChangesError("live dataset differs")).context("cannot check workspace");
}

// An arm passes an entry point's failure on with TRY, unclassified.
ArmResult arm_unstaged(const Command&) {
    ++g_arm_calls;
    g_lock_held_in_arm = !can_lock_exclusively(g_state);
    // TRY leaves the arm with the error when the call fails, as it does here. The code is then
    // chosen from the row's family.
    int value = TRY(failing_entry_point());
    return json::Value(value);
}

// A session arm sees the state directory it was opened for, under the lock.
ArmResult arm_on_session(const Command&, workspace::Session& session) {
    ++g_arm_calls;
    // One flag covers both conditions, so a session opened on another directory fails the test
    // just as a missing lock does.
    g_lock_held_in_arm = !can_lock_exclusively(g_state) && session.state() == g_state;
    return run_error("FINDING_NOT_FOUND", Error::msg("no such finding"));
}

ArmResult arm_own_code(const Command&) { return run_error("FINDING_NOT_FOUND", Error::msg("no such finding")); }

std::optional<RunError> precheck_fails(const Command&) {
    return run_error("INVALID_ARGUMENT", Error::msg("bad split"));
}

class Frame : public ::testing::Test {
protected:
    // GoogleTest builds a new Frame, and with it a new dir_, for each test. Loops call SetUp again
    // to clear the counters, which keeps the same directory and lock file.
    void SetUp() override {
        g_arm_calls = 0;
        g_lock_held_in_arm = false;
        g_state = dir_.path();
    }
    // The Workspace family is fixed here and decides the code of an unclassified arm error. Tests
    // vary the lock, the arm and the precheck.
    CommandSpec make_row(LockMode lock, Arm arm, Precheck pre = nullptr) {
        return CommandSpec{"check", lock, Family::Workspace, Shape::Envelope, arm, pre};
    }
    TempDir dir_;
};

TEST_F(Frame, PrintsOneSortedLineWhileHoldingTheLock) {
    ::testing::internal::CaptureStdout();
    // The capture ends right after this call, so messages from the checks below still reach the
    // terminal.
    auto failure = dispatch(make_row(LockMode::Exclusive, arm_document), check_at(dir_.path()));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(failure);
    EXPECT_EQ(g_arm_calls, 1);
    EXPECT_TRUE(g_lock_held_in_arm);
    EXPECT_TRUE(can_lock_exclusively(dir_.path()));  // released
    EXPECT_EQ(out, R"({"agent_api_version":1,"artifact":{"alpha":"a","zeta":1},"backend":"native","decision":"seal",)"
                   R"("kind":"workspace_checked","next_actions":[{"args":["--state","s"],"command":"seal"}]})"
                   "\n");
}

TEST_F(Frame, BusyWorkspaceFailsAtOnceWithoutRunningTheArm) {
    struct Row {
        int held;
        LockMode mode;
        bool busy;
    };
    // Shared beside shared is the one pair that does not conflict. The arm fails too, so all four
    // rows return a failure, and its code tells whether the lock or the arm ended the call.
    for (Row row : {Row{LOCK_EX, LockMode::Exclusive, true}, Row{LOCK_SH, LockMode::Exclusive, true},
                    Row{LOCK_EX, LockMode::Shared, true}, Row{LOCK_SH, LockMode::Shared, false}}) {
        SetUp();
        // Released at the end of each pass; otherwise the next row could not take its own lock.
        Holder holder(dir_.path(), row.held);
        ASSERT_TRUE(holder.ok());
        ::testing::internal::CaptureStdout();
        auto failure = dispatch(make_row(row.mode, arm_unstaged), check_at(dir_.path()));
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(failure);
        if (row.busy) {
            EXPECT_EQ(failure->code, "WORKSPACE_BUSY");
            EXPECT_EQ(failure->error.render(), "workspace is busy with another dataset transaction");
            EXPECT_EQ(g_arm_calls, 0);
        } else {
            EXPECT_EQ(failure->code, "UNSTAGED_CHANGES");
            EXPECT_EQ(g_arm_calls, 1);
        }
    }
}

TEST_F(Frame, ArmErrorsAreClassifiedByTheFamilyAndTheLockIsReleased) {
    auto failure = dispatch(make_row(LockMode::Shared, arm_unstaged), check_at(dir_.path()));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, "UNSTAGED_CHANGES");
    EXPECT_EQ(failure->error.render(), "cannot check workspace: live dataset differs");
    EXPECT_TRUE(g_lock_held_in_arm);
    EXPECT_TRUE(can_lock_exclusively(dir_.path()));

    // The arm names its own code, which passes through unchanged and brings exit status 4.
    failure = dispatch(make_row(LockMode::None, arm_own_code), check_at(dir_.path()));
    EXPECT_EQ(failure->code, "FINDING_NOT_FOUND");
    EXPECT_EQ(failure->exit_status, 4);
}

TEST_F(Frame, SessionArmsRunOnTheSessionOfTheirLock) {
    // The arm returns an error in both modes, so this also covers releasing the lock on the
    // failure path.
    for (LockMode mode : {LockMode::Shared, LockMode::Exclusive}) {
        SetUp();
        auto failure = dispatch(make_row(mode, arm_on_session), check_at(dir_.path()));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, "FINDING_NOT_FOUND");
        EXPECT_EQ(g_arm_calls, 1);
        EXPECT_TRUE(g_lock_held_in_arm);
        EXPECT_TRUE(can_lock_exclusively(dir_.path()));  // released with the session
    }
}

TEST_F(Frame, StoreFailuresAreWorkspaceErrors) {
    auto missing = dispatch(make_row(LockMode::Shared, arm_document), check_at(dir_.path() / "absent"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, "WORKSPACE_ERROR");
    EXPECT_TRUE(missing->error.render().starts_with("cannot resolve workspace store")) << missing->error.render();

    // A directory in the lock file's place cannot be opened for writing. The lock then fails
    // without any rival, which must be reported as WORKSPACE_ERROR and not as WORKSPACE_BUSY.
    stdfs::create_directory(dir_.path() / ".workspace.lock");
    auto bad_lock = dispatch(make_row(LockMode::Exclusive, arm_document), check_at(dir_.path()));
    ASSERT_TRUE(bad_lock);
    EXPECT_EQ(bad_lock->code, "WORKSPACE_ERROR");
    // SetUp ran once, so the count covers both calls.
    EXPECT_EQ(g_arm_calls, 0);
}

TEST_F(Frame, PrecheckRunsBeforeTheStoreIsOpened) {
    // While this lock is held, opening the store would end in WORKSPACE_BUSY. Getting
    // INVALID_ARGUMENT instead shows that the precheck came first.
    Holder holder(dir_.path(), LOCK_EX);
    auto failure = dispatch(make_row(LockMode::Shared, arm_document, precheck_fails), check_at(dir_.path()));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, "INVALID_ARGUMENT");
    EXPECT_EQ(g_arm_calls, 0);
}

TEST(Envelope, BuildersHaveTheirShapesKeys) {
    auto keys = [](const json::Value& v) {
        std::vector<std::string> out;
        // The sorted copy needs a name. A range-for over a member of a temporary would, before
        // C++23, read the object after it was destroyed.
        const json::Value sorted = v.sorted();
        for (const auto& m : sorted.as_object()) out.push_back(m.key);
        return out;
    };
    // These names are taken in declared order while keys() sorts its own, so envelope_keys must
    // list each shape's keys in sorted order.
    auto want = [](Shape shape) {
        std::vector<std::string> out;
        for (std::string_view k : envelope_keys(shape)) out.emplace_back(k);
        return out;
    };
    const json::Value artifact = json::Value::object();
    EXPECT_EQ(keys(envelope("k", "d", artifact, {})), want(Shape::Envelope));
    EXPECT_EQ(keys(contract_envelope("k", "d", artifact, {}, "contract_x")), want(Shape::ContractEnvelope));
    EXPECT_EQ(keys(review_envelope("k", artifact, {})), want(Shape::ReviewEnvelope));
    EXPECT_EQ(keys(skill_envelope("k", artifact)), want(Shape::SkillEnvelope));
    EXPECT_EQ(keys(inventory_envelope("k", 2, artifact, "out")), want(Shape::InventoryEnvelope));
    EXPECT_EQ(keys(snapshot_envelope("k", 1, "snap", artifact, "out")), want(Shape::SnapshotEnvelope));
    EXPECT_EQ(keys(snapshot_info_envelope("k", 1, "snap", artifact)), want(Shape::SnapshotInfoEnvelope));

    EXPECT_EQ(
        json::to_compact(envelope("k", "d", artifact, {}), json::KeyOrder::sorted),
        R"({"agent_api_version":1,"artifact":{},"backend":"native","decision":"d","kind":"k","next_actions":[]})");
    // The last part of the expected text is an ordinary literal, because a raw string would keep
    // the \x escapes as plain characters.
    EXPECT_EQ(json::to_compact(inventory_envelope("k", 2, artifact, "a\xFF"), json::KeyOrder::sorted),
              R"({"agent_api_version":1,"backend":"native","inventory_schema_version":2,"kind":"k",)"
              "\"output\":\"a\xEF\xBF\xBD\",\"summary\":{}}");
}

TEST(Envelope, NextActionOptionalMembers) {
    NextAction plan{
        "prepare-plan", {"--source", "data.csv"}, {"--output", "--plan"}, {{"recipe", "artifact.recipe_template"}}};
    EXPECT_EQ(json::to_compact(next_action_value(plan), json::KeyOrder::sorted),
              R"({"args":["--source","data.csv"],"artifact_inputs":{"recipe":"artifact.recipe_template"},)"
              R"("command":"prepare-plan","required_options":["--output","--plan"]})");
    // Empty required_options and artifact_inputs are left out, whereas empty args are still
    // written as an array.
    EXPECT_EQ(json::to_compact(next_action_value({"seal", {}}), json::KeyOrder::sorted),
              R"({"args":[],"command":"seal"})");
}

}  // namespace

}  // namespace vostrel_core::main
