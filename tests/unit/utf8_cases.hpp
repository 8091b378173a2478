// UTF-8 sequences of every class the validators tell apart, and texts that
// place each one at every offset around the 16-, 32- and 64-byte vector
// widths, for the tests that compare each vector kernel with the scalar one.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"

namespace vostrel_core::utf8::detail {
// Test parameters print by name.
inline void PrintTo(Kernel kernel, std::ostream* os) { *os << kernel_name(kernel); }
}  // namespace vostrel_core::utf8::detail

namespace vostrel_core::testing {

// The vector kernels; the scalar one is the reference.
inline std::vector<utf8::detail::Kernel> vector_kernels() {
    std::vector<utf8::detail::Kernel> out;
    for (utf8::detail::Kernel k : utf8::detail::kKernels)
        if (k != utf8::detail::Kernel::scalar) out.push_back(k);
    return out;
}

// One vector kernel forced for each test, skipped (naming it) where the CPU lacks it.
class ForcedUtf8Kernel : public ::testing::TestWithParam<utf8::detail::Kernel> {
protected:
    void SetUp() override {
        if (utf8::detail::set_kernel(GetParam()) != GetParam())
            GTEST_SKIP() << "the " << utf8::detail::kernel_name(GetParam())
                         << " UTF-8 kernel is not run: this CPU lacks its instruction set";
    }
    void TearDown() override { utf8::detail::set_kernel(utf8::detail::best_kernel()); }
};

struct Utf8Case {
    const char* what;
    std::string_view bytes;
    std::size_t valid;  // offset of the first invalid byte; bytes.size() when valid
};

inline const std::vector<Utf8Case>& utf8_cases() {
    using namespace std::string_view_literals;
    static const std::vector<Utf8Case> cases = {
        {"2-byte U+0080", "\xC2\x80"sv, 2},
        {"2-byte U+00E9", "\xC3\xA9"sv, 2},
        {"2-byte U+07FF", "\xDF\xBF"sv, 2},
        {"3-byte U+0800", "\xE0\xA0\x80"sv, 3},
        {"3-byte U+20AC", "\xE2\x82\xAC"sv, 3},
        {"3-byte U+D7FF", "\xED\x9F\xBF"sv, 3},
        {"3-byte U+E000", "\xEE\x80\x80"sv, 3},
        {"3-byte U+FFFF", "\xEF\xBF\xBF"sv, 3},
        {"4-byte U+10000", "\xF0\x90\x80\x80"sv, 4},
        {"4-byte U+1F600", "\xF0\x9F\x98\x80"sv, 4},
        {"4-byte U+10FFFF", "\xF4\x8F\xBF\xBF"sv, 4},
        {"overlong 2-byte C0", "\xC0\x80"sv, 0},
        {"overlong 2-byte C1", "\xC1\xBF"sv, 0},
        {"overlong 3-byte", "\xE0\x80\x80"sv, 0},
        {"overlong 3-byte U+07FF", "\xE0\x9F\xBF"sv, 0},
        {"overlong 4-byte", "\xF0\x80\x80\x80"sv, 0},
        {"overlong 4-byte U+FFFF", "\xF0\x8F\xBF\xBF"sv, 0},
        {"surrogate U+D800", "\xED\xA0\x80"sv, 0},
        {"surrogate U+DBFF", "\xED\xAF\xBF"sv, 0},
        {"surrogate U+DC00", "\xED\xB0\x80"sv, 0},
        {"surrogate U+DFFF", "\xED\xBF\xBF"sv, 0},
        {"above U+10FFFF, F4 90", "\xF4\x90\x80\x80"sv, 0},
        {"above U+10FFFF, F4 BF", "\xF4\xBF\xBF\xBF"sv, 0},
        {"above U+10FFFF, F5", "\xF5\x80\x80\x80"sv, 0},
        {"above U+10FFFF, F7", "\xF7\xBF\xBF\xBF"sv, 0},
        {"five-byte form", "\xF8\x88\x80\x80\x80"sv, 0},
        {"byte FE", "\xFE"sv, 0},
        {"byte FF", "\xFF"sv, 0},
        {"truncated 2-byte", "\xC3"sv, 0},
        {"truncated 3-byte after 1", "\xE2"sv, 0},
        {"truncated 3-byte after 2", "\xE2\x82"sv, 0},
        {"truncated 4-byte after 1", "\xF0"sv, 0},
        {"truncated 4-byte after 2", "\xF0\x9F"sv, 0},
        {"truncated 4-byte after 3", "\xF0\x9F\x98"sv, 0},
        {"truncated 3-byte, then a 2-byte", "\xE2\x82\xC3\xA9"sv, 0},
        {"truncated 4-byte, then a 4-byte", "\xF0\x9F\x98\xF0\x9F\x98\x80"sv, 0},
        {"stray continuation 80", "\x80"sv, 0},
        {"stray continuation BF", "\xBF"sv, 0},
        {"four stray continuations", "\x80\x80\x80\x80"sv, 0},
        {"continuation after a 2-byte", "\xC3\xA9\x80"sv, 2},
        {"continuation after a 3-byte", "\xE2\x82\xAC\x80"sv, 3},
        {"continuation after a 4-byte", "\xF0\x9F\x98\x80\x80"sv, 4},
    };
    return cases;
}

// `len` bytes of well-formed text before a case: ASCII alone, which the
// kernels pass over a block at a time, or 2-, 3- and 4-byte sequences, which
// they check; complete sequences only.
inline std::string utf8_lead(std::size_t len, bool ascii) {
    if (ascii) return std::string(len, 'a');
    static constexpr std::string_view kMix = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // 2 + 3 + 4 + 1 bytes
    std::string out;
    while (out.size() + kMix.size() <= len) out += kMix;
    out.append(len - out.size(), 'b');
    return out;
}

// What may follow a case: nothing, so that a cut sequence ends the input;
// ASCII or well-formed sequences past the next 64-byte block; or text with a
// fault of its own, which must not be reported before the case's.
struct Utf8Tail {
    std::string_view bytes;
    std::size_t valid;
};
inline const std::vector<Utf8Tail>& utf8_tails() {
    using namespace std::string_view_literals;
    static const std::vector<Utf8Tail> tails = {
        {""sv, 0},
        {"plain text after the case, long enough to run past the next block of 64"sv, 71},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\xE2\x82\xAC \xF0\x9F\x98\x80\xF0\x9F\x98\x80 and more words, \xC3\xA9 and "
         "\xE2\x82\xAC, to run past the next block"sv,
         76},
        {"then a fault: \xFF and text"sv, 14},
    };
    return tails;
}

}  // namespace vostrel_core::testing
