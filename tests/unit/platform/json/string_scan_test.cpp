#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/json/string_scan.hpp"

using namespace vostrel_core;
using utf8::detail::Kernel;

// Every kernel, and the inline fast path, ends a run where the scalar scan
// does and judges its UTF-8 alike, at every length and start.
TEST(JsonStringScan, CheckedRunsAgreeWithTheScalarScan) {
    const std::string_view pieces[] = {"a",
                                       "bc d",
                                       "\"",
                                       "\\",
                                       "\x01",
                                       "\x1F",
                                       "\xC3\xA9",
                                       "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80",
                                       "\xED\xA0\x80",
                                       "\xC0\xAF",
                                       "\x80",
                                       "\xF4\x90\x80\x80"};
    std::vector<Kernel> kernels;
    if (__builtin_cpu_supports("ssse3")) kernels.push_back(Kernel::ssse3);
    if (__builtin_cpu_supports("avx2")) kernels.push_back(Kernel::avx2);
    std::mt19937 rng(11);
    std::size_t invalid = 0, stopped = 0;
    for (std::size_t length = 0; length <= 200; ++length) {
        for (int trial = 0; trial < 30; ++trial) {
            std::string text;
            // Plain letters and accents mostly; a stop or a fault now and then.
            while (text.size() < length) {
                const std::size_t pick = rng() % 40;
                text += pieces[pick < std::size(pieces) ? pick : pick % 2 == 0 ? 0 : 6];
            }
            text.resize(length);
            const std::size_t from = length == 0 ? 0 : rng() % (length + 1);
            bool scalar_valid = true;
            const std::size_t end = json::detail::checked_run_end(text, from, scalar_valid, Kernel::scalar);
            invalid += !scalar_valid;
            stopped += end != length;
            for (Kernel k : kernels) {
                bool valid = true;
                EXPECT_EQ(json::detail::checked_run_end(text, from, valid, k), end) << length << " from " << from;
                EXPECT_EQ(valid, scalar_valid)
                    << "kernel " << static_cast<int>(k) << ", " << length << " from " << from;
            }
            bool valid = true;
            EXPECT_EQ(json::detail::checked_run_end(text, from, valid), end);
            EXPECT_EQ(valid, scalar_valid);
            // A run already found invalid stays so.
            bool tainted = false;
            json::detail::checked_run_end(text, from, tainted);
            EXPECT_FALSE(tainted);
        }
    }
    EXPECT_GT(invalid, 500u);
    EXPECT_GT(stopped, 2000u);
}
