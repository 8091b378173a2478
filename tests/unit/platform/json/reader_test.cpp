/*
 * Pins what the JSON reader accepts, what it yields and the exact text and position of its errors.
 * Malformed text goes through both json::parse, which builds values, and Reader::skip_value, which
 * only walks them, and the two must report the same message. Further tests cover the nesting
 * limit, numbers kept as written, repeated keys, refusals raised by a visitor and the sorted
 * values of parse_data. Columns count bytes, not characters, and start again after each newline,
 * so a change to an input usually moves the expected position too.
 */
#include <gtest/gtest.h>

#include "platform/json/reader.hpp"

using namespace vostrel_core;
using json::Value;

namespace {

std::string parse_error(std::string_view text) {
    auto r = json::parse(text);
    return r ? std::string("ok") : r.error().render();
}

// The same document walked without decoding its strings.
std::string skip_error(std::string_view text) {
    // skip_value stops after one value, so end() is needed to catch what follows, as in "{} x". It
    // runs only when the walk succeeded, which keeps the first error.
    json::Reader reader(text);
    Status walked = reader.skip_value();
    if (walked) walked = reader.end();
    return walked ? std::string("ok") : walked.error().render();
}

// The innermost pair is empty: nested(2, '[', ']') is "[[]]".
std::string nested(int levels, char open, char close) {
    return std::string(static_cast<std::size_t>(levels), open) + std::string(static_cast<std::size_t>(levels), close);
}

}  // namespace

TEST(JsonReader, SyntaxErrorsWithPositions) {
    // The column is the number of bytes taken on the line when the error is raised. An unexpected
    // byte is included, so "[1 2]" reports 4, while at the end of input it is the last byte, or 0
    // on an empty line. A control character is reported at its own byte, but invalid UTF-8 only at
    // the closing quote: "\xFF" in quotes gives column 3, not 2.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {R"("a\x")", "invalid escape at line 1 column 4"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12g4")", "invalid escape at line 1 column 7"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        // A sequence an escape cuts, and a continuation after one.
        {"\"\xC3\\n\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xC3\xA9\\n\xA9\"", "invalid unicode code point at line 1 column 7"},
        // Past the first eight bytes of a long string.
        {"\"abcdefghij\x01klmnopqr\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"\"abcdefghijklmnop\xFFqrstuvw\"", "invalid unicode code point at line 1 column 26"},
        {"\"abcdefghijklmnopqrstuvw", "EOF while parsing a string at line 1 column 24"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[\n1,\n]", "trailing comma at line 3 column 1"},
        {"{\n  \"a\": 1\n\n", "EOF while parsing an object at line 4 column 0"},
        {"\n\nx", "expected value at line 3 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.message) << c.text;
        EXPECT_EQ(skip_error(c.text), c.message) << c.text;
    }
}

// Long strings are scanned many bytes at a time: what stops or taints the
// scan is found at every position of a block.
TEST(JsonReader, StringSpecialsAtEveryPosition) {
    // Starts from 0 to 39 reach every offset of a block of 8, 16 or 32 bytes. The 33 bytes behind
    // the special keep the closing quote out of its block at those sizes.
    for (std::size_t at = 0; at < 40; ++at) {
        const std::string before(at, 'x'), after(33, 'y');
        auto text = [&](std::string_view special) { return "\"" + before + std::string(special) + after + "\""; };
        // The escaped quote must not end the string, and the plain bytes on both sides must
        // survive the decoding of the escapes.
        auto escaped = json::parse(text("\\n\\\""));
        ASSERT_TRUE(escaped) << at;
        EXPECT_EQ(escaped->as_string(), before + "\n\"" + after);
        auto accented = json::parse(text("\xC3\xA9"));
        ASSERT_TRUE(accented) << at;
        EXPECT_EQ(accented->as_string(), before + "\xC3\xA9" + after);
        // The opening quote is column 1 and the filler takes the next ones, so the special byte is
        // at + 2.
        const std::string column = std::to_string(at + 2);
        EXPECT_EQ(parse_error(text("\x1f")),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
        // Reported at the closing quote: 1 for the opening quote, at, 1 for the bad byte, 33 for
        // the tail and 1 for the quote make at + 36.
        EXPECT_EQ(parse_error(text("\xFF")), "invalid unicode code point at line 1 column " + std::to_string(at + 36));
        // The ",1]" behind the string shows that skipping stops exactly at its end. Only agreement
        // with parse is asked here, as the messages are checked above.
        for (std::string_view special : {"\\n\\\"", "\xC3\xA9", "\x1f", "\xFF"})
            EXPECT_EQ(skip_error("[" + text(special) + ",1]"), parse_error("[" + text(special) + ",1]")) << at;
    }
}

TEST(JsonReader, NestingBudget) {
    EXPECT_EQ(parse_error(nested(127, '[', ']')), "ok");
    // The default limit leaves room for 127 open containers; the 128th is refused at its own
    // bracket.
    EXPECT_EQ(parse_error(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    // Each level is 5 bytes, so the 128th brace is byte 127 * 5 + 1 = 636. The text is never
    // closed, yet the limit is reported before the end of input is reached.
    EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
    // The budget is given back when a container closes.
    std::string siblings = "[" + nested(126, '[', ']') + "," + nested(126, '[', ']') + "]";
    EXPECT_EQ(parse_error(siblings), "ok");
    // A limit of 2 permits one open container, so the second bracket fails.
    auto small = json::parse("[[1]]", 2);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().render(), "recursion limit exceeded at line 1 column 2");
}

TEST(JsonReader, ValuesAndExactNumberText) {
    auto v = json::parse(
        R"( {"n":[1.0,-0,1e400,123456789012345678901234567890,1E+2],"s":"a\/\u00e9\ud83d\ude00\t","t":true,"f":false,"z":null} )");
    ASSERT_TRUE(v) << v.error().render();
    // Numbers come back with the text they had, even 1e400, which no double can hold. Strings are
    // decoded and written anew: the escaped slash loses its backslash, the surrogate pair becomes
    // four UTF-8 bytes and the tab is escaped again.
    EXPECT_EQ(json::to_compact(*v, json::KeyOrder::insertion),
              "{\"n\":[1.0,-0,1e400,123456789012345678901234567890,1E+2],"
              "\"s\":\"a/\xC3\xA9\xF0\x9F\x98\x80\\t\",\"t\":true,\"f\":false,\"z\":null}");
    EXPECT_EQ(v->find("n")->as_array()[0].as_number_text(), "1.0");
}

TEST(JsonReader, RepeatedKeysKeepLastValueAtFirstPlace) {
    auto v = json::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_compact(*v, json::KeyOrder::insertion), R"({"a":3,"b":2})");
    // Large objects take the indexed path.
    std::string big = "{";
    // The comma after the last pair is needed, because the two repeated keys follow it.
    for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    big += "\"k5\":\"x\",\"k70\":\"y\"}";
    auto b = json::parse(big);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->as_object().size(), 100u);
    EXPECT_EQ(b->find("k5")->as_string(), "x");
    EXPECT_EQ(b->find("k70")->as_string(), "y");
    // The repeat at the end replaced the value of k70 but left the member at index 70.
    EXPECT_EQ(b->as_object().members()[70].key, "k70");
}

TEST(JsonReader, WriterOutputReadsBack) {
    Value doc = json::parse(R"({"b":[{"x":"\u0001\"\\"}],"a":{},"c":[],"d":-1.5e-7})").value();
    for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
        std::string text;
        json::StringSink sink(text);
        json::write(sink, doc, layout);
        auto back = json::parse(text);
        ASSERT_TRUE(back) << text;
        // The writer puts members in name order, so the result is compared with the sorted
        // document, where "a" precedes "b".
        EXPECT_EQ(*back, doc.sorted());
    }
}

