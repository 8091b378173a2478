#include <gtest/gtest.h>

#include <cstdint>

#include "platform/fs/fingerprint.hpp"

using namespace vostrel_core;

TEST(FileFingerprint, RacilyCleanWithinTheTimestampTick) {
    constexpr std::int64_t ms = 1000000;
    constexpr std::int64_t s = 1000 * ms;
    const std::int64_t since = 1700000000 * s + 500 * ms;
    struct Case {
        std::int64_t mtime, ctime;
        bool racy;
    };
    const Case cases[] = {
        {since - s, since - s + 1, false},           // changed well before the reading
        {since - s, since - 5 * ms, true},           // metadata changed within a tick (ctime decides)
        {since - 5 * ms, since - s + 1, true},       // content changed within a tick
        {since + 3 * ms, since + 3 * ms, true},      // changed after the clock was read
        {since - 40 * ms + 1, since - 40 * ms + 1, false},
        // Whole-second stamps: a file system that keeps seconds (or two).
        {since - s - 500 * ms, since - s - 500 * ms, true},
        {since - 3 * s - 500 * ms, since - 3 * s - 500 * ms, false},
    };
    for (const Case& c : cases) {
        fs::FileFingerprint f{1, 2, 3, c.mtime, c.ctime};
        EXPECT_EQ(f.racily_clean(since), c.racy) << c.mtime - since << " " << c.ctime - since;
    }
}
