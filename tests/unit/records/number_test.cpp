/*
 * Pins down the canonical text of JSON numbers and the keys and digests built on it. Numbers are
 * handled as decimal text, so values far outside the range of a double still normalise and compare
 * exactly. That text then feeds the scalar keys, the record id digest and the record content
 * digest, which is why 1 and 1.0 must agree in each of them while the string "1" must differ.
 * Expected digests are rebuilt by hand from the bytes that go into the hash.
 */
#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "records/number.hpp"

using namespace vostrel_core;
using records::canonical_number;
using records::compare_canonical_numbers;

namespace {

// The text must parse: value() is taken without looking for an error.
json::Value json_value(std::string_view text) { return json::parse_data(text).value(); }

std::string content_hex(std::string_view record) {
    return blake3::to_hex(records::canonical_record_digest(json_value(record)));
}

}  // namespace

// The canonical form is an integer coefficient without leading or trailing zeros, an e, and an
// exponent without plus sign or padding. For -120.0e-2 the digits 1200 carry exponent -3; dropping
// two zeros raises it to -1, giving -12e-1. Any zero becomes 0e0, whatever its sign or exponent.
TEST(CanonicalNumber, WrittenFormsOfOneValueShareOneText) {
    struct Case {
        std::string_view input, canonical;
    } cases[] = {
        {"0", "0e0"},
        {"-0", "0e0"},
        {"0.000", "0e0"},
        {"-0.0e5", "0e0"},
        {"0e10", "0e0"},
        {"1", "1e0"},
        {"1.0", "1e0"},
        {"10e-1", "1e0"},
        {"0.1e1", "1e0"},
        {"1e0", "1e0"},
        {"-1", "-1e0"},
        {"10", "1e1"},
        {"100", "1e2"},
        {"1E+2", "1e2"},
        {"1e002", "1e2"},
        {"1.50", "15e-1"},
        {"0.001", "1e-3"},
        {"123.456", "123456e-3"},
        {"2.5e-3", "25e-4"},
        {"-120.0e-2", "-12e-1"},
        {"-0.5", "-5e-1"},
        {"12.3400E-0002", "1234e-4"},
        {"1e400", "1e400"},
        {"1e-400", "1e-400"},
        {"1000e-99999999999999999999", "1e-99999999999999999996"},
        {"5e99999999999999999999", "5e99999999999999999999"},
        {"1e-0", "1e0"},
        {"10e-1000", "1e-999"},
    };
    // Exponents may exceed 64 bits: 1000e-99999999999999999999 loses three zeros, and its exponent
    // rises by 3 to -99999999999999999996.
    for (const auto& c : cases) EXPECT_EQ(canonical_number(c.input), c.canonical) << c.input;
}

