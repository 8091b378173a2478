#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json/string_scan.hpp"
#include "utf8_cases.hpp"

using namespace vostrel_core;
using utf8::detail::Kernel;

namespace {

// One vector kernel forced, for its own entry and the inline one that dispatches.
class JsonStringScanKernels : public vostrel_core::testing::ForcedUtf8Kernel {
protected:
    const char* kernel() const { return utf8::detail::kernel_name(GetParam()); }
};

TEST_P(JsonStringScanKernels, EverySequenceClassAtAndAcrossEachVectorWidth) {
    // A string run holding each class of sequence at every offset around the
    // 16-, 32- and 64-byte widths, then a quote: the kernel and the inline
    // entry with the kernel forced end the run where the scalar scan does
    // and judge its UTF-8 alike.
    std::size_t invalid = 0;
    for (const auto& c : vostrel_core::testing::utf8_cases()) {
        for (std::size_t lead = 0; lead <= 200; ++lead) {
            for (bool ascii : {true, false}) {
                const std::string before = vostrel_core::testing::utf8_lead(lead, ascii);
                for (const auto& tail : vostrel_core::testing::utf8_tails()) {
                    const std::string text = before + std::string(c.bytes) + std::string(tail.bytes) + "\" after";
                    const std::size_t quote = text.size() - 7;
                    const bool valid_run = c.valid == c.bytes.size() && tail.valid == tail.bytes.size();
                    for (std::size_t from : {std::size_t{0}, lead / 2}) {
                        bool scalar_valid = true;
                        ASSERT_EQ(json::detail::checked_run_end(text, from, scalar_valid, Kernel::scalar), quote);
                        // From the middle of the lead the run may start inside a sequence.
                        if (from == 0) {
                            ASSERT_EQ(scalar_valid, valid_run) << c.what << " after " << lead << " bytes";
                        }
                        bool valid = true;
                        EXPECT_EQ(json::detail::checked_run_end(text, from, valid, GetParam()), quote)
                            << kernel() << ", " << c.what << " after " << lead << " bytes";
                        EXPECT_EQ(valid, scalar_valid)
                            << kernel() << ", " << c.what << " after " << lead << (ascii ? " ASCII" : " mixed")
                            << " bytes, from " << from << ", tail " << utf8::quote(tail.bytes);
                        bool forced_valid = true;
                        EXPECT_EQ(json::detail::checked_run_end(text, from, forced_valid), quote);
                        EXPECT_EQ(forced_valid, scalar_valid)
                            << kernel() << " forced, " << c.what << " after " << lead << " bytes, from " << from;
                        invalid += !scalar_valid;
                    }
                }
            }
        }
    }
    EXPECT_GT(invalid, 10000u);
}

// Every kernel, and the inline fast path, ends a run where the scalar scan
// does and judges its UTF-8 alike, at every length and start.
TEST_P(JsonStringScanKernels, CheckedRunsAgreeWithTheScalarScan) {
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
    const Kernel kernels[] = {GetParam()};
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

INSTANTIATE_TEST_SUITE_P(Kernels, JsonStringScanKernels, ::testing::ValuesIn(vostrel_core::testing::vector_kernels()),
                         [](const auto& info) { return std::string(utf8::detail::kernel_name(info.param)); });

}  // namespace
