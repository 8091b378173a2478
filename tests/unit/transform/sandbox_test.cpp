/*
 * Runs transforms in real temporary directories and checks what is left on disk afterwards.
 * Fixture supplies an input file, a work directory and a fake Python provider that leaves a marker
 * file when it starts, so a test can tell whether a run got that far. The sandbox directory
 * belongs to a Sandbox object, which a successful run carries in its result; dropping that object
 * removes the directory. Other cases cover how sandbox names are allotted and swept, and how
 * output and receipt paths are resolved.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "fake_provider.hpp"
#include "temp_dir.hpp"
#include "transform/errors.hpp"
#include "transform/sandbox.hpp"

namespace vostrel_core::transform {

using testing::names_in;
using testing::TempDir;
using testing::write_fake_provider;
using testing::write_file;

namespace {

// Has to match the name the sandbox code builds from process ID and attempt number, because the
// tests use it both to predict names and to occupy them beforehand.
std::string sandbox_name(int attempt) {
    return ".vostrel-transform-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
}

// Inputs in a link-free directory and a fake provider beside them.
struct Fixture {
    // Members are initialised in this order, and root needs scratch to exist. Destruction runs the
    // other way, so the directory tree outlives the paths that point into it.
    TempDir scratch;
    // Staging refuses to follow links on the way to an input, and a system's temporary directory
    // may itself be reached through one, so the path is made canonical first.
    std::filesystem::path root = std::filesystem::canonical(scratch.path());
    std::filesystem::path work = root / "work";
    std::filesystem::path started = root / "started";
    Fixture() {
        std::filesystem::create_directory(work);
        write_file(root / "a.csv", "id\n1\n2\n");
    }
    // The marker is written before the request is looked at, so even a probe leaves it behind. The
    // body passed in is the answer to the execute request.
    std::filesystem::path provider(std::string_view execute_body) {
        return write_fake_provider(root, "open('" + started.string() +
                                             "', 'a').write('x')\n"
                                             "if request.get('operation') == 'probe': probe_ok()\n" +
                                             std::string(execute_body));
    }
    Result<TransformRun> run(const std::filesystem::path& python, std::string sql = "SELECT id FROM a ORDER BY id",
                             std::vector<TransformInputSpec> inputs = {}) {
        // An empty list stands for the usual single input a, so a caller that wants another file
        // passes its own list.
        if (inputs.empty())
            inputs.push_back(*TransformInputSpec::make("a", root / "a.csv", TransformSourceFormat::csv));
        return run_transform(inputs, sql, {}, "id", python, TransformLimits{}, Sandbox::create(work).value());
    }
};

// The doubled backslash leaves \n for Python to interpret, which turns the text into two JSON
// lines with the ids 1 and 2.
const char* kTwoRows = "execute_ok('{\"id\":1}\\n{\"id\":2}\\n', ID_SCHEMA)";

}  // namespace

TEST(TransformSandbox, CreatedPrivateWithTheFirstFreeAttempt) {
    TempDir dir;
    // With a umask of 0 nothing is masked out, so the 0700 checked below must come from the
    // sandbox code itself. The old mask is put back at once because it applies to the whole
    // process.
    mode_t old = ::umask(0);
    auto first = Sandbox::create(dir.path());
    ::umask(old);
    ASSERT_TRUE(first.ok()) << first.error().render();
    EXPECT_EQ(first->path().filename(), sandbox_name(0));
    struct stat st{};
    ::stat(first->path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Attempt 0 is held by first and 1 to 4 are occupied here, which makes 5 the lowest free
    // number.
    for (int i = 1; i < 5; ++i) std::filesystem::create_directory(dir / sandbox_name(i));
    std::filesystem::path fifth;
    {
        auto next = Sandbox::create(dir.path());
        ASSERT_TRUE(next.ok());
        fifth = next->path();
        EXPECT_EQ(fifth.filename(), sandbox_name(5));
        write_file(fifth / "inner", "x");
    }
    EXPECT_FALSE(std::filesystem::exists(fifth));  // dropped with its contents

    // Number 5 became free again when the sandbox above was dropped, so filling starts there. With
    // first still holding 0, every attempt below kSandboxAttempts is taken and creation has to
    // give up.
    for (int i = 5; i < kSandboxAttempts; ++i) std::filesystem::create_directory(dir / sandbox_name(i));
    EXPECT_EQ(Sandbox::create(dir.path()).error().render(), "cannot allocate transform sandbox");
}

TEST(TransformSandbox, SandboxesOfEndedProcessesGoBeforeANewOne) {
    TempDir dir;
    // The name carries the ID of a process that has already ended, which marks its directories as
    // left over.
    const std::string dead = ".vostrel-transform-" + std::to_string(vostrel_core::testing::ended_process_id());
    std::filesystem::create_directories(dir / (dead + "-0") / "temp");
    write_file(dir / (dead + "-0") / "00-a.csv", "id\n1\n");
    std::filesystem::create_directory(dir / (dead + "-7"));
    // This one carries the ID of the running test process, so the sweep must leave it alone and
    // the new sandbox gets attempt 1.
    std::filesystem::create_directory(dir / sandbox_name(0));
    auto sandbox = Sandbox::create(dir.path());
    ASSERT_TRUE(sandbox.ok());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{sandbox_name(0), sandbox_name(1)}));
}

TEST(TransformSandbox, ASuccessfulRunLeavesTheCanonicalOutputOnly) {
    Fixture f;
    auto run = f.run(f.provider(kTwoRows));
    ASSERT_TRUE(run.ok()) << run.error().render();
    // A copy is needed because run, and the sandbox in it, is replaced further down while the path
    // is still being checked.
    const auto sandbox = run->sandbox.path();
    EXPECT_EQ(names_in(sandbox), (std::vector<std::string>{"00-a.csv", "canonical.jsonl", "temp"}));
    EXPECT_EQ(run->output.rows, 2u);
    EXPECT_EQ(run->output.path, sandbox / "canonical.jsonl");
    EXPECT_EQ(run->provider.implementation, "vostrel-duckdb-python");
    EXPECT_EQ(run->sources[0].source.rows, 2u);
    auto expected = expected_output(run->output);
    EXPECT_EQ(expected.unique_ids, 2u);
    EXPECT_EQ(expected.output_content_id, run->output.output_content_id);
    // Assigning an error destroys the run held until now, and with it the sandbox that owns the
    // directory.
    run = make_error("dropped");
    EXPECT_FALSE(std::filesystem::exists(sandbox));
}

TEST(TransformSandbox, FailedRunsRemoveTheSandboxAndFailInOrder) {
    // An empty message means that the run must fail but its text is not compared. provider_started
    // tells whether the marker file is expected.
    struct Case {
        std::string body;
        std::string sql;
        bool missing_input;
        std::string message;
        bool provider_started;
    };
    // The first case is wrong in both input and SQL, so its message shows which check comes first.
    // The third provider claims 3 rows but delivers 2, the fourth returns ids in falling order,
    // and the last reports an error of its own.
    std::vector<Case> cases{
        // Staging comes before the SQL gate, which comes before any provider.
        {kTwoRows, "DROP TABLE a", true, "cannot open transform input without following path links", false},
        {kTwoRows, "DROP TABLE a", false, "transform SQL", false},
        {"execute_ok('{\"id\":1}\\n{\"id\":2}\\n', ID_SCHEMA, rows=3)", "SELECT id FROM a ORDER BY id", false,
         "provider metadata does not match the independently verified output", true},
        {"execute_ok('{\"id\":2}\\n{\"id\":1}\\n', ID_SCHEMA, rows=2)", "SELECT id FROM a", false, "", true},
        {"error('QUERY_EXECUTION_FAILED', 'boom', 'Fix it.')", "SELECT id FROM a ORDER BY id", false, "boom", true},
    };
    for (const auto& c : cases) {
        // A new fixture per case starts with an empty work directory and no marker, so nothing
        // carries over from the previous run.
        Fixture f;
        std::vector<TransformInputSpec> inputs;
        if (c.missing_input)
            inputs.push_back(*TransformInputSpec::make("a", f.root / "missing.csv", TransformSourceFormat::csv));
        auto run = f.run(f.provider(c.body), c.sql, inputs);
        ASSERT_FALSE(run.ok()) << c.body;
        if (!c.message.empty()) {
            EXPECT_TRUE(run.error().render().starts_with(c.message)) << run.error().render();
        }
        EXPECT_TRUE(names_in(f.work).empty()) << c.body;
        EXPECT_EQ(std::filesystem::exists(f.started), c.provider_started) << c.body;
        if (c.message.starts_with("provider metadata")) {
            EXPECT_TRUE(run.error().is<TransformDriftError>());
        }
    }
}

TEST(TransformSandbox, NewPathsAndReceiptPaths) {
    TempDir scratch;
    const auto root = std::filesystem::canonical(scratch.path());
    std::filesystem::create_directory(root / "data");
    write_file(root / "f", "x");
    write_file(root / "taken.jsonl", "x");
    std::filesystem::create_symlink(root / "nowhere", root / "dangling");
    std::filesystem::create_directory_symlink(root / "data", root / "link");

    // The link in the parent directory is resolved while the last component, which does not exist
    // yet, is appended as given.
    EXPECT_EQ(*resolve_new_path(root / "link" / "out.jsonl", "transform output"), root / "data" / "out.jsonl");
    char* old = ::getcwd(nullptr, 0);
    // A bare file name is taken relative to the current directory. The old one is restored before
    // anything is checked, since it is shared by the process and root is deleted at the end of the
    // test.
    ASSERT_EQ(::chdir(root.c_str()), 0);
    auto bare = resolve_new_path("out.jsonl", "transform output");
    ASSERT_EQ(::chdir(old), 0);
    std::free(old);
    EXPECT_EQ(*bare, root / "out.jsonl");
    // The dangling link counts as taken although its target does not exist, so a check that
    // followed the link would miss it. The path data/.. names root, which exists.
    for (const auto& taken : {root / "taken.jsonl", root / "data", root / "data" / "..", root / "dangling"})
        EXPECT_TRUE(resolve_new_path(taken, "transform output").error().is<core::OutputExistsError>()) << taken;
    // Because f is a regular file, f/.. leads nowhere and does not count as existing. What remains
    // is a path ending in "..", which cannot name a new file.
    EXPECT_EQ(resolve_new_path(root / "f" / "..", "transform plan").error().render(),
              "transform plan has no file name");
    EXPECT_TRUE(resolve_new_path(root / "missing" / "x", "transform plan")
                    .error()
                    .render()
                    .starts_with("cannot resolve transform plan parent directory: "));

    EXPECT_EQ(transform_receipt_path("/data/out.jsonl"), "/data/out.jsonl.vostrel.transform.json");
    // The byte 0xff is not valid UTF-8 and appears in the receipt name as the three bytes of
    // U+FFFD, the replacement character.
    EXPECT_EQ(transform_receipt_path("/data/o\xff.jsonl"), "/data/o\xef\xbf\xbd.jsonl.vostrel.transform.json");
}

}  // namespace vostrel_core::transform
