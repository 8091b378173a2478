/*
 * Checks that paths opened or inspected through a directory handle resolve beneath that directory
 * and that attempts to leave it fail with a definite errno. The parameterized tests share one tree
 * of files and links and run once with openat2 and once with the portable resolver, so both must
 * give the same results. A separate test covers listing, creating, renaming and removing names
 * relative to the handle.
 */
#include "platform/fs/dir_handle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "temp_dir.hpp"

namespace vostrel_core::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Runs each case with openat2 and with the portable resolver.
class DirHandleTest : public ::testing::TestWithParam<bool> {
protected:
    // The resolver switch outlives the fixture, so its former value is kept in previous_ and put
    // back in TearDown; otherwise later tests would run with this one's choice.
    void SetUp() override {
        previous_ = detail::set_openat2_enabled(GetParam());
        stdfs::create_directories(tmp_ / "root/a/b");
        write_file(tmp_ / "root/a/b/file.txt", "inside");
        // This file exists next to root, so a refused "a/escape" cannot be explained by a missing
        // target.
        write_file(tmp_ / "outside.txt", "outside");
        stdfs::create_symlink("a/b/file.txt", tmp_ / "root/link");
        stdfs::create_symlink("../b", tmp_ / "root/a/b/up");  // a/b/up -> a/b
        stdfs::create_symlink("b", tmp_ / "root/a/dirlink");  // a/dirlink -> a/b
        stdfs::create_symlink("../../outside.txt", tmp_ / "root/a/escape");
        stdfs::create_symlink((tmp_ / "root/a/b/file.txt").string(), tmp_ / "root/absolute");
        stdfs::create_symlink("loop", tmp_ / "root/loop");
        stdfs::create_symlink("missing", tmp_ / "root/dangling");
    }
    void TearDown() override { detail::set_openat2_enabled(previous_); }

    std::string read_all(const fs::Fd& fd) { return *fs::read_bounded(fd, 1 << 20); }

    TempDir tmp_;
    bool previous_ = true;
};

TEST_P(DirHandleTest, FollowsLinksThatStayBeneath) {
    DirHandle root = DirHandle::open(tmp_ / "root").value();
    // "a/b/up/up/file.txt" passes the same link twice, each time landing in a/b. "a/../link" shows
    // that ".." is allowed as long as it does not climb above root.
    for (const char* path : {"a/b/file.txt", "link", "a/dirlink/file.txt", "a/b/up/up/file.txt", "a/../link"}) {
        auto fd = root.open_read(path);
        ASSERT_TRUE(fd.ok()) << path << ": " << fd.error().render();
        EXPECT_EQ(read_all(*fd), "inside") << path;
        auto st = root.stat(path);
        ASSERT_TRUE(st.ok()) << path;
        EXPECT_TRUE(S_ISREG(st->st_mode));
    }
    // stat follows the final link, so a link to a directory reports the directory.
    auto dir = root.stat("a/dirlink");
    ASSERT_TRUE(dir.ok());
    EXPECT_TRUE(S_ISDIR(dir->st_mode));
}

TEST_P(DirHandleTest, RefusesEscapesAndReportsMissingFiles) {
    DirHandle root = DirHandle::open(tmp_ / "root").value();
    struct Case {
        const char* path;
        int errno_value;
    };
    // EXDEV marks leaving the root. "absolute" gets it too although its target lies inside root.
    for (Case c : {Case{"a/escape", EXDEV}, Case{"absolute", EXDEV}, Case{"../outside.txt", EXDEV},
                   Case{"/etc/passwd", EXDEV}, Case{"loop", ELOOP}, Case{"dangling", ENOENT}, Case{"nope", ENOENT}}) {
        auto fd = root.open_read(c.path);
        ASSERT_FALSE(fd.ok()) << c.path;
        EXPECT_EQ(fd.error().os_errno(), c.errno_value) << c.path;
        auto st = root.stat(c.path);
        ASSERT_FALSE(st.ok()) << c.path;
        EXPECT_EQ(st.error().os_errno(), c.errno_value) << c.path;
    }
}

TEST_P(DirHandleTest, NonBlockingOpenOfAPipeReturns) {
    ASSERT_EQ(::mkfifo((tmp_ / "root/pipe").c_str(), 0600), 0);
    DirHandle root = DirHandle::open(tmp_ / "root").value();
    // Opening a FIFO for reading without a writer would block here without the flag. The open
    // itself accepts the pipe, so the type has to be checked afterwards.
    auto fd = root.open_read("pipe", fs::OpenFlags{.non_blocking = true});
    ASSERT_TRUE(fd.ok());
    EXPECT_FALSE(fs::is_regular(*fs::fstat(*fd)));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, DirHandleTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "portable"; });

TEST(DirHandle, ListsOwnTypesAndNamesOperateInTheDirectory) {
    TempDir tmp;
    stdfs::create_directories(tmp / "d/sub");
    write_file(tmp / "d/f", "x");
    stdfs::create_symlink("sub", tmp / "d/l");
    DirHandle dir = DirHandle::open(tmp / "d").value();
    auto entries = *dir.list();
    std::map<std::string, fs::FileType> types;
    for (auto& e : entries) types[e.name] = e.type;
    // Exactly three entries: "." and ".." are not listed.
    EXPECT_EQ(types.size(), 3u);
    EXPECT_EQ(types["f"], fs::FileType::regular);
    EXPECT_EQ(types["sub"], fs::FileType::directory);
    EXPECT_EQ(types["l"], fs::FileType::symlink);
    // "l" points to the directory "sub", yet a link is refused where the directory itself opens.
    EXPECT_FALSE(dir.open_child_directory("l").ok());
    EXPECT_TRUE(dir.open_child_directory("sub").ok());

    auto fd = dir.create_new("new", 0600);
    ASSERT_TRUE(fd.ok());
    EXPECT_EQ(dir.create_new("new", 0600).error().os_errno(), EEXIST);
    // The rename replaces the existing "f"; its old content "x" gives way to the empty file just
    // created.
    ASSERT_TRUE(dir.rename("new", "f").ok());
    EXPECT_EQ(testing::read_file(tmp / "d/f"), "");
    ASSERT_TRUE(dir.unlink("f").ok());
    ASSERT_TRUE(dir.mkdir("made", 0700).ok());
    EXPECT_TRUE(stdfs::is_directory(tmp / "d/made"));
    EXPECT_TRUE(dir.fsync().ok());
}

}  // namespace
}  // namespace vostrel_core::fs
