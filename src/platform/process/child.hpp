// Child processes with piped standard streams in a process group of their
// own: started from an explicit argument list and environment, polled for
// their exit without reaping, killed as a group.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::process {

struct Command {
    std::filesystem::path program;  // run as given, never searched on PATH
    std::vector<std::string> args;  // argv[1..]
    std::vector<std::string> env;   // "NAME=value" entries; empty means none at all
};

// How a child ended.
struct ExitStatus {
    int code = 0;    // exit code, when it exited
    int signal = 0;  // terminating signal, or 0
    bool success() const { return signal == 0 && code == 0; }
};

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // The parent's ends of the child's standard streams; each can be taken once.
    fs::Fd take_stdin() { return std::move(stdin_); }
    fs::Fd take_stdout() { return std::move(stdout_); }
    fs::Fd take_stderr() { return std::move(stderr_); }

    // Whether the child has ended, without blocking and without reaping it,
    // so its process group id stays reserved until reap().
    Result<std::optional<ExitStatus>> poll_exit();
    // Waits for the child and reaps it; safe to call once it was reaped.
    Result<ExitStatus> reap();
    // SIGKILL to every process of the child's group; failures are ignored.
    void kill_group() const;

private:
    friend Result<Child> spawn(const Command& command);
    Child() = default;

    pid_t pid_ = -1;
    bool reaped_ = false;
    ExitStatus status_;
    fs::Fd stdin_, stdout_, stderr_;
};

// Starts the command with three pipes as its standard streams, in a new
// process group whose id is the child's pid, with default signal
// dispositions and an empty signal mask. The child is sent SIGKILL when the
// thread that started it ends, so it never outlives this process, however
// this process ends. Every descriptor the parent keeps is close-on-exec. A
// program that cannot be executed is the start's own error.
Result<Child> spawn(const Command& command);

}  // namespace vostrel_core::process
