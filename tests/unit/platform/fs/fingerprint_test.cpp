#include "platform/fs/fingerprint.hpp"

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
        {"same-size rewrite, time put back", [](const fs::Path& f) {
             write_file(f, "{\"id\":2}\n");
             set_mtime(f, 1000);
         }},
        {"mode", [](const fs::Path& f) { ::chmod(f.c_str(), 0600); }},
        {"replaced by a copy", [](const fs::Path& f) {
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
    write_file(file, "x");
    EXPECT_TRUE(fs::racily_clean(fingerprint_of(file), fs::now_ns()));
    // Stamped long before the look, it can only change to a later stamp. The
    // change time moves with any stamp, so it is the one that counts here.
    const fs::FileFingerprint old{1, 2, 1, 1'000'000'000, 1'000'000'000};
    EXPECT_FALSE(fs::racily_clean(old, fs::now_ns()));
    const std::int64_t taken = 100 * fs::kRacyMarginNs;
    EXPECT_TRUE(fs::racily_clean(fs::FileFingerprint{1, 2, 1, 0, taken - fs::kRacyMarginNs}, taken));
    EXPECT_FALSE(fs::racily_clean(fs::FileFingerprint{1, 2, 1, 0, taken - fs::kRacyMarginNs - 1}, taken));
}

}  // namespace
