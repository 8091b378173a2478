/*
 * Checks how files and directories abandoned by ended processes are recognized and removed. A
 * pattern reads the owner's process id out of a name, and a sweep deletes a match only if that
 * owner has ended and the entry has the expected type. LeftoverMark adds a file that announces
 * temporaries kept in another directory: it is set before the first temporary and cleared after
 * the last step, so a dead owner's mark tells where a sweep is due. Several tests fork children to
 * get owners that really ended.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/atomic.hpp"
#include "platform/fs/leftovers.hpp"
#include "temp_dir.hpp"

using namespace vostrel_core;
using vostrel_core::testing::ended_process_id;
using vostrel_core::testing::names_in;
using vostrel_core::testing::TempDir;
using vostrel_core::testing::write_file;

namespace {

// Matches names such as ".stage-4711-out-0": process id, free text, then closing digits.
fs::LeftoverPattern staging(fs::LeftoverType type = fs::LeftoverType::directory) {
    fs::LeftoverPattern pattern(type);
    pattern.text(".stage-").pid().text("-").any().text("-").digits();
    return pattern;
}

}  // namespace

// In ".stage-4711-a-b-123" the id is 4711, the free text "a-b" and the digits 123. An id with a
// leading zero, an id of 0 or one too large for a process id gives no owner, so such names are
// never swept.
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
    // Removing the stale tree must delete this link itself and not go through it; the "kept" file
    // in the other directory proves that.
    std::filesystem::create_directory_symlink(outside.path(), dir / stale / "a" / "link");
    std::filesystem::create_directory(dir / (".stage-" + live + "-out-1"));
    write_file(dir / (".stage-" + dead + "-out-2"), "a file where a directory is expected");
    std::filesystem::create_directory_symlink(outside.path(), dir / (".stage-" + dead + "-out-3"));
    // Without closing digits the name does not match, so it survives although its id belongs to an
    // ended process.
    std::filesystem::create_directory(dir / (".stage-" + dead + "-out-"));
    std::filesystem::create_directory(dir / (".stage-" + dead + "-foreign-4"));
    // Only root can give the directory to another user. As root the sweep must then leave it
    // alone; otherwise it is the test user's own and gets removed with the rest.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir / (".stage-" + dead + "-foreign-4")).c_str(), 4242, 4242), 0);
    }

    fs::sweep_leftovers(dir.path(), staging());

    std::vector<std::string> expected = {".stage-" + dead + "-out-", ".stage-" + dead + "-out-2",
                                         ".stage-" + dead + "-out-3", ".stage-" + live + "-out-1"};
    if (::geteuid() == 0) expected.push_back(".stage-" + dead + "-foreign-4");
    // Where the live id sorts against the dead one depends on the two numbers, so the list cannot
    // be written in order beforehand.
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
    // Waits for the exit for about a second at most, in steps of a millisecond.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter comes two characters after the last ')', searched from the end because
        // a command name may contain parentheses. If nothing was read, rfind gives npos, npos + 2
        // wraps to 1, and the size test fails without indexing.
        if (text.size() > text.rfind(')') + 2 && text[text.rfind(')') + 2] == 'Z') break;
        ::usleep(1000);
    }
    // A zombie still holds its process id, and signal 0 to it succeeds, so a plain kill probe
    // would count it as running.
    EXPECT_FALSE(fs::process_exists(child));
    EXPECT_TRUE(fs::process_exists(::getpid()));

    TempDir dir;
    std::filesystem::create_directory(dir / (".stage-" + std::to_string(child) + "-out-1"));
    fs::sweep_leftovers(dir.path(), staging());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    // Reaping comes last: done earlier, the child would no longer be a zombie during the checks
    // above.
    int status = 0;
    ::waitpid(child, &status, 0);
}

// An owner stopped after each of its steps: its temporaries are always
// announced by its mark, and the marked sweep leaves neither behind.
TEST(Leftovers, AMarkedSweepTakesWhatAnOwnerStoppedAtAnyStepLeft) {
    constexpr int kSteps = 4;  // mark, temporary, rename, clear
    for (int stop = 0; stop <= kSteps; ++stop) {
        TempDir top;
        std::filesystem::create_directory(top / "place");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto dir = fs::DirHandle::open(top.path());
            auto place = fs::DirHandle::open(top / "place");
            if (!dir.ok() || !place.ok()) _exit(2);
            // Allocated with new so that the mark is destroyed, and thereby cleared, only by the
            // delete of step four.
            auto* mark = new fs::LeftoverMark(std::make_shared<const fs::DirHandle>(std::move(dir).value()), "mark");
            const std::string temp = ".x." + std::to_string(::getpid()) + ".0.tmp";
            // Exit code 2 reports a step that failed, so the parent does not take it for a planned
            // stop.
            if (stop >= 1 && !mark->set().ok()) _exit(2);
            if (stop >= 2 && !place->create_new(temp, 0600).ok()) _exit(2);
            if (stop >= 3 && !place->rename(temp, "x").ok()) _exit(2);
            if (stop >= 4) delete mark;
            _exit(0);  // as a kill: nothing else is cleared
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stop;
        const std::string owner = std::to_string(child);
        const std::vector<std::string> marked = names_in(top.path());
        if (stop == 2) {
            EXPECT_EQ(marked, (std::vector<std::string>{".mark-" + owner, "place"}));
        }

        auto dir = fs::DirHandle::open(top.path());
        ASSERT_TRUE(dir.ok());
        const fs::LeftoverPattern marks[] = {fs::LeftoverMark::pattern("mark")};
        // The child has been reaped by now, so its id counts as ended. The result holds one list
        // per pattern, and dead[0] belongs to marks[0].
        const auto dead = fs::find_dead_leftovers(dir->fd(), marks);
        if (!dead[0].empty()) {
            auto place = fs::DirHandle::open(top / "place");
            ASSERT_TRUE(place.ok());
            ASSERT_TRUE(
                fs::sweep_leftovers(place->fd(), fs::any_temporary_name_pattern(".tmp", fs::LeftoverType::file)));
            // Marks go last, after the sweep of "place" succeeded: removed earlier, a sweep cut
            // short would leave temporaries that nothing announces.
            for (const std::string& name : dead[0])
                EXPECT_TRUE(fs::remove_leftover(dir->fd(), name, fs::LeftoverType::file));
        }
        EXPECT_EQ(names_in(top.path()), std::vector<std::string>{"place"}) << stop;
        // From step three on the temporary has become "x", which no longer matches the pattern and
        // must stay.
        EXPECT_EQ(names_in(top / "place"), stop >= 3 ? std::vector<std::string>{"x"} : std::vector<std::string>{})
            << stop;
    }
}

TEST(Leftovers, AMarkOfThisProcessIdAlreadyThereIsLeftToTheSweep) {
    TempDir top;
    const std::string name = fs::LeftoverMark::name_for("mark", ::getpid());
    write_file(top / name, "");
    {
        auto dir = fs::DirHandle::open(top.path());
        ASSERT_TRUE(dir.ok());
        fs::LeftoverMark mark(std::make_shared<const fs::DirHandle>(std::move(dir).value()), "mark");
        // Setting succeeds although the file is already there, and the mark's destruction at the
        // end of this scope must not remove a file it did not create.
        ASSERT_TRUE(mark.set().ok());
    }
    EXPECT_EQ(names_in(top.path()), std::vector<std::string>{name});
}
