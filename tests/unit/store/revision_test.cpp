/*
 * Holds two validators of the store to exact error texts, each through a table of inputs. The
 * first table tells a wrong prefix from a wrong digest. The second probes a byte limit from both
 * sides and expects the same message at both ends of the range.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/revision.hpp"

using namespace vostrel_core;

namespace {

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPrefixMessage = "review ID has an invalid prefix";
const std::string kDigestMessage = "review ID must contain a 64-character lowercase hexadecimal digest";

}  // namespace

TEST(ValidateContentId, MessageTable) {
    std::string upper = "review_" + kHex64;
    // The prefix fills indices 0 to 6, so index 20 is digest position 13, where 'd' becomes a hex
    // digit in the wrong case.
    upper[20] = 'A';
    std::string multibyte = "review_" + kHex64.substr(0, 62) + "\xc3\xa9";  // 64 bytes, 63 characters
    struct Case {
        std::string value;
        std::string expected;  // empty: accepted
    } cases[] = {
        {"review_" + kHex64, ""},
        {upper, kDigestMessage},
        {"review_" + kHex64.substr(0, 63), kDigestMessage},
        {"review_" + kHex64 + "0", kDigestMessage},
        {"review_", kDigestMessage},
        {multibyte, kDigestMessage},
        {"review" + kHex64, kPrefixMessage},
        {"review-" + kHex64, kPrefixMessage},
        {"rev_" + kHex64, kPrefixMessage},
        {"reviewx_" + kHex64, kPrefixMessage},
        {"", kPrefixMessage},
        {"review", kPrefixMessage},
    };
    for (const auto& c : cases) {
        Status s = store::validate_content_id(c.value, "review", "review ID");
        if (c.expected.empty()) {
            EXPECT_TRUE(s.ok()) << c.value;
        } else {
            // Stops the test if the value was accepted, because the next lines read the error.
            ASSERT_FALSE(s.ok()) << c.value;
            EXPECT_EQ(s.error().render(), c.expected) << c.value;
            EXPECT_FALSE(s.error().has_os_error());
        }
    }
}

TEST(ValidateString, CountsBytesNotCharacters) {
    const std::string message = "receipt path must contain 1 to 4096 UTF-8 bytes";
    std::string two_byte = "\xc3\xa9";
    std::string two_byte_2048, two_byte_2049;
    // 2048 characters of two bytes make 4096 bytes, exactly the limit; one more makes 4098 bytes
    // but just 2049 characters, which a character count would let through.
    for (int i = 0; i < 2048; ++i) two_byte_2048 += two_byte;
    two_byte_2049 = two_byte_2048 + two_byte;
    struct Case {
        std::string value;
        bool ok;
    } cases[] = {
        {"a", true},
        {std::string(4096, 'x'), true},
        {std::string(4097, 'x'), false},
        {two_byte_2048, true},
        {two_byte_2049, false},
        {"", false},
        {std::string(3, '\0'), true},  // content is not examined
    };
    for (const auto& c : cases) {
        Status s = store::validate_string(c.value, "receipt path");
        EXPECT_EQ(s.ok(), c.ok) << c.value.size();
        if (!s.ok()) {
            EXPECT_EQ(s.error().render(), message);
        }
    }
}
