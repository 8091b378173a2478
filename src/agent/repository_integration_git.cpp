// The Git commands of repository integration.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/repository_integration.hpp"
#include "platform/fs/posix.hpp"
#include "platform/process/capture.hpp"
#include "platform/process/child.hpp"
#include "platform/utf8.hpp"

// Runs Git for repository integration and turns its exit codes and output into answers. Each
// command goes through run_git, which finds the program, fixes its environment and captures both
// output streams. Callers then check the exit code and read text through bounded_stdout, which
// enforces the size and UTF-8 rules. On top of these sit the worktree root lookup, the hooks path
// setting (preflight, set, verify) and the comparison of a dataset with the index. The only
// command here that changes the repository is the one in set_hook_config.
extern char** environ;

namespace vostrel_core::agent {

namespace {

// The first executable "git" on the search path.
Result<Path> find_git() {
    // An empty entry means the current directory, and the loop runs while start equals the size so
    // that a trailing colon counts as one: "/a:" tries /a/git, then ./git.
    const char* search = std::getenv("PATH");
    std::string_view dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        Path dir(std::string(dirs.substr(start, end - start)));
        start = end + 1;
        if (dir.empty()) dir = ".";
        Path candidate = dir / "git";
        struct stat st;
        // A directory can pass the X_OK test too, hence the demand for a regular file; stat
        // follows links, so a linked git is accepted.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return Error::os(ENOENT);
}

// The caller's environment, with pathspecs taken literally: a dataset named
// "data[1].jsonl" or ":!x" names only itself.
std::vector<std::string> git_environment() {
    std::vector<std::string> env;
    // Any inherited setting is dropped first, so the appended one is the only entry with that
    // name.
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with("GIT_LITERAL_PATHSPECS=")) env.emplace_back(*e);
    env.emplace_back("GIT_LITERAL_PATHSPECS=1");
    return env;
}

// False for a command ended by a signal, whatever the code asked for.
bool exited_with(const GitOutcome& o, int code) { return o.exit_code && *o.exit_code == code; }

// The trimmed output of a finished command that must exit 0 with exactly `expected`.
Result<bool> answers(const Path& root, const std::vector<std::string>& args, std::string_view expected) {
    GitOutcome o = TRY(run_git(root, args));
    if (!exited_with(o, 0)) return false;
    return TRY(bounded_stdout(o)) == expected;
}

}  // namespace

// A nonzero exit is not an error here: it comes back in the outcome for the caller to judge.
// Errors are kept for failing to find, start, capture or reap Git.
Result<GitOutcome> run_git(const Path& dir, const std::vector<std::string>& args) {
    process::Command command;
    command.program = TRY_CTX(find_git(), "cannot start Git");
    command.args = {"-C", dir.native()};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = git_environment();
    process::Child child = TRY_CTX(process::spawn(command), "cannot start Git");
    // Git reads nothing: its standard input ends at once.
    {
        fs::Fd in = child.take_stdin();
    }
    // One byte above the limit is allowed through, so output of exactly 65536 bytes is still
    // complete and accepted by bounded_stdout.
    Result<process::Captured> captured =
        process::capture_both(child.take_stdout(), child.take_stderr(), kGitOutputLimit + 1);
    // The child is reaped before the capture result is looked at, so a failed capture leaves no
    // zombie behind.
    process::ExitStatus status = TRY_CTX(child.reap(), "cannot start Git");
    if (!captured) return std::move(captured).error().context("cannot start Git");
    GitOutcome outcome;
    if (status.signal == 0) outcome.exit_code = status.code;
    outcome.out = std::move(captured->out.bytes);
    outcome.err = std::move(captured->err.bytes);
    outcome.out_bytes = captured->out.total;
    outcome.err_bytes = captured->err.total;
    return outcome;
}

// Standard error is held to the same limit although its text is not returned. Some callers drop
// the result and call this only for its checks.
Result<std::string> bounded_stdout(const GitOutcome& o) {
    if (o.out_bytes > kGitOutputLimit || o.err_bytes > kGitOutputLimit)
        return make_error("Git output exceeds its size limit");
    if (!utf8::is_valid(o.out))
        return make_error(utf8::invalid_sequence_message(o.out)).context("Git output is not valid UTF-8");
    return std::string(utf8::trim_white_space(o.out));
}

