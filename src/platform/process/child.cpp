#include "platform/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

// What the child needs between fork and exec, prepared beforehand: the
// child may only make async-signal-safe calls.
struct ExecSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    int stdin_fd, stdout_fd, stderr_fd;
    int report_fd;  // close-on-exec: end of file tells the parent exec worked
    pid_t parent;
};

[[noreturn]] void report_and_exit(int report_fd, int error) {
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

// Moves fd to a descriptor above the standard three, so the dup2 calls
// below cannot overwrite a pipe end that happens to sit at 0, 1 or 2.
int above_standard(int fd, int report_fd) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) report_and_exit(report_fd, errno);
    return moved;
}

[[noreturn]] void exec_child(const ExecSetup& s) {
    // Every signal is still blocked here (the parent blocked them before
    // fork), so no handler of the parent's runs before the reset.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &fallback, nullptr);
    if (::setpgid(0, 0) != 0) report_and_exit(s.report_fd, errno);
    // Killed when the parent dies, however it dies. If it died before the
    // request took effect, the child already belongs to another parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(s.report_fd, errno);
    if (::getppid() != s.parent) ::_exit(127);
    const int from[3] = {above_standard(s.stdin_fd, s.report_fd), above_standard(s.stdout_fd, s.report_fd),
                         above_standard(s.stderr_fd, s.report_fd)};
    // dup2 clears close-on-exec on the targets; every other descriptor is
    // close-on-exec and vanishes at exec.
    for (int target = 0; target < 3; ++target)
        if (::dup2(from[target], target) < 0) report_and_exit(s.report_fd, errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.program, s.argv, s.envp);
    report_and_exit(s.report_fd, errno);
}

// The child's report: 0 once exec succeeded, else the errno that stopped it.
int read_report(const fs::Fd& report) {
    int error = 0;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&error);
    while (got < sizeof error) {
        ssize_t n = ::read(report.get(), bytes + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof error ? error : 0;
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
    if (command.program.native().find('\0') != std::string::npos) return Error::os(EINVAL);
    Pipe in = TRY(make_pipe());
    Pipe out = TRY(make_pipe());
    Pipe err = TRY(make_pipe());
    Pipe report = TRY(make_pipe());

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

    const ExecSetup setup{command.program.c_str(), argv.data(),     envp.data(),        in.read.get(),
                          out.write.get(),         err.write.get(), report.write.get(), ::getpid()};
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(setup);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return Error::os(fork_error);

    report.write = fs::Fd();
    if (int exec_error = read_report(report.read); exec_error != 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return Error::os(exec_error);
    }
    Child child;
    child.pid_ = pid;
    child.stdin_ = std::move(in.write);
    child.stdout_ = std::move(out.read);
    child.stderr_ = std::move(err.read);
    return child;
}

}  // namespace vostrel_core::process
