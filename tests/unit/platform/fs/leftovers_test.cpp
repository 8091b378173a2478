#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/leftovers.hpp"
#include "temp_dir.hpp"

using namespace vostrel_core;
using vostrel_core::testing::ended_process_id;
using vostrel_core::testing::names_in;
using vostrel_core::testing::TempDir;
using vostrel_core::testing::write_file;

namespace {

fs::LeftoverPattern staging(fs::LeftoverType type = fs::LeftoverType::directory) {
    fs::LeftoverPattern pattern(type);
    pattern.text(".stage-").pid().text("-").any().text("-").digits();
    return pattern;
}

}  // namespace

TEST(Leftovers, OnlyTheExactShapeNamesAnOwner) {
    const struct {
        const char* name;
        std::optional<pid_t> owner;
    } cases[] = {
        {".stage-4711-out-0", 4711},
        {".stage-4711-a-b-123", 4711},  // the free text may hold the separator
        {".stage-1-x-9", 1},
        {".stage-4711--0", std::nullopt},  // no free text
        {".stage-04711-out-0", std::nullopt},
        {".stage--out-0", std::nullopt},
        {".stage-4711-out-", std::nullopt},
        {".stage-4711-out-0x", std::nullopt},
        {".stage-0-out-1", std::nullopt},
        {".stage-99999999999-out-1", std::nullopt},  // past any process id
        {"stage-4711-out-0", std::nullopt},
        {".stage-4711", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(staging().owner(c.name), c.owner) << c.name;
}

TEST(Leftovers, SweepRemovesWhatEndedProcessesLeftAndNothingElse) {
    TempDir dir;
    TempDir outside;
    write_file(outside / "kept", "not ours to remove");
    const std::string dead = std::to_string(ended_process_id());
    const std::string live = std::to_string(::getpid());

    const std::string stale = ".stage-" + dead + "-out-1";
    std::filesystem::create_directories(dir / stale / "a" / "b");
    write_file(dir / stale / "a" / "b" / "file", "x");
    std::filesystem::create_directory_symlink(outside.path(), dir / stale / "a" / "link");
    std::filesystem::create_directory(dir / (".stage-" + live + "-out-1"));
    write_file(dir / (".stage-" + dead + "-out-2"), "a file where a directory is expected");
    std::filesystem::create_directory_symlink(outside.path(), dir / (".stage-" + dead + "-out-3"));
    std::filesystem::create_directory(dir / (".stage-" + dead + "-out-"));
    std::filesystem::create_directory(dir / (".stage-" + dead + "-foreign-4"));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / (".stage-" + dead + "-foreign-4")).c_str(), 4242, 4242), 0);
    }

    fs::sweep_leftovers(dir.path(), staging());

    std::vector<std::string> expected = {".stage-" + dead + "-out-", ".stage-" + dead + "-out-2",
                                         ".stage-" + dead + "-out-3", ".stage-" + live + "-out-1"};
    if (::geteuid() == 0) expected.push_back(".stage-" + dead + "-foreign-4");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"kept"});

    // A file pattern removes the stale file, never the directories.
    fs::sweep_leftovers(dir.path(), staging(fs::LeftoverType::file));
    EXPECT_FALSE(std::filesystem::exists(dir / (".stage-" + dead + "-out-2")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / (".stage-" + dead + "-out-3")));
    EXPECT_TRUE(std::filesystem::exists(dir / (".stage-" + live + "-out-1")));
}

TEST(Leftovers, AZombieOwnerHasEnded) {
    // A child that has exited but is not reaped yet, as a killed command's
    // core is for a moment after a group kill.
    const pid_t child = ::fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 1000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        if (text.size() > text.rfind(')') + 2 && text[text.rfind(')') + 2] == 'Z') break;
        ::usleep(1000);
    }
    EXPECT_FALSE(fs::process_exists(child));
    EXPECT_TRUE(fs::process_exists(::getpid()));

    TempDir dir;
    std::filesystem::create_directory(dir / (".stage-" + std::to_string(child) + "-out-1"));
    fs::sweep_leftovers(dir.path(), staging());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    int status = 0;
    ::waitpid(child, &status, 0);
}
