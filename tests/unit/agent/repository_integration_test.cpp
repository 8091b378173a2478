/*
 * Exercises the installation and checking of managed files against real directories and real Git
 * repositories. The `ManagedFiles` tests cover the desired file set and the path guards without
 * Git; the `RepositoryTest` fixture then supplies a new repository for root lookup, hook settings,
 * dataset comparison, install and check. Within a test the steps build on the same tree, so their
 * order matters and several lines exist to undo the previous case. The fixture tests need a `git`
 * program on the path.
 */
#include "agent/repository_integration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "temp_dir.hpp"
#include "workspace/init.hpp"

namespace vostrel_core::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string message(const Error& e) { return e.render(); }

// ---------------------------------------------------------------- managed files

TEST(ManagedFiles, FixedTexts) {
    // Exact sizes make an accidental edit of the built-in texts visible.
    EXPECT_EQ(workflow_text("0.9.0").size(), 539u);
    EXPECT_EQ(hook_text().size(), 123u);
    // Both version strings have the same length, so a differing ID cannot come from the size; path
    // and execute flag are equal too.
    EXPECT_NE(managed_file(kWorkflowPath, workflow_text("0.9.0"), false).content_id,
              managed_file(kWorkflowPath, workflow_text("0.9.1"), false).content_id);
}

TEST(ManagedFiles, DesiredInstallationSortsAndRefuses) {
    auto both_off = desired_repository_installation({}, {.hook = false, .workflow = false});
    ASSERT_TRUE(both_off);
    // With hook and workflow both off one file remains: the skill file has no option to leave it
    // out.
    EXPECT_EQ(both_off->files.size(), 1u);
    EXPECT_FALSE(both_off->lock.hooks_path);

    auto sorted = desired_repository_installation({"b/.vostrel", "a"}, {.hook = true, .workflow = true});
    ASSERT_TRUE(sorted);
    // The states were given as "b/.vostrel", "a". Sorting makes the lock independent of argument
    // order.
    EXPECT_EQ(sorted->lock.states, (std::vector<std::string>{"a", "b/.vostrel"}));
    EXPECT_EQ(sorted->files.size(), 3u);
    // The executable entry is the hook, which must come last of the three files.
    EXPECT_TRUE(sorted->files[2].executable);

    // A repeated state is an error and is not silently merged.
    auto twice = desired_repository_installation({"a", "a"}, {.hook = true, .workflow = true});
    ASSERT_FALSE(twice);
    EXPECT_EQ(message(twice.error()), "repository state paths must be unique");
    // The byte 0xff cannot occur in UTF-8, so this path has no valid text form.
    auto bad = desired_repository_installation({std::string("a\xff")}, {.hook = true, .workflow = true});
    ASSERT_FALSE(bad);
    EXPECT_EQ(message(bad.error()), "repository state path must be valid UTF-8");
}