Result<Path> resolve_git_root(const Path& root) {
    // lstat does not follow a link, so a root that is itself a symbolic link is refused.
    struct stat st = TRY_CTX(fs::lstat(root), "cannot inspect repository root");
    if (!S_ISDIR(st.st_mode)) return make_error("repository root must be a real directory");
    Path canonical = TRY_CTX(fs::canonicalize(root), "cannot resolve repository root");
    if (!TRY(answers(canonical, {"rev-parse", "--is-inside-work-tree"}, "true")))
        return make_error("repository root must belong to a non-bare Git worktree");
    GitOutcome top = TRY(run_git(canonical, {"rev-parse", "--show-toplevel"}));
    if (!exited_with(top, 0)) return make_error("cannot resolve Git worktree root");
    std::string text = TRY(bounded_stdout(top));
    // A subdirectory given as root yields the top of its worktree. The result is canonical, which
    // the component comparison in verify_dataset_index_matches_worktree relies on.
    return TRY_CTX(fs::canonicalize(Path(text)), "cannot resolve Git worktree root");
}

Status preflight_hook_config(const Path& root, bool hook) {
    if (!hook) return {};
    GitOutcome o = TRY(run_git(root, {"config", "--local", "--get", "core.hooksPath"}));
    if (!o.exit_code) return repository_conflict();
    // Exit code 1 means the key is unset, so the install is free to set it. A value other than
    // kHooksPath belongs to someone else and is a conflict.
    if (*o.exit_code == 1) return {};
    if (*o.exit_code != 0) return repository_conflict();
    if (TRY(bounded_stdout(o)) != kHooksPath) return repository_conflict();
    return {};
}

Status verify_hook_config(const Path& root) {
    GitOutcome o = TRY(run_git(root, {"config", "--local", "--get", "core.hooksPath"}));
    // Unlike in the preflight, an unset key is a conflict here, since the hook should already be
    // active.
    if (!exited_with(o, 0)) return repository_conflict();
    if (TRY(bounded_stdout(o)) != kHooksPath) return repository_conflict();
    return {};
}

// Replaces a single existing value, so preflight_hook_config must have accepted the current one
// first.
Status set_hook_config(const Path& root) {
    GitOutcome o = TRY(run_git(root, {"config", "--local", "core.hooksPath", std::string(kHooksPath)}));
    if (!exited_with(o, 0)) return make_error("cannot activate repository-managed Git hooks");
    TRY(bounded_stdout(o));
    return {};
}

Status verify_dataset_index_matches_worktree(const Path& root, const Path& dataset) {
    Path canonical = TRY_CTX(fs::canonicalize(dataset), "cannot resolve bound workspace dataset");
    auto r = root.begin();
    auto d = canonical.begin();
    // Compares whole components, so /r/w2 is not taken to lie inside /r/w. A dataset outside the
    // root passes, as this worktree's index does not cover it. With root /r/w, /r/w/data/a.jsonl
    // gives data/a.jsonl, and the root itself gives ".".
    for (; r != root.end(); ++r, ++d)
        if (d == canonical.end() || *r != *d) return {};
    Path relative;
    for (; d != canonical.end(); ++d) relative /= *d;
    std::string rel = relative.empty() ? std::string(".") : relative.native();

    GitOutcome head = TRY(run_git(root, {"rev-parse", "--verify", "HEAD"}));
    TRY(bounded_stdout(head));
    if (exited_with(head, 0)) {
        // A path removed from the index no longer shows up in the plain diff below, so staged
        // deletions need their own comparison with HEAD. With --quiet, exit code 1 means a
        // difference was found and 0 means none.
        GitOutcome staged = TRY(run_git(root, {"diff", "--cached", "--diff-filter=D", "--quiet", "HEAD", "--", rel}));
        TRY(bounded_stdout(staged));
        if (exited_with(staged, 1)) return make_error("bound repository dataset contains staged deletions");
        if (!exited_with(staged, 0)) return make_error("cannot inspect staged bound repository dataset deletions");
    } else if (!exited_with(head, 1) && !exited_with(head, 128)) {
        return make_error("cannot resolve Git HEAD while verifying a bound repository dataset");
    }
    // Without a revision, diff compares the worktree with the index, so changes that are staged
    // but not yet committed pass.
    GitOutcome unstaged = TRY(run_git(root, {"diff", "--quiet", "--", rel}));
    TRY(bounded_stdout(unstaged));
    if (exited_with(unstaged, 1))
        return make_error("bound repository dataset differs between the Git index and worktree");
    if (!exited_with(unstaged, 0)) return make_error("cannot compare the bound repository dataset with the Git index");
    return {};
}

}  // namespace vostrel_core::agent
