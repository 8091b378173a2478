/*
 * Runs the POSIX wrappers in fs against a real file system and checks both what they return and
 * what is on disk afterwards. Cases that need files work in a TempDir of their own, filled through
 * write_file or raw symlink, mkdir and mkfifo calls. Failures come back as values carrying an
 * errno or a message, and the refusal cases check that value, then often that the existing files
 * are unchanged. The two suites at the end work on path strings alone and create nothing.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>

#include "platform/fs/posix.hpp"
#include "temp_dir.hpp"

using namespace vostrel_core;
using vostrel_core::testing::read_file;
using vostrel_core::testing::TempDir;
using vostrel_core::testing::write_file;

TEST(PosixFile, FdClosesOnDestructionAndMoves) {
    TempDir dir;
    write_file(dir / "f", "x");
    // Keeps the bare number after its owner is gone, so the closed descriptor can still be probed.
    int raw;
    {
        auto fd = fs::open_read(dir / "f");
        ASSERT_TRUE(fd.ok());
        // The descriptor leaves the result here and must still be open below. A moved-from owner
        // that closed it would make the F_GETFD check fail.
        fs::Fd moved = std::move(fd).value();
        raw = moved.get();
        ASSERT_GE(raw, 0);
        EXPECT_EQ(fcntl(raw, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // The kernel hands out the lowest free number, so nothing may open a descriptor between the
    // end of the scope and this probe.
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PosixFile, ReadBoundedStopsOneBytePastTheLimit) {
    TempDir dir;
    write_file(dir / "f", std::string(10000, 'a'));
    // Each row is limit, size hint and expected size, which is the smaller of the file's 10000
    // bytes and limit + 1. Limit 9999 gives 10000, and that extra byte tells a caller the file is
    // too long; limit 10000 gives the same size without exceeding it. The hints 0 and 3 show that
    // a low hint does not cut the result.
    for (auto [limit, hint, expected] : {std::tuple{10000u, 10000u, 10000u},
                                         {9999u, 10000u, 10000u},
                                         {100u, 0u, 101u},
                                         {50000u, 3u, 10000u},
                                         {0u, 0u, 1u}}) {
        auto fd = fs::open_read(dir / "f");
        ASSERT_TRUE(fd.ok());
        auto bytes = fs::read_bounded(*fd, limit, hint);
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(bytes->size(), expected) << limit << " " << hint;
    }
}

TEST(PosixFile, ReadExactAtLeavesTheOffsetAndRefusesAShortFile) {
    TempDir dir;
    write_file(dir / "f", "0123456789");
    auto fd = fs::open_read(dir / "f");
    ASSERT_TRUE(fd.ok());
    char out[4];
    // Offset 6 plus 4 bytes ends exactly at the end of the ten-byte file, the last range that can
    // succeed.
    ASSERT_TRUE(fs::read_exact_at(*fd, 6, out, 4).ok());
    EXPECT_EQ(std::string(out, 4), "6789");
    EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);
    // Only two bytes remain from offset 8, so a partial read has to be an error and not a short
    // success.
    auto past = fs::read_exact_at(*fd, 8, out, 4);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().render(), "file ends early");
}

TEST(PosixFile, ReadBoundedOnEndlessSourceIsBounded) {
    // This device never reports end of file, so only the limit can end the read.
    auto zero = fs::open_read("/dev/zero");
    ASSERT_TRUE(zero.ok());
    // A size hint that lies (a device reports 0) must not matter.
    auto bytes = fs::read_bounded(*zero, 1 << 20, 0);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), (1u << 20) + 1);
}

TEST(PosixFile, EmbeddedZeroByteIsInvalidArgument) {
    // The explicit length keeps the zero byte in the string. Passed on as a C string, the path
    // would end there and name "a" instead.
    auto st = fs::lstat(std::string("a\0b", 3));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().os_errno(), EINVAL);
}

TEST(PosixFile, OpenNoFollowRefusesSymlinkAndCreateNewRefusesAnything) {
    TempDir dir;
    write_file(dir / "target", "t");
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    auto opened = fs::open_read(dir / "link", fs::OpenFlags{.no_follow = true});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().os_errno(), ELOOP);
    // The same link opens without the flag, so the refusal above comes from no_follow and not from
    // a broken link.
    EXPECT_TRUE(fs::open_read(dir / "link").ok());

    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
    // A dangling link counts as an existing name. Following it would create "missing" in the
    // directory, which the check below rules out.
    auto created = fs::create_new(dir / "dangling", 0600);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().os_errno(), EEXIST);
    EXPECT_FALSE(fs::path_exists_no_follow(dir / "missing"));
    EXPECT_TRUE(fs::path_exists_no_follow(dir / "dangling"));
}

TEST(PosixFile, AnUnnamedFileIsNamedOnceWithoutReplacing) {
    TempDir dir;
    auto file = fs::create_unnamed(dir.path(), 0600);
    ASSERT_TRUE(file.ok()) << file.error().render();
    ASSERT_TRUE(fs::write_all(*file, "bytes").ok());
    // The bytes are already written, yet the directory lists nothing: no other process can find a
    // half-written file by name.
    EXPECT_TRUE(vostrel_core::testing::names_in(dir.path()).empty());
    ASSERT_TRUE(fs::link_unnamed(*file, dir / "named").ok());
    EXPECT_EQ(read_file(dir / "named"), "bytes");
    EXPECT_EQ(fs::lstat(dir / "named")->st_mode & 0777, 0600u);
    write_file(dir / "taken", "old");
    auto again = fs::create_unnamed(dir.path(), 0600);
    ASSERT_TRUE(again.ok());
    // Linking does not replace as a rename would, so a taken name gives EEXIST and keeps its old
    // content.
    Status refused = fs::link_unnamed(*again, dir / "taken");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().os_errno(), EEXIST);
    EXPECT_EQ(read_file(dir / "taken"), "old");
}

TEST(PosixFile, RenameNoreplaceRefusesExistingTarget) {
    TempDir dir;
    write_file(dir / "a", "new");
    write_file(dir / "b", "old");
    Status s = fs::rename_noreplace(dir / "a", dir / "b");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().os_errno(), EEXIST);
    EXPECT_EQ(read_file(dir / "b"), "old");
    // A refused rename leaves the source in place too, so the caller can retry under another name,
    // as the next step does.
    EXPECT_EQ(read_file(dir / "a"), "new");
    ASSERT_TRUE(fs::rename_noreplace(dir / "a", dir / "c").ok());
    EXPECT_EQ(read_file(dir / "c"), "new");
    EXPECT_FALSE(fs::path_exists_no_follow(dir / "a"));
}

TEST(PosixFile, MkdirPCreatesAncestorsAndRefusesFile) {
    TempDir dir;
    ASSERT_TRUE(fs::mkdir_p(dir / "a/b/c", 0777).ok());
    // Repeating the call on a finished tree is a success, not EEXIST.
    ASSERT_TRUE(fs::mkdir_p(dir / "a/b/c", 0777).ok());
    auto st = fs::stat(dir / "a/b/c");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(fs::is_directory(*st));
    write_file(dir / "file", "");
    // An ancestor that is a regular file cannot hold a directory.
    Status s = fs::mkdir_p(dir / "file/sub", 0777);
    EXPECT_FALSE(s.ok());
}

TEST(PosixFile, FlockSeparateOpensConflict) {
    TempDir dir;
    write_file(dir / "lock", "");
    // flock locks belong to the open file description, so two opens in one process conflict as two
    // processes would. A duplicated descriptor would share the lock and show nothing.
    auto a = fs::open_read_write(dir / "lock");
    auto b = fs::open_read_write(dir / "lock");
    ASSERT_TRUE(a.ok() && b.ok());
    using fs::LockMode, fs::LockWait, fs::LockOutcome;
    EXPECT_EQ(*fs::flock(*a, LockMode::shared, LockWait::no_wait), LockOutcome::acquired);
    EXPECT_EQ(*fs::flock(*b, LockMode::shared, LockWait::no_wait), LockOutcome::acquired);
    // The shared lock held through a blocks the exclusive one, and no_wait reports that as an
    // outcome, not as an error.
    EXPECT_EQ(*fs::flock(*b, LockMode::exclusive, LockWait::no_wait), LockOutcome::would_block);
    ASSERT_TRUE(fs::unlock(*a).ok());
    EXPECT_EQ(*fs::flock(*b, LockMode::exclusive, LockWait::no_wait), LockOutcome::acquired);

    // A blocking attempt waits for the holder to let go.
    std::thread holder([&] {
        // The pause lets the main thread reach the blocking call first. If the unlock came
        // earlier, the test would still pass, only without waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)fs::unlock(*b);
    });
    // Not an ASSERT, because returning before join would destroy a running thread object and end
    // the process.
    EXPECT_EQ(*fs::flock(*a, LockMode::exclusive, LockWait::block), LockOutcome::acquired);
    holder.join();
}

TEST(PosixFile, DirReaderReportsEntryTypesWithoutFollowing) {
    TempDir dir;
    write_file(dir / "file", "");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto reader = fs::DirReader::open(dir.path());
    ASSERT_TRUE(reader.ok());
    // Directory order is unspecified, so entries are collected by name and compared as a whole.
    // That also shows "." and ".." are not reported.
    std::map<std::string, fs::FileType> seen;
    for (;;) {
        auto entry = reader->next();
        ASSERT_TRUE(entry.ok());
        // Two layers: a failed result is a read error, while a good result holding no entry marks
        // the end.
        if (!*entry) break;
        auto type = reader->type_of(**entry);
        ASSERT_TRUE(type.ok());
        seen[(*entry)->name] = *type;
    }
    std::map<std::string, fs::FileType> expected{{"file", fs::FileType::regular},
                                                 {"sub", fs::FileType::directory},
                                                 {"link", fs::FileType::symlink},
                                                 {"fifo", fs::FileType::other}};
    EXPECT_EQ(seen, expected);
    // The lstat fallback, used when the file system gives no d_type.
    auto type = reader->type_of(fs::DirEntry{"link", DT_UNKNOWN});
    ASSERT_TRUE(type.ok());
    EXPECT_EQ(*type, fs::FileType::symlink);

    auto missing = fs::DirReader::open(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

TEST(PosixFile, CanonicalizeResolvesLinks) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (dir / "alias").c_str()), 0);
    auto resolved = fs::canonicalize(dir / "alias");
    // The expected path is canonicalized as well, since the temporary directory may itself lie
    // behind a link.
    auto expected = fs::canonicalize(dir / "real");
    ASSERT_TRUE(resolved.ok() && expected.ok());
    EXPECT_EQ(*resolved, *expected);
    EXPECT_TRUE(resolved->is_absolute());
    EXPECT_EQ(fs::canonicalize(dir / "nope").error().os_errno(), ENOENT);
}

TEST(PathContainment, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* base;
        bool within;
    };
    // "/a/bc" begins with the text "/a/b" but is a different component, so a plain prefix test
    // would get it wrong. Equal paths count as within, a trailing slash on the base changes
    // nothing, and a relative base never holds an absolute path.
    const Case cases[] = {
        {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/b/c", "/a/b/", true},
        {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},    {"/a/b", "/", true},
        {"/x", "/a", false},      {"a/b", "a", true},       {"/a/b", "a/b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fs::within(c.path, c.base), c.within) << c.path << " in " << c.base;
    }
    // Overlap holds whichever path is the outer one; siblings do not overlap.
    EXPECT_TRUE(fs::overlaps("/a", "/a/b/c"));
    EXPECT_TRUE(fs::overlaps("/a/b/c", "/a"));
    EXPECT_FALSE(fs::overlaps("/a/b", "/a/c"));
}

TEST(PathText, StrictFormRefusesInCallersWordsAndLossyFormReplaces) {
    EXPECT_EQ(*fs::path_text("/data/out", make_error("unused")), "/data/out");
    EXPECT_EQ(fs::path_text("/data/o\xff", make_error("transform output path is not valid UTF-8")).error().render(),
              "transform output path is not valid UTF-8");
    EXPECT_FALSE(fs::path_text("/data/o\xff").has_value());
    // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, which is EF BF BD when encoded.
    EXPECT_EQ(fs::path_text_lossy("/data/o\xff.jsonl"), "/data/o\xef\xbf\xbd.jsonl");
}