// Walks one directory through a series of good and bad states. Each case sets up the file it needs
// and relies on what the earlier ones left behind.
TEST(ManagedFiles, Guards) {
    TempDir dir;
    const stdfs::path root = dir.path();
    // The last field says whether the file must be executable: false for the skill, true for the
    // hook. Both directions are tested below.
    DesiredManagedFile skill{std::string(kSkillPath), "skill\n", false};
    DesiredManagedFile hook{std::string(kHookPath), std::string(hook_text()), true};

    // Absent files pass; a missing ".github" ends the parent walk at once.
    EXPECT_TRUE(preflight_managed_paths(root, {skill, hook}, ExecuteBits::required));
    EXPECT_TRUE(validate_existing_parents(root, kWorkflowPath));

    // A ".githooks" that is a file is foreign state.
    write_file(root / ".githooks", "x");
    EXPECT_TRUE(validate_existing_parents(root, kHookPath).error().is<RepositoryConflictError>());
    // The plain file has to go, or the parent directory of the hook could not be created next.
    stdfs::remove(root / ".githooks");

    ASSERT_TRUE(create_managed_parents(root, kSkillPath));
    ASSERT_TRUE(create_managed_parents(root, kHookPath));
    write_file(root / kSkillPath, "skill\n");
    write_file(root / kHookPath, hook.content);
    // The hook without execute bits passes only with the flag.
    EXPECT_TRUE(preflight_managed_paths(root, {hook}, ExecuteBits::may_be_missing));
    // The content is right here, so the missing execute bits alone cause the conflict.
    EXPECT_TRUE(preflight_managed_paths(root, {hook}, ExecuteBits::required).error().is<RepositoryConflictError>());
    // The star unwraps the result. Without it the test would see merely that the call succeeded,
    // not whether it answered yes or no.
    EXPECT_TRUE(*desired_file_is_exact_or_recoverable(root / kHookPath, hook));
    // The skill with an execute bit always fails and is never recoverable.
    ::chmod((root / kSkillPath).c_str(), 0755);
    // `may_be_missing` excuses absent bits, not extra ones.
    EXPECT_TRUE(
        preflight_managed_paths(root, {skill}, ExecuteBits::may_be_missing).error().is<RepositoryConflictError>());
    EXPECT_FALSE(*desired_file_is_exact_or_recoverable(root / kSkillPath, skill));
    ::chmod((root / kSkillPath).c_str(), 0644);

    // Longer content is a conflict and not recoverable.
    write_file(root / kSkillPath, "skill\nmore\n");
    // The file begins with the expected 6 bytes and goes on to 11. A comparison that stopped at
    // the expected length would wrongly accept it.
    EXPECT_TRUE(preflight_managed_paths(root, {skill}, ExecuteBits::required).error().is<RepositoryConflictError>());
    EXPECT_FALSE(*desired_file_is_exact_or_recoverable(root / kSkillPath, skill));

    // A link fails at the open; a second hard link is a conflict.
    write_file(root / "real", "skill\n");
    stdfs::remove(root / kSkillPath);
    stdfs::create_symlink(root / "real", root / kSkillPath);
    // The target holds exactly the right text, so the refusal is about the link and not the
    // content.
    auto linked = read_regular(root / kSkillPath, 100);
    ASSERT_FALSE(linked);
    // `rfind` with position 0 is a starts-with test; the rest of the message is left open.
    EXPECT_EQ(message(linked.error()).rfind("cannot open managed file: ", 0), 0u);
    stdfs::remove(root / kSkillPath);
    stdfs::create_hard_link(root / "real", root / kSkillPath);
    // Content and type are as expected, but "real" and the skill path now share one inode with a
    // link count of two.
    EXPECT_TRUE(read_regular(root / kSkillPath, 100).error().is<RepositoryConflictError>());

    // A dangling link at an inactive path is still present.
    stdfs::create_directories(root / ".github/workflows");
    stdfs::create_symlink(root / "nowhere", root / kWorkflowPath);
    // An existence test that follows links would report this path as absent, because the target
    // does not exist. The guard has to look at the link itself.
    EXPECT_TRUE(require_managed_path_absent(root, kWorkflowPath).error().is<RepositoryConflictError>());
}

// ---------------------------------------------------------------- Git, install and check

void git(const stdfs::path& dir, const std::string& args) {
    // The shell parses `args`, so callers must quote anything special in it, such as the brackets
    // in 'data[1].jsonl'. Git's own output is discarded.
    std::string cmd = "git -C '" + dir.native() + "' " + args + " >/dev/null 2>&1";
    // A fatal assertion in a helper returns from the helper alone; the calling test is marked as
    // failed but carries on.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Gives each test its own empty repository with no commits. It sits one level below the temporary
// directory, which leaves room for siblings that are outside the worktree.
class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resolved first because the temporary directory may be reached through a link, as on
        // macOS, and tests compare this path with the resolved one Git reports.
        root = stdfs::canonical(dir.path()) / "repo";
        stdfs::create_directories(root);
        git(root, "init -q");
        // A commit needs an identity, and the machine running the tests may have none configured.
        git(root, "config user.email t@example.com");
        git(root, "config user.name t");
    }
    TempDir dir;
    stdfs::path root;
};

