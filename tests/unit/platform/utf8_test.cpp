#include <gtest/gtest.h>

#include "platform/utf8.hpp"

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
    EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(utf8::lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
    EXPECT_EQ(utf8::lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string_view text, trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {" a b ", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},                   // U+00A0, U+3000
        {"\xE2\x80\xA8\xC2\x85y\xE2\x80\x89", "y"},       // U+2028, U+0085, U+2009
        {"\xEF\xBB\xBFz", "\xEF\xBB\xBFz"},               // U+FEFF is no white space
        {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},               // nor is U+200B
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.text), c.trimmed) << c.text;
}
