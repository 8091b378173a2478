/*
 * Pins the exact text that JSON values turn into and what can be read back from it. Values are
 * built in memory, then written through a writer into a string, a counter, an update callback or
 * another value, and the results are compared with literal text or with each other. Key order
 * matters throughout: writing sorts the keys unless insertion order is asked for, so tests that
 * care about the original order say so. Number formatting is checked by table and by random round
 * trips.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

using namespace vostrel_core;
using json::Value;

namespace {

// Appends the members in the order given, which lets the tests tell insertion order from sorted
// order. The list's elements are const, so each value is copied into the object.
Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.push_back(k, v);
    return Value(std::move(o));
}

}  // namespace

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
    struct Case {
        // Strings rather than C pointers, because one input starts with a NUL byte and is built
        // with an explicit length of 3 to keep it.
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x0b\x1b", "\"\\u000b\\u001b\""},
        {"/\x7f", "\"/\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_compact(Value(c.in)), c.out);
    // Keys are escaped the same way.
    EXPECT_EQ(json::to_compact(obj({{"\n\"", 1}})), "{\"\\n\\\"\":1}");
}

TEST(JsonWriter, AsciiEscapingAndQuotedLiterals) {
    // A code point above U+FFFF needs two escapes. For U+1F600, subtracting 0x10000 leaves 0xF600;
    // its upper ten bits, 0x3D, give d83d and its lower ten bits, 0x200, give de00. The byte 0x7f
    // is ASCII and not a control that JSON requires to be escaped, so it stays as it is.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a\"\n\x01", "\"a\\\"\\n\\u0001\""},
        {"\xC3\xA9", "\"\\u00e9\""},
        {"x\xE2\x82\xACy", "\"x\\u20acy\""},
        {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& [in, out] : cases) {
        std::string text;
        json::StringSink sink(text);
        // The same text serves as key and as value, so both must come out escaped alike.
        json::Writer(sink, json::Layout::compact, json::Escaping::ascii).value(obj({{in.c_str(), Value(in)}}));
        EXPECT_EQ(text, "{" + out + ":" + out + "}") << in;
    }
    // Quoting without the ASCII option leaves the two bytes of the accented letter alone and
    // escapes only the quote and the tab.
    EXPECT_EQ(json::quoted("a\"\xC3\xA9\t"), "\"a\\\"\xC3\xA9\\t\"");
}

// Long texts are scanned many bytes at a time: a special byte is found at
// every position of a block and after it.
TEST(JsonWriter, SpecialsAreFoundAtEveryPositionOfLongTexts) {
    const std::pair<std::string, std::string> utf8_cases[] = {
        {"\"", "\\\""}, {"\\", "\\\\"},   {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
        {"\n", "\\n"},  {"\x7f", "\x7f"}, {"\x20", " "},       {"\xC3\xA9", "\xC3\xA9"}};
    const std::pair<std::string, std::string> ascii_cases[] = {
        {"\xC3\xA9", "\\u00e9"}, {"\"", "\\\""}, {"\x7f", "\x7f"}};
    // Offsets 0 to 39 put the special byte at each position of a 32-byte block and at the first
    // eight positions after it. The 21 letters behind it show that plain copying resumes after the
    // escape.
    for (std::size_t at = 0; at < 40; ++at) {
        const std::string before(at, 'x'), after(21, 'y');
        for (const auto& [special, escaped] : utf8_cases)
            EXPECT_EQ(json::quoted(before + special + after), "\"" + before + escaped + after + "\"") << at;
        for (const auto& [special, escaped] : ascii_cases) {
            std::string text;
            json::StringSink sink(text);
            json::Writer(sink, json::Layout::compact, json::Escaping::ascii).value(Value(before + special + after));
            EXPECT_EQ(text, "\"" + before + escaped + after + "\"") << at;
        }
    }
}

TEST(JsonWriter, ValueTargetBuildsWhatTheTextReadsBackAs) {
    Value nested = obj({{"z", 1}, {"a", Value(json::Array{Value(), true, 1.5, "s"})}});
    // Runs unchanged against a text writer and a value writer, so a difference between the results
    // comes from the target and not from the calls. Each key call must be followed by exactly one
    // value, which may be a whole array or object.
    auto build = [&](json::Writer& w) {
        w.begin_object();
        w.key("n");
        w.integer(-3);
        w.key("u");
        w.unsigned_integer(18446744073709551615u);
        w.key("d");
        w.number(0.1);
        w.key("inf");
        // Infinity has no JSON number form, so the text must still parse and both targets must
        // agree on what stands in its place.
        w.number(HUGE_VAL);
        w.key("t");
        // The trailing zero must survive, as the text comparison at the end would show its loss.
        w.number_text("1.50");
        w.key("e");
        w.begin_array();
        w.end_array();
        w.key("sorted");
        // The default order puts "a" before "z" here, while the insertion-order call below keeps
        // "z" first.
        w.value(nested);
        w.key("kept");
        w.value(nested, json::KeyOrder::insertion);
        w.end_object();
    };
    std::string text;
    json::StringSink sink(text);
    json::Writer tw(sink);
    build(tw);
    Value built;
    json::Writer vw(built);
    build(vw);
    EXPECT_EQ(built, json::parse(text).value());
    // Writing in insertion order shows the order the built value really holds. A value writer that
    // ignored the sorting asked for above would pass the parse comparison only if equality
    // disregards order, but it would fail here.
    EXPECT_EQ(json::to_compact(built, json::KeyOrder::insertion), text);
}

TEST(JsonWriter, CompactAndPrettyLayout) {
    Value doc = obj({
        {"b", Value(json::Array{1, Value(true), Value()})},
        {"a", obj({{"x", "y"}, {"e", Value::object()}})},
        {"empty", Value::array()},
    });
    EXPECT_EQ(json::to_compact(doc, json::KeyOrder::insertion),
              R"({"b":[1,true,null],"a":{"x":"y","e":{}},"empty":[]})");
    // Each level indents by two spaces, and an empty array or object stays on one line, even when
    // nested.
    EXPECT_EQ(json::to_pretty(doc, json::KeyOrder::insertion),
              "{\n"
              "  \"b\": [\n"
              "    1,\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"a\": {\n"
              "    \"x\": \"y\",\n"
              "    \"e\": {}\n"
              "  },\n"
              "  \"empty\": []\n"
              "}");
    EXPECT_EQ(json::to_pretty(Value::array()), "[]");
    EXPECT_EQ(json::to_pretty(Value::object()), "{}");
    EXPECT_EQ(json::to_pretty(Value(json::Array{Value::array(), Value(json::Array{1})})),
              "[\n  [],\n  [\n    1\n  ]\n]");
    EXPECT_EQ(json::to_pretty(Value("s")), "\"s\"");
}

TEST(JsonWriter, DeepPrettyIndentation) {
    Value v = 1;
    // Forty wrappings at two spaces each put the number behind 80 spaces. The newline in the
    // search string makes it exactly 80, as a longer indentation would not match.
    for (int i = 0; i < 40; ++i) v = Value(json::Array{v});
    std::string text = json::to_pretty(v);
    EXPECT_NE(text.find("\n" + std::string(80, ' ') + "1\n"), std::string::npos);
}

TEST(JsonWriter, SortedKeysAtEveryDepth) {
    Value doc = obj({
        {"b", 1},
        {"a", Value(json::Array{obj({{"z", 1}, {"y", 2}})})},
        {"\xC3\xA9", 3},  // non-ASCII sorts after ASCII by bytes
        {"B", 4},
    });
    // Bytes decide the order: B is 0x42, a is 0x61, b is 0x62, and the accented letter starts with
    // 0xC3. The object inside the array is sorted too.
    const char* want = R"({"B":4,"a":[{"y":2,"z":1}],"b":1,"é":3})";
    EXPECT_EQ(json::to_compact(doc), want);
    // Here the tree itself is reordered first, so writing it in insertion order must give the same
    // text as sorting while writing.
    EXPECT_EQ(json::to_compact(doc.sorted(), json::KeyOrder::insertion), want);
    EXPECT_EQ(json::to_compact(doc, json::KeyOrder::insertion), R"({"b":1,"a":[{"z":1,"y":2}],"é":3,"B":4})");
}

TEST(JsonWriter, NumbersKeepTheirText) {
    // These texts would change if they passed through a double: 1e400 would overflow, the long
    // integer would lose digits, and 1E+2 would lose its spelling.
    for (const char* text : {"1.0", "-0", "1e400", "123456789012345678901234567890", "1E+2"})
        EXPECT_EQ(json::to_compact(Value::number_text(text)), text);
    EXPECT_EQ(json::to_compact(Value(-5)), "-5");
    EXPECT_EQ(json::to_compact(Value(std::uint64_t{18446744073709551615u})), "18446744073709551615");
    EXPECT_EQ(json::to_compact(Value(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(json::to_compact(Value(0.5)), "0.5");
    // A whole double keeps a fraction part, so its text still reads as a floating-point number and
    // not as an integer.
    EXPECT_EQ(json::to_compact(Value(2.0)), "2.0");
    // Values without a JSON number form become null on construction, before any writer sees them.
    EXPECT_TRUE(Value(std::nan("")).is_null());
    EXPECT_TRUE(Value(HUGE_VAL).is_null());
}

TEST(JsonWriter, NumberAccessorsAreExact) {
    // An accessor answers only when the text is an integer that fits its type. The rows sit on
    // both sides of each limit; "-0" reads as signed zero but not as unsigned, and "1e2" is
    // refused as an integer although it equals 100.
    struct Case {
        const char* text;
        std::optional<std::int64_t> i;
        std::optional<std::uint64_t> u;
    } cases[] = {
        {"0", 0, 0u},
        {"-0", 0, std::nullopt},
        {"9223372036854775807", INT64_MAX, 9223372036854775807u},
        {"9223372036854775808", std::nullopt, 9223372036854775808u},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, 18446744073709551615u},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"1e2", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Value v = Value::number_text(c.text);
        EXPECT_EQ(v.as_i64(), c.i) << c.text;
        EXPECT_EQ(v.as_u64(), c.u) << c.text;
    }
    EXPECT_EQ(Value::number_text("1e2").as_double(), 100.0);
    // Overflow gives no value rather than infinity.
    EXPECT_EQ(Value::number_text("1e400").as_double(), std::nullopt);
    // A string holding digits is not a number, so there is no conversion between the two.
    EXPECT_EQ(Value("1").as_i64(), std::nullopt);
}

TEST(JsonWriter, NumberTextGrammar) {
    for (const char* ok : {"0", "-0", "1.5", "1e5", "1E-5", "-0.0e+0", "123"})
        EXPECT_TRUE(json::is_number_text(ok)) << ok;
    // Each text breaks one rule, such as a leading zero, a missing digit after the point or
    // exponent, a leading plus, or a trailing space.
    for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "+1", "1e+", "0x1", "1 ", "NaN"})
        EXPECT_FALSE(json::is_number_text(bad)) << bad;
}

TEST(JsonFloat, FormatTable) {
    // Plain notation runs from 0.00001 up to just below 1e16; outside that range an exponent is
    // used. So 0.00001 stays plain while 4e-6 does not, and 9999999999999998.0 is the last row
    // before the switch at 1e16.
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {0.00001, "0.00001"},
        {0.0001234, "0.0001234"},
        {4e-6, "4e-6"},
        {1.5e-7, "1.5e-7"},
        {1234567.5, "1234567.5"},
        {1000000000000000.0, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.25e20, "1.25e20"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {0.3, "0.3"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.125, "123456789.125"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_double(c.v), c.text) << c.text;
    EXPECT_EQ(json::format_double(std::nan("")), std::nullopt);
    EXPECT_EQ(json::format_double(-HUGE_VAL), std::nullopt);
    // The signed-exponent form changes positive exponents only.
    EXPECT_EQ(json::format_double(1e16, json::ExponentSign::always), "1e+16");
    EXPECT_EQ(json::format_double(-2.5e21, json::ExponentSign::always), "-2.5e+21");
    EXPECT_EQ(json::format_double(1.5e-7, json::ExponentSign::always), "1.5e-7");
    EXPECT_EQ(json::format_double(100.0, json::ExponentSign::always), "100.0");
}

// Random bit patterns spread over the whole exponent range, which random values from a plain
// interval would not do. The fixed seed makes a failure repeatable.
TEST(JsonFloat, RandomDoublesRoundTrip) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Patterns for infinity and NaN have no text form, so they are skipped; they are about one
        // in 2048.
        if (!std::isfinite(d)) continue;
        auto text = json::format_double(d);
        ASSERT_TRUE(text);
        ASSERT_TRUE(json::is_number_text(*text)) << *text;
        double back = std::strtod(text->c_str(), nullptr);
        std::uint64_t back_bits;
        std::memcpy(&back_bits, &back, sizeof back);
        // Comparing bits rather than doubles also catches a lost sign on zero, since -0.0 == 0.0
        // holds.
        ASSERT_EQ(back_bits, bits) << *text;
    }
}

TEST(JsonWriter, SinksAgree) {
    Value doc = obj({{"k", Value(json::Array{1, "two\n", 3.5})}});
    json::CountingSink counter;
    json::write(counter, doc, json::Layout::pretty);
    // Counting must match the pretty text byte for byte, including indentation and the two bytes
    // of the escaped newline.
    EXPECT_EQ(counter.count(), json::to_pretty(doc).size());

    struct Collect {
        std::string got;
        int calls = 0;
        void update(std::string_view s) {
            got += s;
            ++calls;
        }
    } collect;
    // The adapter needs nothing from its target but an update method taking a piece of text. Three
    // calls are enough for the opening quote, the run of 10000 letters and the closing quote.
    json::UpdateSink<Collect> sink(collect);
    std::string long_text(10000, 'x');
    json::write(sink, Value(long_text), json::Layout::compact);
    EXPECT_EQ(collect.got, "\"" + long_text + "\"");
    EXPECT_LE(collect.calls, 3);  // runs, not bytes
}

TEST(JsonWriter, StreamingWriterMatchesValueWriter) {
    std::string out;
    json::StringSink sink(out);
    json::Writer w(sink, json::Layout::pretty);
    w.begin_object();
    w.key("n");
    w.number(0.25);
    w.key("i");
    w.integer(-3);
    w.key("u");
    w.unsigned_integer(7);
    w.key("l");
    w.begin_array();
    w.string("a");
    w.end_array();
    w.end_object();
    Value same = obj({{"n", 0.25}, {"i", -3}, {"u", 7u}, {"l", Value(json::Array{"a"})}});
    // The streamed keys n, i, u, l are not in sorted order, so the value must be written in
    // insertion order to match.
    EXPECT_EQ(out, json::to_pretty(same, json::KeyOrder::insertion));
}

TEST(JsonWriter, RawTextWritesAsTheValueItHolds) {
    const Value cases[] = {
        Value(),
        Value::number_text("-1.5e300"),
        Value("a\"\n\x01\xC3\xA9\xF0\x9F\x98\x80"),
        Value(json::Array{}),
        Value(json::Array{Value(), false, Value::number_text("0"), "x", Value(json::Array{1, 2})}),
        obj({{"b", Value(json::Array{"\xE2\x82\xAC"})}, {"a", obj({})}, {"\t", 3}}),
    };
    for (const Value& v : cases) {
        // This text has sorted keys, as the tree below also gets when written by default. Raw text
        // in another key order would not have to match.
        const std::string compact = json::to_compact(v);
        // Spliced between siblings, in every layout and escaping.
        Value tree = obj({{"k", 1}, {"v", v}, {"z", Value(json::Array{v, 2})}});
        Value held =
            obj({{"k", 1}, {"v", Value::raw_text(compact)}, {"z", Value(json::Array{Value::raw_text(compact), 2})}});
        EXPECT_EQ(json::to_compact(held), json::to_compact(tree)) << compact;
        // Raw text is held in compact form, so matching here means it is laid out again at the
        // depth where it is spliced in.
        EXPECT_EQ(json::to_pretty(held), json::to_pretty(tree)) << compact;
        std::string ascii_held, ascii_tree;
        json::StringSink held_sink(ascii_held), tree_sink(ascii_tree);
        json::Writer(held_sink, json::Layout::compact, json::Escaping::ascii).value(held);
        json::Writer(tree_sink, json::Layout::compact, json::Escaping::ascii).value(tree);
        EXPECT_EQ(ascii_held, ascii_tree) << compact;
        // A value target keeps the text as it is.
        Value built;
        json::Writer(built).value(held);
        EXPECT_TRUE(built.find("v")->is_raw());
        EXPECT_EQ(json::to_compact(built), json::to_compact(tree));
    }
}