TEST(JsonReader, VisitorRefusalIsPositionedAfterItsToken) {
    // An empty Refusal lets the walk go on; one holding text ends it and becomes the error
    // message.
    struct RefuseStrings {
        json::Refusal on_null() { return {}; }
        json::Refusal on_bool(bool) { return {}; }
        json::Refusal on_number(std::string_view) { return {}; }
        json::Refusal on_string(std::string_view s) { return "no strings: " + std::string(s); }
        json::Refusal begin_array() { return {}; }
        json::Refusal end_array() { return {}; }
        json::Refusal begin_object() { return {}; }
        json::Refusal on_key(std::string_view k) {
            if (k == "bad") return std::string("bad key");
            return {};
        }
        json::Refusal end_object() { return {}; }
    };
    auto run = [](std::string_view text) {
        json::Reader reader(text);
        RefuseStrings v;
        Status st = reader.visit(v);
        return st ? std::string("ok") : st.error().render();
    };
    // Column 7 is the closing quote of "x"; the blank behind the string is not counted.
    EXPECT_EQ(run(R"([1, "x" ])"), "no strings: x at line 1 column 7");
    // A refused key is reported after the blanks that follow it: the key ends at column 6 and the
    // colon is at 9, so the error says 8.
    EXPECT_EQ(run(R"({"bad"  :1})"), "bad key at line 1 column 8");
    // Keys go to on_key and not to on_string, so a visitor that refuses strings still accepts
    // this.
    EXPECT_EQ(run(R"({"a":[null,true]})"), "ok");
}

TEST(JsonReader, DataValuesKeepLastMemberInNameOrder) {
    auto v = json::parse_data(R"( {"b": 1, "a": {"z": 2.50, "y": [ {"d":0,"c":-0} ]}, "b": 1e400} )");
    ASSERT_TRUE(v) << v.error().render();
    // Printed in insertion order, so the sorting seen here is that of the value itself, nested
    // objects included, and not the printer's.
    EXPECT_EQ(json::to_compact(*v, json::KeyOrder::insertion), R"({"a":{"y":[{"c":-0,"d":0}],"z":2.50},"b":1e400})");
    EXPECT_TRUE(json::parse_data(nested(127, '[', ']')));
    EXPECT_FALSE(json::parse_data(nested(128, '[', ']')));
    for (auto bad : {"{} {}", "{}x", "", "{\"a\":1,}"}) EXPECT_FALSE(json::parse_data(bad)) << bad;
}
