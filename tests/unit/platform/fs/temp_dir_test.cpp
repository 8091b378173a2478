/*
 * Checks the life of a private temporary directory: how its name is picked, when it is removed and
 * what removal must leave alone. The tests build a scratch directory, create PrivateTempDir
 * objects in it through one helper, let them go out of scope and compare the sorted names that
 * remain. Names carry the process id and an attempt number, so the expected lists depend on which
 * numbers are taken at that moment. The inner scopes matter, because the destructor does the
 * removal being tested.
 */
#include "platform/fs/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

using namespace vostrel_core;
using vostrel_core::testing::ended_process_id;
using vostrel_core::testing::names_in;
using vostrel_core::testing::TempDir;
using vostrel_core::testing::write_file;

namespace stdfs = std::filesystem;

namespace {

// The name expected for this process: with process id 4711, attempt 3 gives ".unit-4711-3".
std::string own(int attempt) { return ".unit-" + std::to_string(::getpid()) + "-" + std::to_string(attempt); }

fs::PrivateTempDir create(const stdfs::path& parent) {
    fs::DirHandle handle = fs::DirHandle::open(parent).value();
    auto created = fs::PrivateTempDir::create(handle, "unit", parent);
    EXPECT_TRUE(created.ok()) << created.error().render();
    EXPECT_TRUE(created->has_value());
    return std::move(**created);
}

}  // namespace

TEST(PrivateTempDir, PrivateFirstFreeNameAndExhaustion) {
    TempDir scratch;
    // The two extremes of the umask. Under 0777 a plain mkdir would leave mode 0, so finding 0700
    // both times shows the mode does not depend on the mask. Each round gets attempt 0 again
    // because the previous directory is gone by then.
    for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
        const mode_t old = ::umask(mask);
        fs::PrivateTempDir dir = create(scratch.path());
        ::umask(old);
        EXPECT_EQ(dir.name(), own(0));
        EXPECT_EQ(dir.path(), scratch / own(0));
        struct stat st{};
        ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << mask;
    }
    // Attempts 0 to 2 are taken, so the next free name is 3.
    for (int i = 0; i < 3; ++i) stdfs::create_directory(scratch / own(i));
    EXPECT_EQ(create(scratch.path()).name(), own(3));
    for (int i = 3; i < fs::PrivateTempDir::kAttempts; ++i) stdfs::create_directory(scratch / own(i));
    auto exhausted = fs::PrivateTempDir::create(*fs::DirHandle::open(scratch.path()), "unit");
    // Running out of names is a good result holding no directory, distinct from an I/O error.
    ASSERT_TRUE(exhausted.ok());
    EXPECT_FALSE(exhausted->has_value());
}

TEST(PrivateTempDir, RemovedWithItsContentsUnlessDisarmed) {
    TempDir scratch;
    stdfs::path kept;
    {
        fs::PrivateTempDir dir = create(scratch.path());
        ASSERT_TRUE(dir.dir().mkdir("sub", 0700).ok());
        write_file(dir.path() / "sub" / "f", "x");
        write_file(dir.path() / "g", "y");
        fs::PrivateTempDir moved = std::move(dir);  // the moved-from one owns nothing
        fs::PrivateTempDir second = create(scratch.path());
        kept = second.path();
        second.disarm();
        EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{own(0), own(1)}));
    }
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{own(1)}));
    // The disarmed directory is now the test's to delete; left in place, it would show up in the
    // listings below.
    stdfs::remove(kept);

    fs::PrivateTempDir now = create(scratch.path());
    fs::PrivateTempDir replaced = create(scratch.path());
    replaced = std::move(now);  // the one it held goes at once
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{own(0)}));
    replaced.remove();
    EXPECT_TRUE(names_in(scratch.path()).empty());
}

TEST(PrivateTempDir, ANameThatNoLongerHoldsItsDirectoryStays) {
    TempDir scratch;
    {
        fs::PrivateTempDir dir = create(scratch.path());
        // The name now leads to a different directory with someone else's file in it. Cleanup has
        // to notice this and delete neither that one nor the original under its new name.
        stdfs::rename(dir.path(), scratch / "moved");
        stdfs::create_directory(dir.path());
        write_file(dir.path() / "theirs", "t");
    }
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{own(0), "moved"}));
    EXPECT_EQ(names_in(scratch / own(0)), (std::vector<std::string>{"theirs"}));

    TempDir other;
    {
        fs::PrivateTempDir dir = create(other.path());
        stdfs::remove(dir.path());
        // Here a regular file has taken the name, and it must survive as well.
        write_file(dir.path(), "a file now");
    }
    EXPECT_EQ(names_in(other.path()), (std::vector<std::string>{own(0)}));
}

TEST(PrivateTempDir, LinksInsideAreRemovedNeverFollowed) {
    TempDir scratch;
    stdfs::create_directory(scratch / "outside");
    write_file(scratch / "outside" / "precious", "p");
    {
        fs::PrivateTempDir dir = create(scratch.path());
        stdfs::create_directory_symlink(scratch / "outside", dir.path() / "dir-link");
        stdfs::create_symlink(scratch / "outside" / "precious", dir.path() / "file-link");
    }
    // The private directory went with both links in it, while the targets outside stayed.
    EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"outside"}));
    EXPECT_EQ(names_in(scratch / "outside"), (std::vector<std::string>{"precious"}));
}

TEST(PrivateTempDir, CreationSweepsWhatEndedOwnersLeft) {
    TempDir scratch;
    // Names built from an ended process id look like leftovers of a dead owner.
    const std::string dead = ".unit-" + std::to_string(ended_process_id());
    stdfs::create_directories(scratch / (dead + "-0") / "deep");
    write_file(scratch / (dead + "-0") / "deep" / "f", "x");
    stdfs::create_directory(scratch / (dead + "-12"));
    write_file(scratch / (dead + "-3"), "a file is not a leftover directory");
    const std::string other_purpose = ".other-" + std::to_string(ended_process_id()) + "-0";
    stdfs::create_directory(scratch / other_purpose);
    stdfs::create_directory(scratch / own(0));  // a live owner keeps its own
    fs::PrivateTempDir dir = create(scratch.path());
    // Both dead directories, "-0" with its contents and "-12", are swept. The file, the other
    // purpose and the live owner's directory stay, so the new one takes attempt 1.
    std::vector<std::string> expected{dead + "-3", other_purpose, own(0), own(1)};
    // The process ids decide the order of these names, so it cannot be written down beforehand.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(scratch.path()), expected);
}
