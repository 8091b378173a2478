/*
 * Checks loading a file into a string under a byte limit: which file types, links and link counts
 * are accepted, and what error comes back otherwise. load_bounded does the job in one call, while
 * two tests call open_regular and then read_regular, passing the descriptor and stat between them.
 * Failures are compared as rendered text through outcome and as kind and step through failure_of,
 * because the two vary separately: clearing a text changes the message but not the kind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "platform/fs/bounded.hpp"
#include "temp_dir.hpp"

using namespace vostrel_core;
using vostrel_core::testing::in_child_with_deadline;
using vostrel_core::testing::TempDir;
using vostrel_core::testing::write_file;

namespace {

// The open text gets the system error appended, while too_large and not_regular stand alone, so
// the expected strings below carry an errno only for some failures.
const fs::LoadMessages kTexts{.open = "cannot open blob",
                              .inspect = "cannot inspect blob",
                              .read = "cannot read blob",
                              .too_large = "blob is too large",
                              .not_regular = "blob must be a regular file"};

// The "ok:" prefix keeps file contents from passing for an error message, and makes an empty load
// visible as "ok:".
std::string outcome(const Result<std::string>& r) { return r.ok() ? "ok:" + *r : r.error().render(); }

// The failure's kind and step, as a caller sees them.
std::string failure_of(const Result<std::string>& r) {
    if (r.ok()) return "";
    // An error without a LoadFailure gives "none", which stays distinct from the empty string of a
    // successful load.
    const fs::LoadFailure* failure = r.error().find<fs::LoadFailure>();
    if (!failure) return "none";
    // Both arrays are indexed by the enum's numeric value, so their order must follow the
    // enumerators; a new enumerator without an entry here would read past the end.
    static constexpr const char* kKinds[] = {"missing", "link", "not_regular", "too_large", "io"};
    static constexpr const char* kSteps[] = {"open", "inspect", "read"};
    return std::string(kKinds[static_cast<int>(failure->kind)]) + "@" + kSteps[static_cast<int>(failure->step)];
}

}  // namespace

TEST(BoundedLoader, RegularLinksSpecialFilesAndLinkCounts) {
    TempDir dir;
    write_file(dir / "file", "12345");
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    // The hard link raises the link count of "file" to two, so it loads under the default options
    // but is refused under LinkCount::single.
    ASSERT_EQ(link((dir / "file").c_str(), (dir / "second").c_str()), 0);
    write_file(dir / "single", "abc");
    write_file(dir / "big", std::string(101, 'x'));
    write_file(dir / "exact", std::string(100, 'x'));
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Device 1,3 is the null device on Linux. Creating a device node needs privilege, so without
    // it this assertion ends the test before any case runs.
    ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    const fs::LoadOptions follow{};
    const fs::LoadOptions refuse{.final_link = fs::FinalLink::refuse};
    const fs::LoadOptions single{.links = fs::LinkCount::single};
    struct Case {
        std::string name;
        fs::LoadOptions options;
        std::string expected;
        std::string failure;  // kind@step, empty for a load
    } cases[] = {
        {"file", follow, "ok:12345", ""},
        {"link", follow, "ok:12345", ""},
        {"link", refuse, "cannot open blob: Too many levels of symbolic links (os error 40)", "link@open"},
        {"single", single, "ok:abc", ""},
        {"file", single, "blob must be a regular file", "not_regular@inspect"},  // two links since "second" was made
        {"dir", follow, "blob must be a regular file", "not_regular@inspect"},
        {"fifo", follow, "blob must be a regular file", "not_regular@inspect"},
        {"null", follow, "blob must be a regular file", "not_regular@inspect"},
        {"missing", follow, "cannot open blob: No such file or directory (os error 2)", "missing@open"},
        {"missing", refuse, "cannot open blob: No such file or directory (os error 2)", "missing@open"},
        {"big", follow, "blob is too large", "too_large@read"},
        {"exact", follow, "ok:" + std::string(100, 'x'), ""},
    };
    for (const auto& c : cases) {
        // A child with a deadline: an open that blocks on the FIFO fails the case instead of hanging.
        int code = in_child_with_deadline([&] {
            // The limit is 100 bytes, so "exact" loads and "big", at 101, is refused. The child
            // reports back just an exit code, which is why the parent prints the case name.
            auto loaded = fs::load_bounded(dir / c.name, 100, c.options, kTexts);
            return outcome(loaded) == c.expected && failure_of(loaded) == c.failure ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << c.name;
    }
}

TEST(BoundedLoader, TheKindKeepsTheErrorItMarks) {
    TempDir dir;
    // Through a directory handle, with no texts: the bare system error, still
    // carrying its errno and its kind.
    auto handle = fs::DirHandle::open(dir.path());
    ASSERT_TRUE(handle.ok());
    auto missing = fs::load_bounded(*handle, "missing", 100, {}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().os_errno(), ENOENT);
    EXPECT_EQ(failure_of(missing), "missing@open");
    // A caller's context in front keeps the kind findable.
    Error wrapped = std::move(missing).error().context("cannot load the thing");
    EXPECT_EQ(fs::load_failure(wrapped).kind, fs::LoadFailureKind::missing);
    EXPECT_EQ(wrapped.render(), "cannot load the thing: No such file or directory (os error 2)");
    // An error from elsewhere reads as an I/O failure.
    EXPECT_EQ(fs::load_failure(make_error("elsewhere")).kind, fs::LoadFailureKind::io);
}

TEST(BoundedLoader, LimitIsExactAndChecksBeforeReading) {
    TempDir dir;
    write_file(dir / "file", std::string(64, 'x'));
    EXPECT_EQ(fs::load_bounded(dir / "file", 64, {}, kTexts).value().size(), 64u);
    EXPECT_EQ(outcome(fs::load_bounded(dir / "file", 63, {}, kTexts)), "blob is too large");
    write_file(dir / "empty", "");
    // A limit of zero still admits an empty file, since size equal to the limit is within it.
    EXPECT_EQ(outcome(fs::load_bounded(dir / "empty", 0, {}, kTexts)), "ok:");
}

TEST(BoundedLoader, GrowthAfterTheSizeCheckIsRefused) {
    TempDir dir;
    write_file(dir / "file", "small");
    auto opened = fs::open_regular(dir / "file", {}, kTexts);
    ASSERT_TRUE(opened.ok());
    write_file(dir / "file", std::string(200, 'y'));  // same inode, now longer than the limit
    // opened->st still records the 5 bytes seen at opening, so the refusal cannot rest on that
    // size: 200 bytes are now behind the same descriptor and the limit is 100.
    auto read = fs::read_regular(opened->fd, opened->st, 100, fs::LinkCount::any, kTexts);
    EXPECT_EQ(outcome(read), "blob is too large");
    EXPECT_EQ(failure_of(read), "too_large@read");
}

TEST(BoundedLoader, KeepingThePrefixLeavesTheRefusalToTheCaller) {
    TempDir dir;
    write_file(dir / "file", std::string(150, 'z'));
    auto opened = fs::open_regular(dir / "file", {}, kTexts);
    ASSERT_TRUE(opened.ok());
    auto read = fs::read_regular(opened->fd, opened->st, 100, fs::LinkCount::any, kTexts, fs::OverLimit::keep_prefix);
    // Of 150 bytes, 101 come back: one more than the limit, which lets a caller tell an oversized
    // file from one of exactly 100 bytes.
    EXPECT_EQ(outcome(read), "ok:" + std::string(101, 'z'));
}

TEST(BoundedLoader, WithoutATypeTextTheRefusalIsAnIoError) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::LoadMessages texts = kTexts;
    // With this text empty, the refusal is rendered as a system error behind the read text: EINVAL
    // for the FIFO, EISDIR for the directory. Kind and step stay not_regular and inspect.
    texts.not_regular.clear();
    auto fifo = fs::load_bounded(dir / "fifo", 100, {}, texts);
    ASSERT_FALSE(fifo.ok());
    EXPECT_TRUE(fifo.error().has_os_error());
    EXPECT_EQ(fifo.error().render(), "cannot read blob: not a regular file: Invalid argument (os error 22)");
    EXPECT_EQ(failure_of(fifo), "not_regular@inspect");
    auto directory = fs::load_bounded(dir.path(), 100, {}, texts);
    EXPECT_EQ(outcome(directory), "cannot read blob: Is a directory (os error 21)");
    EXPECT_EQ(failure_of(directory), "not_regular@inspect");
}
