#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "utf8_cases.hpp"

using namespace vostrel_core;

TEST(Utf8, ValidationTable) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // truncated
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
    EXPECT_EQ(utf8::lossy("a\xFF"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(utf8::lossy("\xE2\x82"
                          "x"),
              "\xEF\xBF\xBD"
              "x");
    EXPECT_EQ(utf8::lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string_view text, trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {" a b ", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},              // U+00A0, U+3000
        {"\xE2\x80\xA8\xC2\x85y\xE2\x80\x89", "y"},  // U+2028, U+0085, U+2009
        {"\xEF\xBB\xBFz", "\xEF\xBB\xBFz"},          // U+FEFF is no white space
        {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},          // nor is U+200B
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.text), c.trimmed) << c.text;
}

namespace {

using utf8::detail::Kernel;

// One vector kernel forced, for the kernel's own entry and the public checks.
class Utf8Kernels : public vostrel_core::testing::ForcedUtf8Kernel {
protected:
    // The kernel's answer, and those of the public checks that take it,
    // equal the scalar one's; that answer.
    std::size_t agreed_prefix(std::string_view bytes) {
        const std::size_t scalar = utf8::detail::valid_prefix_length(bytes, Kernel::scalar);
        EXPECT_EQ(utf8::detail::valid_prefix_length(bytes, GetParam()), scalar)
            << kernel() << ", " << bytes.size() << " bytes: " << utf8::quote(bytes);
        EXPECT_EQ(utf8::valid_prefix_length(bytes), scalar) << kernel() << " forced, " << bytes.size() << " bytes";
        EXPECT_EQ(utf8::is_valid(bytes), scalar == bytes.size()) << kernel() << " forced";
        return scalar;
    }
    const char* kernel() const { return utf8::detail::kernel_name(GetParam()); }
};

TEST_P(Utf8Kernels, EverySequenceClassAtAndAcrossEachVectorWidth) {
    // Each class of sequence, valid and not, starting at every offset from 0
    // to 200: so at, just before and just after every 16-, 32- and 64-byte
    // boundary of three blocks, and cut by each of them; after ASCII (the
    // kernels' fast path) or checked sequences, before nothing, more text or
    // a later fault.
    std::size_t faults = 0;
    for (const auto& c : vostrel_core::testing::utf8_cases()) {
        for (std::size_t lead = 0; lead <= 200; ++lead) {
            for (bool ascii : {true, false}) {
                const std::string before = vostrel_core::testing::utf8_lead(lead, ascii);
                for (const auto& tail : vostrel_core::testing::utf8_tails()) {
                    const std::string bytes = before + std::string(c.bytes) + std::string(tail.bytes);
                    const std::size_t expected =
                        c.valid < c.bytes.size() ? lead + c.valid : lead + c.bytes.size() + tail.valid;
                    EXPECT_EQ(agreed_prefix(bytes), expected)
                        << kernel() << ", " << c.what << " after " << lead << (ascii ? " ASCII" : " mixed")
                        << " bytes, tail " << utf8::quote(tail.bytes);
                    faults += expected != bytes.size();
                }
            }
        }
    }
    EXPECT_GT(faults, 10000u);
}

TEST_P(Utf8Kernels, ReportTheFirstInvalidByteAtEveryBlockPosition) {
    struct Case {
        std::string bytes;
        std::size_t valid;  // offset of the first invalid byte
    } cases[] = {
        {"\xC3\xA9", 2},
        {"\xE2\x82\xAC", 3},
        {"\xF0\x9F\x98\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
        {"\xED\x9F\xBF", 3},      // U+D7FF
        {"\xEE\x80\x80", 3},      // U+E000
        {"\xC0\xAF", 0},          // overlong 2
        {"\xC1\xBF", 0},
        {"\xE0\x9F\xBF", 0},      // overlong 3
        {"\xF0\x8F\xBF\xBF", 0},  // overlong 4
        {"\xED\xA0\x80", 0},      // D800
        {"\xED\xBF\xBF", 0},      // DFFF
        {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xF8\x88\x80\x80\x80", 0},  // five-byte form
        {"\xFF", 0},
        {"\x80", 0},  // continuation bytes alone
        {"\xBF\xBF", 0},
        {"\xC3\xA9\x80", 2},  // one continuation too many
        {"\xE2\x82\xAC\x80\x80", 3},
        {"\xE2\x82", 0},  // truncated
        {"\xE2\x82x", 0},
        {"\xF0\x9F\x98", 0},
        {"\xF0\x9F\x98\xC3\xA9", 0},
        {"\xC3\xA9\xC3", 2},
    };
    // Each case after every length of ASCII run around the first two block
    // boundaries, then at the end or before more text.
    for (const auto& c : cases) {
        for (std::size_t lead = 0; lead < 140; ++lead) {
            if (lead > 8 && (lead < 56 || lead > 72) && lead < 120) continue;
            for (std::string_view tail :
                 {"", "tail text", "\xC3\xA9 and more text after it, long enough to cross a block"}) {
                const std::string bytes = std::string(lead, 'a') + c.bytes + std::string(tail);
                const std::size_t expected = c.valid == c.bytes.size() ? bytes.size() : lead + c.valid;
                EXPECT_EQ(agreed_prefix(bytes), expected) << "lead " << lead << ", case " << utf8::quote(c.bytes);
            }
        }
    }
}

TEST_P(Utf8Kernels, FindSequencesCutAtEveryPositionAcrossABlockBoundary) {
    for (std::string_view seq : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (std::size_t cut = 1; cut <= seq.size(); ++cut) {
            for (std::size_t start : {60u, 61u, 62u, 63u, 64u, 124u, 125u, 126u, 127u}) {
                std::string bytes = std::string(start, 'a');
                bytes += seq.substr(0, cut);
                const bool whole = cut == seq.size();
                EXPECT_EQ(agreed_prefix(bytes), whole ? bytes.size() : start);
                bytes += std::string(70, 'b');
                EXPECT_EQ(agreed_prefix(bytes), whole ? bytes.size() : start);
            }
        }
    }
}

TEST_P(Utf8Kernels, AgreeWithTheScalarCheckOnRandomBuffers) {
    // Mostly well-formed text with a fault now and then, at every length
    // from 0 to 200 and at random offsets from an allocation's start.
    const std::string_view pieces[] = {"a",
                                       "b c",
                                       "\xC3\xA9",
                                       "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80",
                                       "\xED\x9F\xBF",
                                       "\xF4\x8F\xBF\xBF",
                                       "\xE0\xA0\x80",
                                       "\xF0\x90\x80\x80"};
    std::mt19937 rng(7);
    std::size_t faults = 0;
    for (std::size_t length = 0; length <= 200; ++length) {
        for (int trial = 0; trial < 40; ++trial) {
            std::string text;
            while (text.size() < length) text += pieces[rng() % std::size(pieces)];
            text.resize(length);  // may cut the last sequence
            if (length > 0 && trial % 2 == 0) {
                // One byte anywhere replaced by any value.
                text[rng() % length] = static_cast<char>(rng() % 256);
            }
            const std::size_t offset = rng() % 64;
            std::string padded(offset, 'x');
            padded += text;
            const std::size_t at = agreed_prefix(std::string_view(padded).substr(offset));
            faults += at != length;
        }
    }
    EXPECT_GT(faults, 1000u);  // both answers were asked often
}

INSTANTIATE_TEST_SUITE_P(Kernels, Utf8Kernels, ::testing::ValuesIn(vostrel_core::testing::vector_kernels()),
                         [](const auto& info) { return std::string(utf8::detail::kernel_name(info.param)); });

TEST(Utf8Dispatch, BestKernelIsTheWidestTheTestsForce) {
    __builtin_cpu_init();
    const Kernel expected = __builtin_cpu_supports("avx2")    ? Kernel::avx2
                            : __builtin_cpu_supports("ssse3") ? Kernel::ssse3
                                                              : Kernel::scalar;
    const Kernel best = utf8::detail::best_kernel();
    EXPECT_EQ(best, expected) << utf8::detail::kernel_name(best);
    EXPECT_NE(std::find(std::begin(utf8::detail::kKernels), std::end(utf8::detail::kKernels), best),
              std::end(utf8::detail::kKernels));
    EXPECT_EQ(utf8::detail::active_kernel(), best) << "nothing forced, the best one runs";
    std::vector<std::string> names;
    for (Kernel k : utf8::detail::kKernels) names.push_back(utf8::detail::kernel_name(k));
    EXPECT_EQ(names, (std::vector<std::string>{"scalar", "ssse3", "avx2"}));
}

TEST(Utf8Dispatch, EachKernelCanBeForcedAndOneTheCpuLacksFallsBack) {
    const Kernel best = utf8::detail::best_kernel();
    for (Kernel k : utf8::detail::kKernels) {
        const Kernel runs = static_cast<int>(k) <= static_cast<int>(best) ? k : best;
        EXPECT_EQ(utf8::detail::set_kernel(k), runs) << utf8::detail::kernel_name(k);
        EXPECT_EQ(utf8::detail::active_kernel(), runs) << utf8::detail::kernel_name(k);
    }
    utf8::detail::set_kernel(best);
    EXPECT_EQ(utf8::detail::active_kernel(), best);
}

}  // namespace
