/*
 * Checks atomic file publication on a real file system: bytes go to a temporary beside the target,
 * which is then renamed or linked into place. Directory listings show which temporaries stay
 * behind, and error texts show which step failed. The hard-link fallback is driven through
 * NoreplaceOps, where a test swaps in failing rename and unlink functions steered by two globals.
 * Umask and working directory belong to the whole process, so guard objects put them back at the
 * end of their scope.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs/atomic.hpp"
#include "temp_dir.hpp"

using namespace vostrel_core;
using vostrel_core::testing::mode_of;
using vostrel_core::testing::names_in;
using vostrel_core::testing::read_file;
using vostrel_core::testing::TempDir;
using vostrel_core::testing::write_file;

namespace {

// Must match the naming in the writer: for attempt 0 in process 4242 and target out.json this
// gives `.out.json.4242.0.tmp`. The process id is what lets the sweep tell this process's files
// from those of ended ones.
std::string tmp_name(const std::string& name, int attempt) {
    return "." + name + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
}

class UmaskGuard {
public:
    // umask() sets the new mask and returns the old one, so a single call does both.
    explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
    ~UmaskGuard() { umask(old_); }

private:
    mode_t old_;
};

class CwdGuard {
public:
    // The old directory is read in the initialiser, before the body changes it.
    explicit CwdGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CwdGuard() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

}  // namespace

TEST(AtomicWrite, ReplacesExistingTargetAndLeavesNoTemporary) {
    TempDir dir;
    // Longer old contents would show through if the target were overwritten in place without being
    // cut.
    write_file(dir / "out.json", "old bytes, longer than the new ones");
    ASSERT_TRUE(fs::save_file_atomically(dir / "out.json", "new", "review report").ok());
    EXPECT_EQ(read_file(dir / "out.json"), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.json"});
}

TEST(AtomicWrite, SweepsTheTemporariesEndedProcessesLeftForTheTarget) {
    TempDir dir;
    // A file is swept just when the target name, an ended process id and a plain attempt number
    // all fit. The others each miss one part: another target, the extra `.prepare`, or the id of
    // this running process.
    const std::string dead = std::to_string(vostrel_core::testing::ended_process_id());
    write_file(dir / (".out.json." + dead + ".0.tmp"), "half");
    write_file(dir / (".out.json." + dead + ".3.tmp"), "half");
    write_file(dir / (".other.json." + dead + ".0.tmp"), "another target's");
    write_file(dir / (".out.json." + dead + ".0.prepare.tmp"), "another writer's");
    write_file(dir / tmp_name("out.json", 0), "this process's own");
    ASSERT_TRUE(fs::save_file_atomically(dir / "out.json", "new", "review report").ok());
    std::vector<std::string> kept = {".other.json." + dead + ".0.tmp", ".out.json." + dead + ".0.prepare.tmp",
                                     tmp_name("out.json", 0), "out.json"};
    // The order of the two ids as text is not known beforehand, so the expected names are sorted
    // to line up with names_in().
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir.path()), kept);
}

TEST(AtomicWrite, SymlinkAtTargetIsReplacedNotFollowed) {
    TempDir dir;
    write_file(dir / "elsewhere", "keep");
    ASSERT_EQ(symlink("elsewhere", (dir / "out.json").c_str()), 0);
    ASSERT_TRUE(fs::save_file_atomically(dir / "out.json", "new", "review report").ok());
    EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
    struct stat st;
    // lstat() looks at the name itself; stat() would follow a link that was still there and report
    // a regular file too.
    ASSERT_EQ(lstat((dir / "out.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dir / "out.json"), "new");
}

TEST(AtomicWrite, NoReplaceKeepsExistingTarget) {
    TempDir dir;
    write_file(dir / "out.json", "old");
    // no_replace turns an existing target into EEXIST at the publishing step. The listing below
    // must show the target alone, without a temporary.
    Status s = fs::save_file_atomically(dir / "out.json", "new", "prepared output", {.commit = fs::Commit::no_replace});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), "cannot publish new prepared output atomically: File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "out.json"), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.json"});

    ASSERT_TRUE(
        fs::save_file_atomically(dir / "fresh.json", "new", "prepared output", {.commit = fs::Commit::no_replace})
            .ok());
    EXPECT_EQ(read_file(dir / "fresh.json"), "new");
}

TEST(AtomicWrite, ModesFollowExecutableFlagAndUmask) {
    TempDir dir;
    // The executable mode ignores the umask and comes out as 0755 even under 077. A plain file
    // follows it: 0666 without 077 is 0600, and without 022 it is 0644.
    UmaskGuard mask(077);
    ASSERT_TRUE(fs::save_file_atomically(dir / "hook", "#!/bin/sh\n", "hook", {.mode = fs::FileMode::executable}).ok());
    EXPECT_EQ(mode_of(dir / "hook"), 0755u);
    ASSERT_TRUE(fs::save_file_atomically(dir / "plain", "x", "plain").ok());
    EXPECT_EQ(mode_of(dir / "plain"), 0600u);
    // The guard still restores the mask from before the test, not 077.
    umask(022);
    ASSERT_TRUE(fs::save_file_atomically(dir / "plain2", "x", "plain").ok());
    EXPECT_EQ(mode_of(dir / "plain2"), 0644u);
}

TEST(AtomicWrite, CreatesMissingParentsAndHandlesBareNames) {
    TempDir dir;
    ASSERT_TRUE(fs::save_file_atomically(dir / "a/b/c/out.json", "deep", "review report").ok());
    EXPECT_EQ(read_file(dir / "a/b/c/out.json"), "deep");
    {
        // A bare name has no directory part, so it is written to the current directory. The inner
        // scope restores that directory before the result is read through `dir`.
        CwdGuard cwd(dir.path());
        ASSERT_TRUE(fs::save_file_atomically("bare.json", "here", "review report").ok());
    }
    EXPECT_EQ(read_file(dir / "bare.json"), "here");
}

TEST(AtomicWrite, SkipsLeftoverTemporaryNames) {
    TempDir dir;
    // Attempts 0 and 1 are taken under this process's own id, so the sweep leaves them and
    // creation moves on to attempt 2.
    write_file(dir / tmp_name("out.json", 0), "left0");
    write_file(dir / tmp_name("out.json", 1), "left1");
    auto temp = fs::create_temporary_file(dir.path(), "out.json", 0600);
    ASSERT_TRUE(temp.ok());
    ASSERT_TRUE(temp->has_value());
    EXPECT_EQ((*temp)->path, dir / tmp_name("out.json", 2));
    EXPECT_EQ(mode_of((*temp)->path), 0600u);
    // Frees attempt 2 again, so that three names remain at the end: the two leftovers and
    // out.json.
    std::filesystem::remove((*temp)->path);

    ASSERT_TRUE(fs::save_file_atomically(dir / "out.json", "new", "workspace refs").ok());
    EXPECT_EQ(read_file(dir / "out.json"), "new");
    EXPECT_EQ(read_file(dir / tmp_name("out.json", 0)), "left0");
    EXPECT_EQ(read_file(dir / tmp_name("out.json", 1)), "left1");
    EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

TEST(AtomicWrite, AllTemporaryNamesTaken) {
    TempDir dir;
    // With all attempts occupied by files the sweep will not touch, creation gives up and the
    // target is not made.
    for (int i = 0; i < fs::kTemporaryAttempts; ++i) write_file(dir / tmp_name("out.json", i), "");
    Status s = fs::save_file_atomically(dir / "out.json", "x", "workspace refs");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), "cannot allocate temporary workspace refs");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.json"));
}

TEST(AtomicWrite, PathsWithoutParentOrFileName) {
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {"", "review report output has no parent"},
        {"/", "review report output has no parent"},
        {"//", "review report output has no parent"},
    };
    for (const auto& c : cases) {
        Status s = fs::save_file_atomically(c.path, "x", "review report");
        ASSERT_FALSE(s.ok()) << c.path;
        EXPECT_EQ(s.error().render(), c.message) << c.path;
    }
    TempDir dir;
    // The last component `..` is no file name, and the parent is then `sub`.
    Status s = fs::save_file_atomically(dir.path().string() + "/sub/..", "x", "review report");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), "review report output has no file name");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));  // the parent is created first
}

TEST(AtomicWrite, SplitOutputPath) {
    // Trailing slashes and a `.` after a name drop off, so `a/b/.` gives `a` and `b`. A final `..`
    // leaves a parent without a name, and an empty path or a bare root gives neither.
    struct Case {
        std::string path;
        std::optional<std::string> parent, name;
    } cases[] = {
        {"out.json", ".", "out.json"},
        {"a/b.json", "a", "b.json"},
        {"/b.json", "/", "b.json"},
        {"a/b/", "a", "b"},
        {"a/b/.", "a", "b"},
        {"a//b", "a", "b"},
        {"..", ".", std::nullopt},
        {"a/..", "a", std::nullopt},
        {".", ".", std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::OutputSplit split = fs::split_output_path(c.path);
        EXPECT_EQ(split.parent ? std::optional<std::string>(split.parent->string()) : std::nullopt, c.parent) << c.path;
        EXPECT_EQ(split.file_name ? std::optional<std::string>(split.file_name->string()) : std::nullopt, c.name)
            << c.path;
    }
}

namespace {

// The replacement operations are plain functions without state of their own, so a test sets these
// before the call. The values outlast a test, so each one that relies on them assigns them anew.
int g_rename_errno = 0;
int g_unlink_failures = 0;

Status fake_rename(int, const fs::Path&, const fs::Path&) { return Error::os(g_rename_errno); }

// Fails with EACCES as many times as asked, then does real removals.
Status failing_first_unlink(int dir, const fs::Path& path) {
    if (g_unlink_failures > 0) {
        --g_unlink_failures;
        return Error::os(EACCES);
    }
    return fs::unlink_at(dir, path);
}

}  // namespace

TEST(PublishNewNoreplace, HardLinkFallbackWhenExclusiveRenameIsUnsupported) {
    // These three errors mean that the exclusive rename is not supported, so a hard link to the
    // new name followed by removal of the old one takes its place. A hard link also fails with
    // EEXIST on a taken name, which keeps the no-replace promise.
    for (int err : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        TempDir dir;
        g_rename_errno = err;
        fs::detail::NoreplaceOps ops;
        ops.rename_noreplace = &fake_rename;
        write_file(dir / "from", "bytes");
        ASSERT_TRUE(fs::detail::publish_new_noreplace_with(AT_FDCWD, dir / "from", dir / "to", ops).ok()) << err;
        EXPECT_EQ(read_file(dir / "to"), "bytes");
        EXPECT_FALSE(std::filesystem::exists(dir / "from"));

        // The fallback still refuses an existing target and keeps the source.
        write_file(dir / "from", "other");
        Status s = fs::detail::publish_new_noreplace_with(AT_FDCWD, dir / "from", dir / "to", ops);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().os_errno(), EEXIST);
        EXPECT_EQ(read_file(dir / "to"), "bytes");
        EXPECT_EQ(read_file(dir / "from"), "other");
    }
}

TEST(PublishNewNoreplace, OtherRenameFailuresAreNotRetried) {
    TempDir dir;
    // EACCES is not one of the errors that stand for missing support, so it is passed on; the
    // absent `to` shows that no link was left.
    g_rename_errno = EACCES;
    fs::detail::NoreplaceOps ops;
    ops.rename_noreplace = &fake_rename;
    write_file(dir / "from", "bytes");
    Status s = fs::detail::publish_new_noreplace_with(AT_FDCWD, dir / "from", dir / "to", ops);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().os_errno(), EACCES);
    EXPECT_FALSE(std::filesystem::exists(dir / "to"));
    EXPECT_TRUE(std::filesystem::exists(dir / "from"));
}

TEST(PublishNewNoreplace, FailedSourceRemovalTakesTheLinkBack) {
    TempDir dir;
    g_rename_errno = EINVAL;
    // Exactly one failure: the link to `to` succeeds, removing `from` fails, and the next unlink,
    // which takes `to` back, must work. The caller sees the first error, and the file is left
    // under its old name.
    g_unlink_failures = 1;
    fs::detail::NoreplaceOps ops;
    ops.rename_noreplace = &fake_rename;
    ops.unlink = &failing_first_unlink;
    write_file(dir / "from", "bytes");
    Status s = fs::detail::publish_new_noreplace_with(AT_FDCWD, dir / "from", dir / "to", ops);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().render(), "Permission denied (os error 13)");
    EXPECT_FALSE(std::filesystem::exists(dir / "to"));
    EXPECT_EQ(read_file(dir / "from"), "bytes");
}

TEST(PublishNewNoreplace, RealRenameMovesOnlyToFreeName) {
    TempDir dir;
    write_file(dir / "from", "a");
    write_file(dir / "taken", "b");
    EXPECT_EQ(fs::publish_new_noreplace(dir / "from", dir / "taken").error().os_errno(), EEXIST);
    ASSERT_TRUE(fs::publish_new_noreplace(dir / "from", dir / "free").ok());
    EXPECT_EQ(read_file(dir / "free"), "a");
    EXPECT_EQ(read_file(dir / "taken"), "b");
}

TEST(AtomicWrite, RefusesSpecialFilesAtTheTargetBeforeWriting) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Creating a device node needs the privilege for it, so the test depends on running with it.
    ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    auto handle = fs::DirHandle::open(dir.path()).value();
    for (std::string name : {"fifo", "null"}) {
        const std::string expected = "output exists and is not a regular file: " + (dir / name).string();
        Status by_path = fs::save_file_atomically(dir / name, "x", "review report");
        ASSERT_FALSE(by_path.ok()) << name;
        EXPECT_TRUE(by_path.error().is<fs::OutputNotRegularError>()) << name;
        EXPECT_EQ(by_path.error().render(), expected);
        for (fs::Commit commit : {fs::Commit::replace, fs::Commit::no_replace, fs::Commit::link}) {
            // Stays false if the target is checked before the callback gets a file to fill.
            bool filled = false;
            Status by_handle = fs::write_atomically_at(
                handle, name, dir / name,
                [&](const fs::Fd&) {
                    filled = true;
                    return Status{};
                },
                {commit}, fs::WriteMessages::for_label("manifest", commit));
            EXPECT_TRUE(by_handle.error().is<fs::OutputNotRegularError>()) << name;
            EXPECT_FALSE(filled) << name;
        }
    }
    struct stat st;
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat((dir / "null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fifo", "null", "sub"}));
}

// A rename never replaces a directory, so one at the target fails where the
// publication does, with the temporary removed and the directory untouched.
TEST(AtomicWrite, DirectoryAtTheTargetFailsThePublication) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / "sub" / "kept", "k");
    Status by_path = fs::save_file_atomically(dir / "sub", "x", "manifest");
    ASSERT_FALSE(by_path.ok());
    EXPECT_FALSE(by_path.error().is<fs::OutputNotRegularError>());
    // A replacing rename onto a directory gives EISDIR, while the two exclusive commits below stop
    // at the taken name with EEXIST.
    EXPECT_EQ(by_path.error().render(), "cannot publish manifest atomically: Is a directory (os error 21)");
    auto handle = fs::DirHandle::open(dir.path()).value();
    for (fs::Commit commit : {fs::Commit::no_replace, fs::Commit::link}) {
        Status by_handle = fs::save_bytes_at(handle, "sub", dir / "sub", "x", {commit},
                                             fs::WriteMessages::for_label("manifest", commit));
        ASSERT_FALSE(by_handle.ok());
        EXPECT_EQ(by_handle.error().render(), "cannot publish new manifest atomically: File exists (os error 17)");
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(names_in(dir / "sub"), (std::vector<std::string>{"kept"}));
}

TEST(AtomicWrite, ALinkAtTheTargetIsReplacedNotFollowed) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The link leads to a fifo, which would be refused as a target. Success here shows that the
    // check looks at the link and not at what it points to.
    ASSERT_EQ(symlink("fifo", (dir / "out.json").c_str()), 0);
    ASSERT_TRUE(fs::save_file_atomically(dir / "out.json", "new", "review report").ok());
    EXPECT_EQ(read_file(dir / "out.json"), "new");
    struct stat st;
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(AtomicWrite, TemporaryIsRemovedOnEveryFailure) {
    TempDir dir;
    auto handle = fs::DirHandle::open(dir.path()).value();
    write_file(dir / "taken", "old");
    // The first row fails in the callback, the other two at the publishing step because `taken`
    // exists, so cleanup is checked for both kinds of failure.
    struct Case {
        std::string name;
        fs::Commit commit;
        bool fill_fails;
        std::string message;
    } cases[] = {
        {"fresh", fs::Commit::replace, true, "disk full"},
        {"taken", fs::Commit::link, false, "cannot publish blob: File exists (os error 17)"},
        {"taken", fs::Commit::no_replace, false, "cannot publish new blob atomically: File exists (os error 17)"},
    };
    for (const auto& c : cases) {
        Status s = fs::write_atomically_at(
            handle, c.name, dir / c.name,
            [&](const fs::Fd& fd) -> Status {
                // Bytes are written first, so the failing row leaves a partly filled temporary to
                // clean up.
                TRY(fs::write_all(fd, "partial"));
                if (c.fill_fails) return make_error("disk full");
                return {};
            },
            {c.commit},
            {"cannot create blob", "cannot allocate blob",
             c.commit == fs::Commit::link ? "cannot publish blob" : "cannot publish new blob atomically"});
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error().render(), c.message);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"}) << c.message;
        EXPECT_EQ(read_file(dir / "taken"), "old");
    }
}

TEST(AtomicWrite, LinkCommitPublishesAPrivateFile) {
    // Under 022 an ordinary file would be 0644, so the 0600 below has to come from owner_only.
    UmaskGuard mask(022);
    TempDir dir;
    auto handle = fs::DirHandle::open(dir.path()).value();
    ASSERT_TRUE(fs::save_bytes_at(handle, "blob", dir / "blob", "bytes", {fs::Commit::link, fs::FileMode::owner_only},
                                  fs::WriteMessages::for_label("blob", fs::Commit::link))
                    .ok());
    EXPECT_EQ(read_file(dir / "blob"), "bytes");
    EXPECT_EQ(mode_of(dir / "blob"), 0600u);
    struct stat st;
    ASSERT_EQ(lstat((dir / "blob").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"blob"});
}