// Adds a 64-bit delta to a decimal of any length held as text, and normalises the result even for
// a delta of 0, so +007 becomes 7 and -000 becomes 0. The rows cover carry (99 + 1), borrow (100 -
// 1) and a change of sign (3 - 10). The last row uses the smallest int64, whose magnitude does not
// fit in an int64 once negated.
TEST(CanonicalNumber, SignedDecimalArithmetic) {
    struct Case {
        std::string_view text;
        std::int64_t delta;
        std::string_view sum;
    } cases[] = {
        {"0", 0, "0"},
        {"-000", 0, "0"},
        {"+007", 0, "7"},
        {"-7", 0, "-7"},
        {"0", -3, "-3"},
        {"99", 1, "100"},
        {"-99", -1, "-100"},
        {"100", -1, "99"},
        {"-100", 1, "-99"},
        {"5", -5, "0"},
        {"3", -10, "-7"},
        {"-3", 10, "7"},
        {"99999999999999999999", 1, "100000000000000000000"},
        {"1", std::numeric_limits<std::int64_t>::min(), "-9223372036854775807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(records::add_small_to_signed_decimal(c.text, c.delta), c.sum) << c.text << " + " << c.delta;
}

TEST(CanonicalNumber, ComparesByExactValue) {
    // Each pair is a < b; the reverse and self comparisons follow.
    struct Case {
        std::string_view a, b;
    } cases[] = {
        {"-0.5", "0"},      {"9", "12"},      {"1.49", "1.5"},    {"-10", "-2"},
        {"9e399", "1e400"}, {"0", "1e-400"},  {"-1e-400", "0"},   {"-1", "1"},
        {"0.999", "1"},     {"1e-5", "1e-4"}, {"-1e-4", "-1e-5"}, {"1", "1.0000000000000000000001"},
        {"123", "1231e-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(records::compare_json_numbers(c.a, c.b), std::strong_ordering::less) << c.a << " < " << c.b;
        EXPECT_EQ(records::compare_json_numbers(c.b, c.a), std::strong_ordering::greater) << c.b << " > " << c.a;
    }
    EXPECT_EQ(records::compare_json_numbers("2.50", "25e-1"), std::strong_ordering::equal);
    EXPECT_EQ(records::compare_json_numbers("-0", "0e7"), std::strong_ordering::equal);
    // Both numbers have 100001 digits and differ only in the last, so no prefix or rounded value
    // can decide the order.
    std::string long_a = "1" + std::string(100000, '3'), long_b = "1" + std::string(99999, '3') + "4";
    EXPECT_EQ(canonical_number(long_a + ".000"), long_a + "e0");
    EXPECT_EQ(compare_canonical_numbers(canonical_number(long_a), canonical_number(long_b)),
              std::strong_ordering::less);
}

// The leading letter keeps types apart: the number 1 gives n1e0 and the string "1" gives s1.
// Strings keep their spaces, and null, arrays and objects have no key.
TEST(CanonicalScalarKey, TypedKeys) {
    struct Case {
        std::string_view json;
        std::optional<std::string> key;
    } cases[] = {
        {"true", "b1"},      {"false", "b0"},        {"1", "n1e0"},         {"1.0", "n1e0"},      {"\"1\"", "s1"},
        {"\" a \"", "s a "}, {"null", std::nullopt}, {"[1]", std::nullopt}, {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(records::canonical_scalar_key(json_value(c.json)), c.key) << c.json;
}

TEST(RecordIdDigest, TypedAndCanonical) {
    auto id = [](std::string_view json) { return records::jsonl_record_id_digest(json_value(json)); };
    EXPECT_EQ(id("1"), id("1.0"));
    EXPECT_EQ(id("1"), id("0.1e1"));
    EXPECT_NE(id("1"), id("\"1\""));
    EXPECT_NE(id("\"a\""), id("\"a \""));
    // Only numbers and strings that are not blank yield an id. Blank covers the ideographic space
    // U+3000 too, yet surrounding spaces are not trimmed from other strings, as "a" and "a "
    // differ above.
    for (auto none : {"\" \"", "\"\"", "\"\\u3000\\t\"", "null", "true", "[]", "{}"}) EXPECT_FALSE(id(none)) << none;
    // Tag, kind and payload hashed in that order.
    blake3::Hasher h;
    // The length is given because the literal holds zero bytes, where a plain C string would end:
    // 26 for the tag, 6 for the kind, 3 for the payload and 2 separators make 37.
    h.update(std::string_view("vostrel-jsonl-record-id-v1\0string\0abc", 37));
    EXPECT_EQ(id("\"abc\""), h.finalize());
}

TEST(RecordIdDigest, MemberTextValueAndBatchedInputAgree) {
    // One rule behind the value form, the member-text form and the bytes the
    // many-lane hash takes.
    for (std::string_view json :
         {"1", "-0.50e2", "1e400", "\"abc\"", "\" a \"", "\" \"", "\"\"", "null", "true", "[]"}) {
        const json::Value value = json_value(json);
        const std::optional<records::Digest> expected = records::jsonl_record_id_digest(value);
        const std::string text = value.is_number()   ? value.as_number_text()
                                 : value.is_string() ? value.as_string()
                                                     : std::string(json);
        EXPECT_EQ(records::record_id_digest(value.type(), text), expected) << json;
        // Old content shows that the buffer is replaced, not appended to; otherwise the hash below
        // would differ.
        std::string input = "stale";
        ASSERT_EQ(records::record_id_hash_input(value.type(), text, input), expected.has_value()) << json;
        if (expected) {
            EXPECT_EQ(blake3::hash(input), *expected) << json;
        }
    }
}

TEST(RecordContentDigest, EncodesValuesUnambiguously) {
    // The documented stream of {"id": 1, "name": "x"}.
    std::string stream = "o" + std::string("\0\0\0\0\0\0\0\2", 8) + std::string("\0\0\0\0\0\0\0\2", 8) + "idd1e0" +
                         std::string("\0\0\0\0\0\0\0\4", 8) + "names" + std::string("\0\0\0\0\0\0\0\1", 8) + "x";
    // In the stream, o is followed by the member count and then the members in key order, so id
    // precedes name. Counts and lengths take eight bytes, highest first. A key is its length and
    // bytes, a number is d and its canonical text, a string is s, its length and bytes.
    blake3::Hasher h;
    h.update(records::kRecordContentTag);
    h.update(stream);
    EXPECT_EQ(content_hex(R"({"name":"x","id":1})"), blake3::to_hex(h.finalize()));

    EXPECT_EQ(content_hex(R"({"a": 2.50, "b": [1, {"y": null, "x": true}]})"),
              content_hex(R"({"b":[1.0,{"x":true,"y":null}],"a":25e-1})"));
    // A null member is not the same as a missing one, and array order counts, unlike member order.
    EXPECT_NE(content_hex(R"({"a":1})"), content_hex(R"({"a":1,"b":null})"));
    EXPECT_NE(content_hex(R"({"a":[1,2]})"), content_hex(R"({"a":[2,1]})"));
    EXPECT_NE(content_hex(R"({"a":"1"})"), content_hex(R"({"a":1})"));
    // When a key is repeated, the last value is the one hashed.
    EXPECT_EQ(content_hex(R"({"a":1,"a":2})"), content_hex(R"({"a":2})"));
    // Objects built out of order hash like parsed ones.
    json::Object unsorted;
    unsorted.push_back("name", "x");
    unsorted.push_back("id", 1);
    EXPECT_EQ(blake3::to_hex(records::canonical_record_digest(json::Value(std::move(unsorted)))),
              content_hex(R"({"id":1,"name":"x"})"));
}
