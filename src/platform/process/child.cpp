#include "platform/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vostrel_core::process {

namespace {

struct Pipe {
    fs::Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os();
    return Pipe{fs::Fd(fds[0]), fs::Fd(fds[1])};
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attr_ready = false, actions_ready = false;
    ~SpawnSetup() {
        if (attr_ready) posix_spawnattr_destroy(&attr);
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    }
};

Status spawn_status(int rc) {
    if (rc != 0) return Error::os(rc);
    return {};
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
    ExitStatus out;
    if (info.si_code == CLD_EXITED)
        out.code = info.si_status;
    else
        out.signal = info.si_status;
    return out;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.pid_ = -1;
}

Child::~Child() {
    // A child dropped while alive is killed and reaped rather than left behind.
    if (pid_ > 0 && !reaped_) {
        kill_group();
        (void)reap();
    }
}

Result<std::optional<ExitStatus>> Child::poll_exit() {
    if (reaped_) return std::optional<ExitStatus>(status_);
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::last_os();
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(status_from_siginfo(info));
}

Result<ExitStatus> Child::reap() {
    if (reaped_) return status_;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::last_os();
    reaped_ = true;
    status_ = status_from_siginfo(info);
    return status_;
}

void Child::kill_group() const {
    if (pid_ > 0) (void)::killpg(pid_, SIGKILL);
}

Result<Child> spawn(const Command& command) {
    Pipe in = TRY(make_pipe());
    Pipe out = TRY(make_pipe());
    Pipe err = TRY(make_pipe());

    std::vector<std::string> argv_text;
    argv_text.reserve(command.args.size() + 1);
    argv_text.push_back(command.program.native());
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = command.env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    TRY(spawn_status(posix_spawnattr_init(&setup.attr)));
    setup.attr_ready = true;
    TRY(spawn_status(posix_spawn_file_actions_init(&setup.actions)));
    setup.actions_ready = true;

    // New group led by the child; default signal dispositions and an
    // empty mask, whatever the parent blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    TRY(spawn_status(posix_spawnattr_setpgroup(&setup.attr, 0)));
    TRY(spawn_status(posix_spawnattr_setsigmask(&setup.attr, &none)));
    TRY(spawn_status(posix_spawnattr_setsigdefault(&setup.attr, &all)));
    TRY(spawn_status(posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)));

    // dup2 clears close-on-exec on the targets; the pipe ends themselves
    // stay close-on-exec and vanish at exec.
    TRY(spawn_status(posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0)));
    TRY(spawn_status(posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1)));
    TRY(spawn_status(posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2)));

    if (command.program.native().find('\0') != std::string::npos) return Error::os(EINVAL);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return Error::os(rc);

    Child child;
    child.pid_ = pid;
    child.stdin_ = std::move(in.write);
    child.stdout_ = std::move(out.read);
    child.stderr_ = std::move(err.read);
    return child;
}

}  // namespace vostrel_core::process
