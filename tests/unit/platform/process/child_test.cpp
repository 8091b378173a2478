/*
 * Starts real child processes and checks how they are set up, watched, ended and talked to over
 * pipes. The usual path is to spawn a child, take one of its pipe ends, read or write it under a
 * stop time, and poll for the exit before reaping. Two tests make this process a subreaper for a
 * while, so that orphaned grandchildren become its own children and their end can be observed. The
 * programs run are ordinary Linux tools, chiefly the shell.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/process/child.hpp"
#include "platform/process/stream.hpp"

using namespace vostrel_core;
using namespace std::chrono_literals;

namespace {

// The arguments leave out the program name, and the environment is empty, so a script sees nothing
// from the test's own environment.
process::Child start(std::vector<std::string> args, std::filesystem::path program = "/bin/sh") {
    auto child = process::spawn({program, std::move(args), {}});
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().render());
    return std::move(child).value();
}

// Polls every 5 ms with no time limit, so use it only for children that end by themselves. The
// child is left unreaped for the caller.
process::ExitStatus wait_exit(process::Child& child) {
    for (;;) {
        auto status = child.poll_exit();
        EXPECT_TRUE(status.ok());
        if (status.ok() && status->has_value()) return **status;
        std::this_thread::sleep_for(5ms);
    }
}

// Takes over the descriptor and reads until end of file, the byte bound or the time limit. A read
// error fails the test and yields an empty result.
process::BoundedRead read_all(fs::Fd fd, std::uint64_t bound = 1 << 20, std::chrono::milliseconds within = 5000ms) {
    process::StopTime stop(process::Clock::now() + within);
    auto got = process::read_until(std::move(fd), bound, stop);
    EXPECT_TRUE(got.ok());
    return got.ok() ? std::move(got).value() : process::BoundedRead{};
}

// Reaps a child of this process (an orphan, with this process a subreaper)
// once it has ended, killing it if it has not within two seconds.
std::optional<int> reap_within_two_seconds(pid_t pid) {
    int status = 0;
    pid_t reaped = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so 200 rounds of 10 ms make up
    // the two seconds.
    for (int i = 0; i < 200 && reaped == 0; ++i) {
        reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(10ms);
    }
    if (reaped == pid) return status;
    ::kill(pid, SIGKILL);
    return std::nullopt;
}

}  // namespace

TEST(ProcessChild, RunsWithTheGivenEnvironmentOnlyInItsOwnGroup) {
    auto child = start({}, "/usr/bin/env");
    // A group id equal to the child's own pid means it leads a new group, which is what lets a
    // group kill spare the test process.
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    auto out = read_all(child.take_stdout());
    EXPECT_EQ(out.bytes, "");
    EXPECT_TRUE(wait_exit(child).success());

    auto with_env = process::spawn({"/usr/bin/env", {}, {"ONLY=this"}});
    ASSERT_TRUE(with_env.ok());
    EXPECT_EQ(read_all(with_env->take_stdout()).bytes, "ONLY=this\n");
}

TEST(ProcessChild, ReportsExitCodesAndSignals) {
    auto three = start({"-c", "exit 3"});
    auto status = wait_exit(three);
    EXPECT_EQ(status.code, 3);
    EXPECT_FALSE(status.success());
    // Polling does not reap: the status is still there to reap.
    auto reaped = three.reap();
    ASSERT_TRUE(reaped.ok());
    EXPECT_EQ(reaped->code, 3);

    // The shell sends the signal to itself, as $$ is its own pid, so it ends by a signal and not
    // with an exit code.
    auto killed = start({"-c", "kill -9 $$"});
    EXPECT_EQ(wait_exit(killed).signal, SIGKILL);
}

TEST(ProcessChild, MissingProgramIsTheStartsOwnError) {
    auto child = process::spawn({"/nonexistent/program", {}, {}});
    ASSERT_FALSE(child.ok());
    // The failure arrives as an error of the spawn call, with its errno, and not as the exit code
    // of a child.
    EXPECT_EQ(child.error().os_errno(), ENOENT);
}

// Blocked and ignored signals survive exec, so a child would inherit both unless the spawn resets
// them. SIGTERM is blocked and SIGINT ignored only around the spawn.
TEST(ProcessChild, StartsWithDefaultSignalsWhateverTheParentBlocksOrIgnores) {
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old_mask);
    struct sigaction ignore{}, old_int{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    auto child = process::spawn({"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {}});
    // Both settings are restored before the first assertion, which would otherwise leave later
    // tests with them when it returns early.
    sigaction(SIGINT, &old_int, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ASSERT_TRUE(child.ok()) << child.error().render();
    EXPECT_EQ(read_all(child->take_stdout()).bytes, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_TRUE(wait_exit(*child).success());
}

TEST(ProcessChild, DiesWithTheProcessThatStartedIt) {
    // The orphan comes back to this process, which can then see it end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Carries the grandchild's pid back from the forked starter, since memory is not shared after
    // the fork.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t starter = ::fork();
    if (starter == 0) {
        auto child = process::spawn({"/bin/sleep", {"60"}, {}});
        // A failed spawn is sent as -1, which the parent's check for a positive pid turns into a
        // test failure.
        pid_t pid = child.ok() ? child->pid() : -1;
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    pid_t grandchild = -1;
    ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(report[0]);
    ::close(report[1]);
    ASSERT_GT(grandchild, 0);
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    // Waiting works only now: with the starter gone, the grandchild has been handed to this
    // process. Left alone, the sleep would run for 60 seconds, so an end within two shows that the
    // starter's death killed it.
    auto status = reap_within_two_seconds(grandchild);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(ProcessChild, KillGroupEndsBackgroundProcessesHoldingThePipe) {
    // The orphaned sleep comes back to this process, which reaps it here
    // rather than waiting for a far reaper that may leave it a zombie.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The background sleep keeps standard output open after the shell exits.
    auto child = start({"-c", "sleep 60 & echo $!; exit 0"});
    EXPECT_TRUE(wait_exit(child).success());
    // The shell has exited but is not yet reaped, so its pid, which names the group, cannot have
    // been reused.
    child.kill_group();
    auto out = read_all(child.take_stdout(), 1 << 20, 5000ms);
    // End of file, not the time limit, must end the read: once the sleep is dead, nobody holds the
    // write end.
    EXPECT_FALSE(out.stopped);
    ASSERT_TRUE(child.reap().ok());
    pid_t background = std::stoi(out.bytes);
    auto status = reap_within_two_seconds(background);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(ProcessStream, ReaderStopsWhenAnEscapedProcessKeepsThePipeOpen) {
    // setsid takes the sleep out of the group, so killing the group leaves it.
    auto child = start({"-c", "setsid sleep 60 & echo $!; sleep 0.3; exit 0"});
    // The shell's 0.3 second pause gives setsid time to leave the group before the kill below.
    EXPECT_TRUE(wait_exit(child).success());
    child.kill_group();
    auto begin = std::chrono::steady_clock::now();
    auto out = read_all(child.take_stdout(), 1 << 20, 300ms);
    // The limit was 300 ms; the wider bound allows for a slow machine yet stays far below the 60
    // second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2000ms);
    EXPECT_TRUE(out.stopped);
    // What was read before the stop is still returned, here the pid needed to end the sleep.
    pid_t escaped = std::stoi(out.bytes);
    ::kill(escaped, SIGKILL);
}

TEST(ProcessStream, ReadsAtMostOneByteOverTheBound) {
    // The extra byte is how an overrun is told from an exact fit: with a bound of 10, both 11 and
    // 200000 bytes return 11, while 10 bytes return 10 and no overrun.
    for (auto [bytes, bound, exceeded] : {std::tuple{10, 10, false}, {11, 10, true}, {200000, 10, true}}) {
        auto child = start({"-c", "head -c " + std::to_string(bytes) + " /dev/zero"});
        auto out = read_all(child.take_stdout(), bound);
        EXPECT_EQ(out.exceeded, exceeded) << bytes;
        EXPECT_EQ(out.bytes.size(), std::min<std::size_t>(bytes, bound + 1)) << bytes;
        child.kill_group();
    }
}

TEST(ProcessStream, WriterReportsAClosedOrStalledReaderAsErrors) {
    // One mebibyte is more than a pipe holds by default, so the write cannot finish unless
    // somebody reads.
    const std::string request(1 << 20, 'x');
    // The reader exits at once: the write fails with EPIPE and no signal ends us.
    auto quits = start({"-c", "exit 0"});
    process::StopTime stop(process::Clock::now() + 5000ms);
    auto closed = process::write_until(quits.take_stdin(), request, stop);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().os_errno(), EPIPE);

    // The reader never reads: the stop time ends the write.
    auto stalls = start({"-c", "sleep 30"});
    process::StopTime soon(process::Clock::now() + 200ms);
    auto stalled = process::write_until(stalls.take_stdin(), request, soon);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().os_errno(), ETIMEDOUT);
    stalls.kill_group();
}

TEST(ProcessStream, StopTimeOnlyMovesEarlier) {
    auto now = process::Clock::now();
    process::StopTime stop(now + 10s);
    stop.bring_forward(now + 1s);
    // Later than the time already set, so it must change nothing.
    stop.bring_forward(now + 5s);
    EXPECT_EQ(stop.get(), now + 1s);
}
