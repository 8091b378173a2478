/*
 * Runs real child processes to check how a transform provider is started, fed its request, timed
 * out and cleaned up. Python scripts written to disk take the interpreter's place, and ProviderRun
 * supplies the sandbox, the limits and a request that agrees with them. The tests then look at
 * three things: the returned result, whether the candidate file is still there, and whether
 * processes whose ids the scripts saved have ended. A request needs a candidate path that does not
 * exist yet, so a test that runs twice in one sandbox must remove what the first run left.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fake_provider.hpp"
#include "temp_dir.hpp"
#include "transform/errors.hpp"
#include "transform/provider_process.hpp"
#include "transform/staging.hpp"

namespace vostrel_core::transform {

using namespace std::chrono_literals;
using testing::read_file;
using testing::reason_of;
using testing::TempDir;
using testing::write_fake_provider;
using testing::write_file;

namespace {

// Polls until the process has ended or the limit passes. A zombie counts as ended, because its id
// stays valid until some parent reaps it and kill alone would still report it.
bool gone_or_zombie_within(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Signal 0 delivers nothing and only tests whether the process id exists.
        if (::kill(pid, 0) != 0) return true;
        // A killed child whose parent is gone waits as a zombie until init
        // reaps it, which a loaded machine may take a while to do.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // The read fails if the process vanished after the kill check; the next round then sees it
        // gone.
        if (std::getline(stat, line)) {
            // The state letter follows the command name, which is in brackets and may itself hold
            // spaces or brackets, so the search runs from the end. In "42 (sleep) Z 1" the last
            // bracket is at index 9 and the state at 11.
            auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A sandbox with one staged input, a temp directory and a request for it.
struct ProviderRun {
    // Scripts and pid files live here and not in the sandbox, where an extra file beside the
    // candidate makes a run fail.
    TempDir tools;
    TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    std::filesystem::path candidate = dir / "provider-candidate.jsonl";
    std::vector<StagedTransformSource> sources;
    TransformLimits limits;
    ProviderRun() {
        // These five bytes match the 5 given in the source record below.
        write_file(dir / "00-a.csv", "id\n1\n");
        std::filesystem::create_directory(dir / "temp");
        sources.push_back(
            {TransformSource{"a", "/data/a.csv", TransformSourceFormat::csv, 5, 1, "source_1"}, dir / "00-a.csv"});
    }
    // Reads sources and limits at the time of the call, so a test can change them first. The
    // result is dereferenced unchecked: the paths must be acceptable, which means that temp exists
    // and the candidate does not.
    ProviderRequest request(std::string sql = "SELECT id FROM a ORDER BY id") const {
        auto identity = TransformProviderIdentity::create("0.9.0", "1.0.0", "CPython", "3.11.7");
        return *ProviderRequest::execute("correlation_1", *identity, sources, std::move(sql), {}, "id", candidate,
                                         dir / "temp", limits, "sql_1");
    }
    // Writes the script anew and builds a fresh request on each call, so one ProviderRun can run
    // several bodies in turn.
    Result<ProviderExecutionSummary> execute(std::string_view body, std::chrono::nanoseconds deadline = 10s) {
        return execute_transform_provider(write_fake_provider(tools.path(), body), request(), deadline);
    }
};

}  // namespace

// The script saves what it was started with to a side file before it answers, and the test
// compares that record with what the launcher should pass.
TEST(ProviderProcess, StartsTheModuleIsolatedWithAnEmptyEnvironmentAndSendsTheProbe) {
    TempDir dir;
    const auto seen = dir / "seen.json";
    // The raw string is closed and reopened to splice the path of the side file into the Python
    // text.
    auto python = write_fake_provider(dir.path(), R"PY(
with open(")PY" + seen.string() + R"PY(", "w") as f:
    json.dump({"args": sys.argv[1:], "env": open("/proc/self/environ", "rb").read().decode(),
               "pgid_is_pid": os.getpgid(0) == os.getpid(), "stdin": raw.decode()}, f)
probe_ok()
)PY");
    TransformLimits limits;
    auto identity = probe_transform_provider(python, limits);
    ASSERT_TRUE(identity.ok()) << identity.error().render();
    EXPECT_EQ(identity->implementation, "vostrel-duckdb-python");
    auto record = json::parse(read_file(seen));
    ASSERT_TRUE(record.ok());
    const auto& args = record->find("args")->as_array();
    // The interpreter is itself a script here, so the options meant for Python arrive as plain
    // arguments and can be counted.
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0].as_string(), "-I");
    EXPECT_EQ(args[1].as_string(), "-m");
    EXPECT_EQ(args[2].as_string(), "vostrel.providers.duckdb");
    // /proc/self/environ holds the environment as it was at start, so variables set later by
    // Python itself do not show up.
    EXPECT_EQ(record->find("env")->as_string(), "");
    // Leading its own process group is what lets a single signal reach the provider and the
    // children it started.
    EXPECT_TRUE(record->find("pgid_is_pid")->as_bool());
    EXPECT_EQ(record->find("stdin")->as_string(), probe_request(limits));
}

TEST(ProviderProcess, ChecksTheInterpreterPathBeforeStarting) {
    TempDir dir;
    auto python = write_fake_provider(dir.path(), "answer({'argv0': sys.argv[0]}, 3)");
    std::filesystem::create_symlink(python, dir / "link-python");
    std::filesystem::create_directory(dir / "adir");
    // A link is followed for the check and started under its own path.
    EXPECT_TRUE(validate_provider_executable(dir / "link-python").ok());
    // The path comes back as given, not resolved. Python finds its virtual environment from the
    // path it is started by, so following the link would lose it.
    EXPECT_EQ(*validate_provider_executable(dir / "link-python"), dir / "link-python");
    EXPECT_EQ(reason_of(validate_provider_executable(dir / "adir").error()),
              "provider executable must be a regular file");
    auto bare = validate_provider_executable("no-such-python-here");
    ASSERT_FALSE(bare.ok());
    // Only the fixed start of the message is compared; the rest is left open.
    EXPECT_TRUE(bare.error().render().starts_with("cannot resolve transform provider executable: "));
}

// The script starts a sleeper in its own group, saves the sleeper's id and then hangs. Killing
// just the provider would leave the sleeper running for 60 seconds, far beyond the 2 seconds
// allowed at the end.
TEST(ProviderProcess, ProbeTimeoutKillsTheWholeGroup) {
    TempDir dir;
    const auto pidfile = dir / "background.pid";
    auto python = write_fake_provider(dir.path(), R"PY(
import subprocess, time
child = subprocess.Popen(["/bin/sleep", "60"])
open(")PY" + pidfile.string() + R"PY(", "w").write(str(child.pid))
time.sleep(60)
)PY");
    auto begin = std::chrono::steady_clock::now();
    auto identity = probe_transform_provider(python, TransformLimits{});
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(identity.ok());
    auto* timeout = identity.error().find<TransformProviderTimeoutError>();
    ASSERT_NE(timeout, nullptr) << identity.error().render();
    EXPECT_EQ(identity.error().render(), "transform provider execution exceeded limit 5 seconds");
    EXPECT_EQ(timeout->limit_milliseconds(), 5000u);
    // The lower bound shows that the probe waited out its whole limit instead of failing early;
    // the upper one leaves 3 seconds for killing and reaping on a busy machine.
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(gone_or_zombie_within(std::stoi(read_file(pidfile)), 2000ms));
}

// The sleeper's output goes to /dev/null, so it does not hold the provider's pipes open and the
// run can succeed. It must still be ended, though nothing timed out.
TEST(ProviderProcess, BackgroundProcessesInTheGroupEndWithASuccessfulRun) {
    ProviderRun run;
    const auto pidfile = run.tools / "background.pid";
    auto summary = run.execute(R"PY(
import subprocess
child = subprocess.Popen(["/bin/sleep", "60"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
open(")PY" + pidfile.string() + R"PY(", "w").write(str(child.pid))
execute_ok('{"id":1}\n', ID_SCHEMA)
)PY");
    ASSERT_TRUE(summary.ok()) << summary.error().render();
    EXPECT_EQ(summary->rows, 1u);
    // The line {"id":1} has eight characters and the newline makes nine.
    EXPECT_EQ(summary->bytes, 9u);
    EXPECT_EQ(summary->candidate_path, run.candidate);
    EXPECT_TRUE(gone_or_zombie_within(std::stoi(read_file(pidfile)), 2000ms));
}

TEST(ProviderProcess, ExecutionDeadlineAndEscapedPipeHoldersAreBounded) {
    ProviderRun run;
    // This script never writes a candidate, so the second run below can use the same sandbox.
    auto slow = run.execute("import time\ntime.sleep(60)", 1s);
    ASSERT_FALSE(slow.ok());
    EXPECT_TRUE(slow.error().is<TransformProviderTimeoutError>());
    EXPECT_EQ(slow.error().render(), "transform provider execution exceeded limit 1 seconds");

    // A process in a session of its own keeps standard output open after
    // the provider exits: the readers give up after the grace.
    const auto pidfile = run.tools / "escaped.pid";
    auto begin = std::chrono::steady_clock::now();
    auto held = run.execute(R"PY(
import subprocess
child = subprocess.Popen(["/bin/sleep", "60"], start_new_session=True)
open(")PY" + pidfile.string() +
                            R"PY(", "w").write(str(child.pid))
execute_ok('{"id":1}\n', ID_SCHEMA)
)PY");
    // Well under the default deadline of 10 seconds, so it is the grace period and not the
    // deadline that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(reason_of(held.error()), "provider stream stayed open after the provider ended");
    // The script had written a complete candidate, yet a failed run must not leave it behind.
    EXPECT_FALSE(std::filesystem::exists(run.candidate));
    ::kill(std::stoi(read_file(pidfile)), SIGKILL);
}

TEST(ProviderProcess, StandardOutputIsReadUpToItsBound) {
    ProviderRun run;
    // The answer padded with trailing spaces to exactly the bound.
    const std::string body = R"PY(
with open(request["candidate_path"], "w") as f: f.write('{"id":1}\n')
text = json.dumps(dict(base("ok"), provider=request["expected_provider"], schema=ID_SCHEMA, rows=1, bytes=9,
                       candidate_complete=True))
answer(text + " " * (BOUND - len(text)))
)PY";
    // Set before execute, which copies the limits into the request it builds.
    run.limits.provider_stdout_bytes = 2000;
    // The body starts with a line break, so the assignment becomes a Python line of its own. The
    // padding is BOUND minus the length of the text: 2000 bytes just fit and 2001 are one too
    // many.
    EXPECT_TRUE(run.execute("BOUND = 2000" + body).ok());
    // The accepted run leaves its candidate, and a new request refuses a path that exists.
    std::filesystem::remove(run.candidate);
    auto over = run.execute("BOUND = 2001" + body);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(reason_of(over.error()), "provider stream exceeded its bound");
    EXPECT_FALSE(std::filesystem::exists(run.candidate));
}

TEST(ProviderProcess, UnsuccessfulExitsReportOnlyTheDiagnosticByteCount) {
    ProviderRun run;
    // os._exit skips Python's own flushing, so the text must be flushed by hand to reach the pipe.
    // Its seven characters show up in the message only as the number 7.
    auto quiet = run.execute("sys.stderr.write('secret!'); sys.stderr.flush(); os._exit(3)");
    ASSERT_FALSE(quiet.ok());
    EXPECT_EQ(quiet.error().render(),
              "transform provider protocol failed: provider exited unsuccessfully (diagnostic bytes: 7)");

    // Here the provider reports its failure as a structured answer, so the code and remediation
    // come through instead of a byte count.
    auto failed = run.execute("error('QUERY_EXECUTION_FAILED', 'query failed', 'Fix the query.')");
    ASSERT_FALSE(failed.ok());
    auto* execution = failed.error().find<TransformProviderExecutionError>();
    ASSERT_NE(execution, nullptr);
    EXPECT_EQ(execution->code, "QUERY_EXECUTION_FAILED");
    EXPECT_EQ(execution->remediation, "Fix the query.");
}

TEST(ProviderProcess, AProviderThatClosesItsInputEarlyFailsTheWrite) {
    ProviderRun run;
    // Called for the path it returns; the script text is replaced just below.
    auto python = write_fake_provider(run.tools.path(), "", "unused");
    // The prelude reads stdin; this one closes it unread and waits.
    write_file(python, "#!" + vostrel_core::testing::test_python().string() +
                           "\nimport os, time\nos.close(0)\ntime.sleep(0.3)\nos._exit(0)\n");
    // The padding is 1,048,576 characters inside an SQL comment, far more than a pipe buffers by
    // default, so the write cannot finish before the reader closes. The short sleep keeps the
    // child alive meanwhile, so the error comes from the write.
    auto summary =
        execute_transform_provider(python, run.request("SELECT id FROM a -- " + std::string(1 << 20, 'x')), 10s);
    ASSERT_FALSE(summary.ok());
    EXPECT_TRUE(summary.error().render().starts_with("cannot write bounded transform provider request: "))
        << summary.error().render();
}

TEST(ProviderProcess, TheCandidateAndTheSandboxAreCheckedAfterTheAnswer) {
    // One script body and what must follow from it. The last member says whether something is
    // still at the candidate path afterwards, since some refusals leave it in place.
    struct Case {
        std::string body;
        std::string reason;  // empty: accepted
        bool candidate_left;
    };
    // Claims a complete candidate of nine bytes without writing one.
    const std::string answer_only =
        "answer(dict(base('ok'), provider=request['expected_provider'], schema=ID_SCHEMA, rows=1, bytes=9, "
        "candidate_complete=True))";
    // The first two bodies write the same extra file: beside the candidate it is refused, inside
    // the temp directory it is allowed.
    std::vector<Case> cases{
        {"open(os.path.join(os.path.dirname(request['candidate_path']), 'log.txt'), 'w').write('x')\n"
         "execute_ok('{\"id\":1}\\n', ID_SCHEMA)",
         "provider created an unexpected sandbox entry", false},
        {"open(os.path.join(request['temp_directory'], 'log.txt'), 'w').write('x')\n"
         "execute_ok('{\"id\":1}\\n', ID_SCHEMA)",
         "", true},
        {answer_only, "candidate output is missing", false},
        {"os.mkdir(request['candidate_path'])\n" + answer_only, "candidate output is not a regular file", true},
        {"execute_ok('{\"id\":1}\\n', ID_SCHEMA, rows=5)", "provider response does not match the request contract",
         false},
        {"open(request['candidate_path'], 'w').write('x')\nanswer('{}')", "stdout has an invalid schema", true},
    };
    for (const auto& c : cases) {
        // A fresh sandbox for each case, because several leave an entry at the candidate path.
        ProviderRun run;
        // The body that reports rows=5 is thus one over the limit.
        run.limits.output_rows = 4;
        auto summary = run.execute(c.body);
        if (c.reason.empty()) {
            EXPECT_TRUE(summary.ok()) << c.body << ": " << summary.error().render();
        } else {
            ASSERT_FALSE(summary.ok()) << c.body;
            EXPECT_EQ(reason_of(summary.error()), c.reason) << c.body;
        }
        EXPECT_EQ(std::filesystem::exists(run.candidate), c.candidate_left) << c.body;
    }
}

// An execution's provider runs before its request comes, and one that is
// never given a request ends with its group.
TEST(ProviderProcess, AProviderStartedAheadRunsOnceItsRequestComes) {
    ProviderRun run;
    const auto started = run.tools / "started";
    const auto python = run.tools / "fake-python";
    // The pid is written before the prelude reads standard input, so the file proves that the
    // process runs while no request has been sent. Appending with a trailing space lets later
    // starts add to the list, as in "101 102 ".
    write_file(python, "#!" + vostrel_core::testing::test_python().string() + "\nimport os\nopen('" + started.string() +
                           "', 'a').write(str(os.getpid()) + ' ')\n" +
                           std::string(vostrel_core::testing::kFakePrelude) +
                           "execute_ok('{\"id\":1}\\n', ID_SCHEMA)\n");
    ::chmod(python.c_str(), 0755);
    // Waits until at least count starts are recorded and returns the newest pid, or 0 after 20
    // seconds. The file is never cleared, so the second start is awaited with a count of 2.
    const auto started_once = [&](std::size_t count) {
        auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream in(started);
            std::vector<pid_t> pids;
            for (pid_t pid; in >> pid;) pids.push_back(pid);
            if (pids.size() >= count) return pids.back();
            std::this_thread::sleep_for(5ms);
        }
        return pid_t{0};
    };

    StartedProvider ahead = start_transform_provider(python);
    ASSERT_NE(started_once(1), 0);
    // The started provider is moved in, so the execution takes over its process.
    auto summary = execute_transform_provider(std::move(ahead), run.request(), 10s);
    ASSERT_TRUE(summary.ok()) << summary.error().render();
    EXPECT_EQ(summary->rows, 1u);

    pid_t unused = 0;
    {
        // The inner block ends the object's life without a request; the pid is copied out so that
        // it can be checked afterwards.
        StartedProvider dropped = start_transform_provider(python);
        unused = started_once(2);
        ASSERT_NE(unused, 0);
    }
    EXPECT_TRUE(gone_or_zombie_within(unused, 2000ms));

    // A provider that cannot be started fails the execution as it would have.
    std::filesystem::remove(run.candidate);
    // The start call itself reports nothing. The error comes out here, and the old candidate had
    // to go first or the request could not be built.
    auto missing = execute_transform_provider(start_transform_provider("no-such-python-here"), run.request(), 10s);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().render().starts_with("cannot resolve transform provider executable: "));
}

}  // namespace vostrel_core::transform