TEST_F(RepositoryTest, ResolveRoot) {
    stdfs::create_directories(root / "sub");
    // Any directory inside the worktree leads to its top, not to itself.
    EXPECT_EQ(*resolve_git_root(root / "sub"), root);
    // Leads to the same valid repository, so the link is the sole reason for the refusal.
    stdfs::create_directory_symlink(root, dir.path() / "link");
    auto linked = resolve_git_root(dir.path() / "link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(message(linked.error()), "repository root must be a real directory");
    stdfs::path bare = dir.path() / "bare.git";
    git(dir.path(), "init -q --bare '" + bare.native() + "'");
    auto in_bare = resolve_git_root(bare);
    ASSERT_FALSE(in_bare);
    EXPECT_EQ(message(in_bare.error()), "repository root must belong to a non-bare Git worktree");
}

TEST_F(RepositoryTest, HookConfig) {
    // An unset hooks path is free to be claimed, so the preflight passes, while verification
    // demands that it is already set.
    EXPECT_TRUE(preflight_hook_config(root, true));
    EXPECT_TRUE(verify_hook_config(root).error().is<RepositoryConflictError>());
    // The first two name the same directory as ".githooks" but are spelled differently. The
    // setting is compared as text, so they count as foreign.
    for (const char* other : {".githooks/", "./.githooks", "hooks"}) {
        git(root, std::string("config core.hooksPath ") + other);
        EXPECT_TRUE(preflight_hook_config(root, true).error().is<RepositoryConflictError>()) << other;
        // With the hook not wanted, a foreign value is no obstacle.
        EXPECT_TRUE(preflight_hook_config(root, false)) << other;
    }
    // The loop left the value "hooks", and this call replaces it without complaint. Protection of
    // a foreign setting therefore rests on running the preflight first.
    ASSERT_TRUE(set_hook_config(root));
    EXPECT_TRUE(verify_hook_config(root));
}

// A Git alias that starts with "!" runs a shell command, which gives a simple way to make Git
// produce about 200000 bytes on standard error.
TEST_F(RepositoryTest, OutputBoundCountsStandardError) {
    // A failing command with a huge error output is drained and refused.
    GitOutcome o = *run_git(root, {"-c", "alias.noisy=!yes error | head -c 200000 >&2", "noisy"});
    // The counter covers what was drained, while the kept text stops at most one byte past the
    // limit. That extra byte is enough to tell "too long" from "exactly full".
    EXPECT_GT(o.err_bytes, kGitOutputLimit);
    EXPECT_LE(o.err.size(), kGitOutputLimit + 1);
    auto out = bounded_stdout(o);
    ASSERT_FALSE(out);
    EXPECT_EQ(message(out.error()), "Git output exceeds its size limit");
}

TEST_F(RepositoryTest, DatasetAgainstIndex) {
    // data[1].jsonl means itself, never a pattern.
    stdfs::path data = root / "data[1].jsonl";
    write_file(data, "{}\n");
    // This is the file that the other name would match if it were read as a glob pattern.
    write_file(root / "data1.jsonl", "{}\n");
    // No commit yet: only the unstaged test runs.
    git(root, "add -- 'data[1].jsonl'");
    EXPECT_TRUE(verify_dataset_index_matches_worktree(root, data));
    git(root, "commit -qm base");
    write_file(root / "data1.jsonl", "changed\n");
    // Succeeds although data1.jsonl has just changed. A pattern reading would pull that file into
    // the comparison and report a difference.
    EXPECT_TRUE(verify_dataset_index_matches_worktree(root, data));
    write_file(data, "edited\n");
    // The index still holds "{}" while the worktree has "edited".
    auto unstaged = verify_dataset_index_matches_worktree(root, data);
    ASSERT_FALSE(unstaged);
    EXPECT_EQ(message(unstaged.error()), "bound repository dataset differs between the Git index and worktree");
    // With `--cached` the file stays on disk and merely its index entry goes. The deletion shows
    // up against the last commit, which is why the test had to commit first.
    git(root, "rm -q --cached -- 'data[1].jsonl'");
    auto deleted = verify_dataset_index_matches_worktree(root, data);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(message(deleted.error()), "bound repository dataset contains staged deletions");
    // Outside the worktree nothing is compared.
    write_file(dir.path() / "outside.jsonl", "{}\n");
    EXPECT_TRUE(verify_dataset_index_matches_worktree(root, dir.path() / "outside.jsonl"));
}

TEST_F(RepositoryTest, InstallUpgradeAndConflicts) {
    // Starts with no states bound, which is allowed; they can be added by a later install.
    auto first = install_repository(root, {}, {.hook = true, .workflow = true});
    ASSERT_TRUE(first) << message(first.error());
    EXPECT_EQ(first->decision, "installed");
    // The skill file, the hook and the workflow; the lock file is not counted.
    EXPECT_EQ(first->managed_files, 3u);
    EXPECT_TRUE(first->hook_active);
    struct stat hook_st;
    ASSERT_EQ(::stat((root / kHookPath).c_str(), &hook_st), 0);
    EXPECT_TRUE(hook_st.st_mode & S_IXUSR);
    EXPECT_TRUE(verify_hook_config(root));

    // Inode numbers reveal whether the lock file was replaced, which its content could not show.
    struct stat before, after;
    ::stat((root / kLockFileName).c_str(), &before);
    EXPECT_EQ(install_repository(root, {}, {.hook = true, .workflow = true})->decision, "unchanged");
    ::stat((root / kLockFileName).c_str(), &after);
    // Writing a temporary file and renaming it over the lock would leave a different inode, so
    // equality means that an unchanged install did not replace it.
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The directory "ws" does not exist in this test: binding a state does not require the
    // workspace to be there yet.
    auto more = install_repository(root, {"ws/.vostrel"}, {.hook = true, .workflow = true});
    ASSERT_TRUE(more) << message(more.error());
    EXPECT_EQ(more->decision, "updated");
    // Removing a state or a component is refused before anything is written.
    EXPECT_TRUE(install_repository(root, {}, {.hook = true, .workflow = true}).error().is<RepositoryConflictError>());
    EXPECT_TRUE(install_repository(root, {"ws/.vostrel"}, {.hook = false, .workflow = true})
                    .error()
                    .is<RepositoryConflictError>());

    // A hook that lost its execute bits is rewritten with them.
    ::chmod((root / kHookPath).c_str(), 0644);
    // The decision stays "unchanged" even though the mode is repaired, so callers cannot learn of
    // the repair from it.
    EXPECT_EQ(install_repository(root, {"ws/.vostrel"}, {.hook = true, .workflow = true})->decision, "unchanged");
    ::stat((root / kHookPath).c_str(), &hook_st);
    EXPECT_TRUE(hook_st.st_mode & S_IXUSR);

    // A hand-edited skill file is someone else's; a deleted one cannot be opened.
    write_file(root / kSkillPath, "mine\n");
    EXPECT_TRUE(install_repository(root, {"ws/.vostrel"}, {.hook = true, .workflow = true})
                    .error()
                    .is<RepositoryConflictError>());
    stdfs::remove(root / kSkillPath);
    // A managed file that has vanished is not recreated by another install; the call fails
    // instead.
    auto missing = install_repository(root, {"ws/.vostrel"}, {.hook = true, .workflow = true});
    ASSERT_FALSE(missing);
    EXPECT_EQ(message(missing.error()).rfind("cannot open managed file: ", 0), 0u);
}

TEST_F(RepositoryTest, InstallRefusesForeignState) {
    // An opted-out component may not leave its file behind.
    stdfs::create_directories(root / ".github/workflows");
    write_file(root / kWorkflowPath, "x");
    EXPECT_TRUE(install_repository(root, {}, {.hook = true, .workflow = false}).error().is<RepositoryConflictError>());
    // Removed so that the next refusal can come from the hooks path alone.
    stdfs::remove(root / kWorkflowPath);
    // Another hooks path is never taken over, and nothing is written.
    git(root, "config core.hooksPath hooks");
    EXPECT_TRUE(install_repository(root, {}, {.hook = true, .workflow = true}).error().is<RepositoryConflictError>());
    // Both files being absent shows that the setting is checked before the first write.
    EXPECT_FALSE(stdfs::exists(root / kSkillPath));
    EXPECT_FALSE(stdfs::exists(root / kLockFileName));
    // Without the hook the setting is not looked at.
    auto no_hook = install_repository(root, {}, {.hook = false, .workflow = false});
    ASSERT_TRUE(no_hook) << message(no_hook.error());
    EXPECT_EQ(no_hook->managed_files, 1u);
}

TEST_F(RepositoryTest, CheckReadyAndFailures) {
    // A bound, clean JSONL workspace committed to Git.
    stdfs::create_directories(root / "ws");
    write_file(root / "ws/data.jsonl", "{\"id\":\"a\",\"v\":1}\n");
    // Initialized before the commit, so that the workspace state and its dataset go into Git
    // together.
    ASSERT_TRUE(workspace::initialize_jsonl_workspace_with_receipt(root / "ws/data.jsonl", root / "ws/.vostrel", "id",
                                                                   std::nullopt, std::nullopt));
    git(root, "add -A");
    git(root, "commit -qm data");
    // The files written here are never committed, and the check below still reports ready.
    ASSERT_TRUE(install_repository(root, {"ws/.vostrel"}, {.hook = true, .workflow = true}));

    auto ready = check_repository(root, {.ci = false});
    ASSERT_TRUE(ready) << message(ready.error());
    EXPECT_EQ(ready->decision, "ready");
    // Fatal, as the next lines index the first element.
    ASSERT_EQ(ready->states.size(), 1u);
    EXPECT_EQ(ready->states[0].state, "ws/.vostrel");
    EXPECT_TRUE(ready->states[0].clean);

    // A deleted managed file is not reported; an edited one is a conflict.
    stdfs::remove(root / kWorkflowPath);
    EXPECT_TRUE(check_repository(root, {.ci = false}));
    write_file(root / kWorkflowPath, "edited\n");
    EXPECT_TRUE(check_repository(root, {.ci = false}).error().is<RepositoryConflictError>());
    // Deleting the edited file is enough to return to an accepted state, as the case above showed.
    stdfs::remove(root / kWorkflowPath);

    // The hook must be active unless --ci, and must not vanish silently.
    git(root, "config --unset core.hooksPath");
    EXPECT_TRUE(check_repository(root, {.ci = false}).error().is<RepositoryConflictError>());
    EXPECT_TRUE(check_repository(root, {.ci = true}));
    // Restores the setting so that the missing hook file is the one remaining problem.
    git(root, "config core.hooksPath .githooks");
    stdfs::remove(root / kHookPath);
    auto hook_gone = check_repository(root, {.ci = false});
    ASSERT_FALSE(hook_gone);
    // Unlike the workflow, a missing hook file is reported, since Git would otherwise skip it
    // without a word.
    EXPECT_TRUE(hook_gone.error().is<RepositoryConflictError>());
    EXPECT_TRUE(check_repository(root, {.ci = true}));
    // Content and mode both have to be restored; writing the text does not bring back the execute
    // bits.
    write_file(root / kHookPath, hook_text());
    ::chmod((root / kHookPath).c_str(), 0755);
    EXPECT_TRUE(check_repository(root, {.ci = false}));

    // An edit the workspace has not sealed is not clean.
    write_file(root / "ws/data.jsonl", "{\"id\":\"a\",\"v\":2}\n");
    // The changed dataset is also unstaged in Git, yet the error reported is the one about the
    // workspace.
    auto dirty = check_repository(root, {.ci = false});
    ASSERT_FALSE(dirty);
    EXPECT_EQ(message(dirty.error()), "bound repository workspace is not clean");
}

TEST_F(RepositoryTest, CheckStateProblems) {
    // Installing accepts a state that does not exist; the check is what resolves it and fails.
    ASSERT_TRUE(install_repository(root, {"missing/.vostrel"}, {.hook = false, .workflow = false}));
    auto missing = check_repository(root, {.ci = false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(message(missing.error()).rfind("cannot resolve bound repository workspace: ", 0), 0u);
    stdfs::create_directories(dir.path() / "elsewhere/.vostrel");
    // The state can now be resolved, but through a link that leads out of the repository. The
    // error changes from "cannot resolve" to a conflict.
    stdfs::create_directory_symlink(dir.path() / "elsewhere", root / "missing");
    EXPECT_TRUE(check_repository(root, {.ci = false}).error().is<RepositoryConflictError>());
}

}  // namespace
}  // namespace vostrel_core::agent
