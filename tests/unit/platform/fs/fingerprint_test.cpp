#include "platform/fs/fingerprint.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fs/posix.hpp"
#include "temp_dir.hpp"

using namespace vostrel_core;
using vostrel_core::testing::TempDir;
using vostrel_core::testing::write_file;

namespace {

fs::FileFingerprint fingerprint_of(const fs::Path& path) { return fs::FileFingerprint::of(*fs::lstat(path)); }

void set_mtime(const fs::Path& path, std::int64_t seconds) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every change a concurrent editor can make shows in the fingerprint, a
// same-size rewrite with its old modification time put back included.
TEST(FileFingerprint, ChangesWithBytesTimesModeAndPlace) {
    TempDir dir;
    const fs::Path file = dir / "data.jsonl";
    write_file(file, "{\"id\":1}\n");
    set_mtime(file, 1000);
    const fs::FileFingerprint before = fingerprint_of(file);
    EXPECT_EQ(fingerprint_of(file), before);

    struct Case {
        const char* name;
        void (*change)(const fs::Path&);
    };
    const Case cases[] = {
        {"same-size rewrite, time put back",
         [](const fs::Path& f) {
             write_file(f, "{\"id\":2}\n");
             set_mtime(f, 1000);
         }},
        {"mode", [](const fs::Path& f) { ::chmod(f.c_str(), 0600); }},
        {"replaced by a copy",
         [](const fs::Path& f) {
             write_file(fs::Path(f.native() + ".new"), "{\"id\":1}\n");
             set_mtime(fs::Path(f.native() + ".new"), 1000);
             ::rename((f.native() + ".new").c_str(), f.c_str());
         }},
    };
    for (const Case& c : cases) {
        const fs::FileFingerprint taken = fingerprint_of(file);
        c.change(file);
        EXPECT_NE(fingerprint_of(file), taken) << c.name;
    }
}

TEST(FileFingerprint, RecentlyStampedFilesAreRacilyClean) {
    TempDir dir;
    const fs::Path file = dir / "data.jsonl";
    // Read at the instant of its own stamp, a file just written is racily
    // clean.
    write_file(file, "x");
    const fs::FileFingerprint written = fingerprint_of(file);
    EXPECT_TRUE(written.racily_clean(std::max(written.mtime_ns, written.ctime_ns)));
    // Stamped long before the look, it can only change to a later stamp.
    const fs::FileFingerprint old{1, 2, 1, 1'000'000'001, 1'000'000'001};
    EXPECT_FALSE(old.racily_clean(fs::realtime_ns()));
}

TEST(FileFingerprint, RacilyCleanWithinTheTimestampTick) {
    constexpr std::int64_t ms = 1000000;
    constexpr std::int64_t s = 1000 * ms;
    const std::int64_t tick = fs::timestamp_tick_ns();
    ASSERT_GT(tick, 0);
    ASSERT_LE(tick, 10 * ms);
    // Stamps with digits below the hundredth, as the kernel's clock gives them.
    const std::int64_t base = 1700000000 * s + 500 * ms;
    const std::int64_t since = base + 6 * ms + 1234;
    struct Case {
        std::int64_t mtime, ctime;
        bool racy;
    };
    const Case cases[] = {
        {since - s, since - s + 1, false},        // changed well before the reading
        {since - s, since - tick + 1, true},      // metadata changed within a tick (ctime decides)
        {since - tick + 1, since - s + 1, true},  // content changed within a tick
        {since - tick, since - tick, false},      // a whole tick before: settled
        {since + 3 * ms, since + 3 * ms, true},   // changed after the clock was read
        {since + 3600 * s, since - s + 1, true},  // stamped an hour ahead of the clock
        {since - 40 * ms + 1, since - 40 * ms + 1, false},
        // Whole-second stamps: a file system that keeps seconds (or two).
        {base - 500 * ms, base - 500 * ms, true},
        {base - 2500 * ms, base - 2500 * ms, false},
        // Hundredths: a file system that keeps them.
        {base, base, true},
        {base - 10 * ms, base - 10 * ms, false},
    };
    for (const Case& c : cases) {
        fs::FileFingerprint f{1, 2, 3, c.mtime, c.ctime};
        EXPECT_EQ(f.racily_clean(since), c.racy) << c.mtime - since << " " << c.ctime - since;
    }
}

}  // namespace
