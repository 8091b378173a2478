/*
 * Checks that structs described by a json_fields table are read from and written to JSON as the
 * table says, with exact error messages. Outer and Inner cover the default codecs, and Bounded
 * covers codecs with limits on lists, maps, texts, enums and 128-bit integers. Most decoding tests
 * start from one valid text, kValid or the one built by doc, and replace a single member, so the
 * expected columns depend on the byte lengths of all that stands before it. Writing is checked
 * against literal text and by reading the result back.
 */
#include <gtest/gtest.h>

#include "platform/json/int128.hpp"
#include "platform/json/record.hpp"

using namespace vostrel_core;
using json::Value;

namespace {

enum class Color { red, green_blue };
// Listed in the order of the enumerators: index 1, "green-blue", stands for green_blue.
constexpr std::string_view kColorNames[] = {"red", "green-blue"};
constexpr std::span<const std::string_view> json_enum_names(Color) { return kColorNames; }

struct Inner {
    std::string name;
    std::optional<std::uint64_t> size;

    static constexpr std::string_view kJsonName = "Inner";
    // The order of this table is the order in which members are written and the order of the
    // elements in the array form. An empty size is left out when written and may be missing from
    // an object, but the array form still needs its place.
    static constexpr auto json_fields() {
        return json::fields(json::field<&Inner::name>("name"), json::field<&Inner::size>("size"));
    }
    bool operator==(const Inner&) const = default;
};

// The member initialisers matter for the comparisons: parent and extra are absent from kValid and
// must then equal the empty optionals of valid().
struct Outer {
    std::uint8_t version = 0;
    std::optional<std::string> parent;
    std::vector<Inner> items;
    Inner inner;
    bool flag = false;
    std::int64_t delta = 0;
    std::size_t count = 0;
    Color color = Color::red;
    std::optional<Value> extra;

    static constexpr std::string_view kJsonName = "Outer";
    // An empty parent is written as null because of Absent::null, while an empty extra is left
    // out. UsizeCodec makes messages about count say usize instead of naming a fixed-width type.
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&Outer::version>("version"), json::field<&Outer::parent>("parent", json::Absent::null),
            json::field<&Outer::items>("items"), json::field<&Outer::inner>("inner"), json::field<&Outer::flag>("flag"),
            json::field<&Outer::delta>("delta"), json::field<&Outer::count, json::UsizeCodec>("count"),
            json::field<&Outer::color>("color"), json::field<&Outer::extra>("extra"));
    }
    bool operator==(const Outer&) const = default;
};

// The members are in name order, not table order, and the item has size before name, so decoding
// this also shows that order does not matter. It is 120 bytes long; the columns expected in
// FieldMessages rest on that layout.
constexpr const char* kValid = R"({"color":"green-blue","count":3,"delta":-5,"flag":true,"inner":{"name":"n"},)"
                               R"("items":[{"size":7,"name":"a"}],"version":2})";

// The record kValid must decode to. Change the two together.
Outer valid() {
    Outer o;
    o.version = 2;
    o.items = {Inner{"a", 7}};
    o.inner = Inner{"n", std::nullopt};
    o.flag = true;
    o.delta = -5;
    o.count = 3;
    o.color = Color::green_blue;
    return o;
}

// kValid with one member's value replaced.
std::string with(const std::string& member, const std::string& value) {
    // Both texts must be valid JSON, since value() is taken without a check. A member that kValid
    // has keeps its place and a new one goes to the end: "parent" set to 5 follows 119 bytes and
    // ,"parent": so the 5 is byte 130.
    auto v = json::parse(kValid).value();
    v.as_object().set(member, json::parse(value).value());
    std::string text = json::to_compact(v, json::KeyOrder::insertion);
    return text;
}

std::string decode_error(std::string_view text) {
    auto r = json::decode<Outer>(text);
    return r ? std::string("ok") : r.error().render();
}

// Three bytes are accepted and the fourth is refused: "abc" passes and "abcd" does not.
const json::Limit kShort{3, "text too long"};
const json::ListLimit kTwo{{2, "too many"}};
// The text replaces "a sequence" in type errors. The final true makes the list read the element
// past the bound before refusing it.
const json::ListLimit kTwoReadPast{{2, "too many"}, "a short list", true};
// kShort bounds the keys here; the values get their bound from the codec given to MapOf. The final
// true refuses a repeated key.
const json::MapLimit kTwoUnique{{2, "too many members"}, kShort, true};
constexpr std::string_view kShadeNames[] = {"light", "dark"};
// The second text is what a type error names as expected. As with Color, the names follow the
// order of the enumerators.
constexpr json::EnumNames kShades{kShadeNames, "enum Shade"};
enum class Shade { light, dark };

struct Bounded {
    std::vector<std::string> words;
    std::vector<std::string> read_past;
    std::map<std::string, std::string, std::less<>> tags;
    Shade shade = Shade::light;
    // The two integers share a type but not a codec: at_number reports a bad value where the
    // number ends, at_end where the enclosing object does.
    __int128 at_number = 0;
    __int128 at_end = 0;

    static constexpr std::string_view kJsonName = "Bounded";
    static constexpr auto json_fields() {
        using B = Bounded;
        using Short = json::BoundedText<kShort>;
        return json::fields(
            json::field<&B::words, json::ListOf<Short, kTwo>>("words"),
            json::field<&B::read_past, json::ListOf<Short, kTwoReadPast>>("read_past"),
            json::field<&B::tags, json::MapOf<Short, kTwoUnique>>("tags"),
            json::field<&B::shade, json::EnumOf<Shade, kShades>>("shade"),
            json::field<&B::at_number, json::I128Codec>("at_number"),
            json::field<&B::at_end, json::Int128Of<__int128, json::Int128Refusal::at_enclosing_end>>("at_end"));
    }
};

}  // namespace

// Bounds refuse the element, member or byte past them where the enclosing
// value ends; read_past lists read that element first, so its own faults win.
TEST(JsonRecord, BoundedCodecs) {
    // The document with one member's value replaced.
    auto doc = [](const std::string& member, const std::string& value) {
        // The fixed order makes the columns predictable: {"words": is 9 bytes, so a words value
        // starts at column 10, and with the other members at their fallbacks an at_end value
        // starts at 76.
        const std::pair<std::string, std::string> members[] = {{"words", "[]"},    {"read_past", "[]"},
                                                               {"tags", "{}"},     {"shade", "\"dark\""},
                                                               {"at_number", "0"}, {"at_end", "0"}};
        std::string out;
        for (const auto& [name, fallback] : members)
            out += (out.empty() ? "{\"" : ",\"") + name + "\":" + (name == member ? value : fallback);
        return out + "}";
    };
    auto error = [](const std::string& text) {
        auto r = json::decode<Bounded>(text);
        return r ? std::string("ok") : r.error().render();
    };
    // With words, the third element is refused before it is read, so a 7 there still gives "too
    // many", at column 18 after the comma. With read_past the same 7 is read first and gives a
    // type error. The long integers are 2^127, one more than the type holds, and -2^127, its
    // lowest value. For at_number the 39 digits end at 64 + 39 = 103, while at_end waits for the
    // closing brace at 115.
    const std::pair<std::string, std::string> cases[] = {
        {doc("words", R"(["abc","b"])"), "ok"},
        {doc("words", R"(["a","b", "c"])"), "too many at line 1 column 19"},
        {doc("words", R"(["a","b",7])"), "too many at line 1 column 18"},
        {doc("words", R"(["abcd"])"), "text too long at line 1 column 17"},
        {doc("words", R"("a")"), "invalid type: string \"a\", expected a sequence at line 1 column 12"},
        {doc("read_past", R"(["a","b", "c"])"), "too many at line 1 column 38"},
        {doc("read_past", R"(["a","b",7])"), "invalid type: integer `7`, expected a string at line 1 column 34"},
        {doc("read_past", "{}"), "invalid type: map, expected a short list at line 1 column 24"},
        {doc("tags", R"({"a":"x","b":"y"})"), "ok"},
        {doc("tags", R"({"a":"x","a":"y"})"), "duplicate map key \"a\" at line 1 column 46"},
        {doc("tags", R"({"a":"x","b":"y","c":"z"})"), "too many members at line 1 column 54"},
        {doc("tags", R"({"abcd":"x"})"), "text too long at line 1 column 41"},
        {doc("shade", "\"dim\""), "unknown variant `dim`, expected `light` or `dark` at line 1 column 50"},
        {doc("shade", "1"), "invalid type: integer `1`, expected enum Shade at line 1 column 46"},
        {doc("shade", R"({"dark":null})"), "ok"},
        {doc("at_number", "1.5"), "invalid type: floating point `1.5`, expected i128 at line 1 column 67"},
        {doc("at_end", "1.5"), "invalid type: floating point `1.5`, expected i128 at line 1 column 79"},
        {doc("at_number", "170141183460469231731687303715884105728"),
         "invalid value: integer `170141183460469231731687303715884105728`, expected i128 at line 1 column 103"},
        {doc("at_end", "170141183460469231731687303715884105728"), "number out of range at line 1 column 115"},
        {doc("at_end", "-170141183460469231731687303715884105728"), "ok"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error(text), message) << text;
    // Bounded has no comparison operator, so the written text stands for the whole record. The
    // 128-bit values appear as plain numbers.
    EXPECT_EQ(json::encode_compact(Bounded{{"a"}, {}, {{"k", "v"}}, Shade::dark, -1, 2}),
              R"({"words":["a"],"read_past":[],"tags":{"k":"v"},"shade":"dark","at_number":-1,"at_end":2})");
}

TEST(JsonRecord, ObjectFormInAnyOrder) {
    auto r = json::decode<Outer>(kValid);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(*r, valid());
    // Null and absent optionals read the same.
    auto nulls = json::decode<Outer>(with("parent", "null").insert(1, R"("extra":null,)"));
    ASSERT_TRUE(nulls) << nulls.error().render();
    EXPECT_EQ(*nulls, valid());
    auto extra = json::decode<Outer>(with("extra", R"({"b":1,"a":[1.50]})"));
    ASSERT_TRUE(extra);
    // The value is printed with sorted members, yet 1.50 keeps its final zero because numbers are
    // held as text.
    EXPECT_EQ(json::to_compact(*extra->extra), R"({"a":[1.50],"b":1})");
}

TEST(JsonRecord, PositionalForm) {
    // The forms can be mixed: the item is an array inside the outer array, while inner is an
    // object.
    auto r = json::decode<Outer>(R"([2, null, [["a", 7]], {"name":"n"}, true, -5, 3, "green-blue", null])");
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(*r, valid());
    // Even optional fields need an element here. The shortage is noticed at the closing bracket,
    // column 8.
    EXPECT_EQ(decode_error("[1,null]"), "invalid length 2, expected struct Outer with 9 elements at line 1 column 8");
    EXPECT_EQ(decode_error("[]"), "invalid length 0, expected struct Outer with 9 elements at line 1 column 2");
    // The ninth element fills the record, so the extra one is trailing text, reported at the 9
    // itself and past the two blanks. A comma with nothing behind it gets a message of its own.
    std::string too_long = R"([2,null,[],["n",null],true,-5,3,"red",null,  9])";
    EXPECT_EQ(decode_error(too_long), "trailing characters at line 1 column 46");
    EXPECT_EQ(decode_error(R"([2,null,[],["n",null],true,-5,3,"red",null,])"), "trailing comma at line 1 column 44");
    EXPECT_EQ(json::decode<Inner>(R"(["x"])").error().render(),
              "invalid length 1, expected struct Inner with 2 elements at line 1 column 5");
}

TEST(JsonRecord, FieldMessages) {
    // Unknown and duplicate fields are reported once the key is read, before its value, and blanks
    // after the key count: "nope" ends at column 20 and the error says 21. A missing field is
    // known only at the closing brace, and the first required one in table order is named, so
    // parent is passed over and items reported. A null still counts as given, which makes a second
    // parent a duplicate. Wrong scalars are reported at their last byte, but a list or map before
    // its opening bracket, at column 11.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"version":1})", "missing field `items` at line 1 column 13"},
        {"{\"version\":1, \"nope\" :2}",
         "unknown field `nope`, expected one of `version`, `parent`, `items`, `inner`, `flag`, `delta`, `count`, "
         "`color`, `extra` at line 1 column 21"},
        {R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
        {R"({"parent":null,"parent":"x"})", "duplicate field `parent` at line 1 column 23"},
        {with("items", R"([{"name":"a","x":1}])"), "unknown field `x`, expected `name` or `size` at line 1 column 100"},
        {with("items", R"([{"size":1}])"), "missing field `name` at line 1 column 95"},
        {R"({"version":"x"})", "invalid type: string \"x\", expected u8 at line 1 column 14"},
        {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 14"},
        {R"({"version":1e2})", "invalid type: floating point `100.0`, expected u8 at line 1 column 14"},
        {R"({"version":-0})", "invalid type: floating point `-0.0`, expected u8 at line 1 column 13"},
        {R"({"version":300})", "invalid value: integer `300`, expected u8 at line 1 column 14"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
        {R"({"version":1e400})", "number out of range at line 1 column 16"},
        {R"({"version":true})", "invalid type: boolean `true`, expected u8 at line 1 column 15"},
        {R"({"version":null})", "invalid type: null, expected u8 at line 1 column 15"},
        {R"({"version":[1]})", "invalid type: sequence, expected u8 at line 1 column 11"},
        {R"({"version":{}})", "invalid type: map, expected u8 at line 1 column 11"},
        {R"({"version":01})", "invalid number at line 1 column 13"},
        {R"({"version":)", "EOF while parsing a value at line 1 column 11"},
        {with("flag", "1"), "invalid type: integer `1`, expected a boolean at line 1 column 51"},
        {with("items", "\"x\""), "invalid type: string \"x\", expected a sequence at line 1 column 87"},
        {with("inner", "5"), "invalid type: integer `5`, expected struct Inner at line 1 column 64"},
        {with("parent", "5"), "invalid type: integer `5`, expected a string at line 1 column 130"},
        {with("parent", "1.5"), "invalid type: number, expected a string at line 1 column 132"},
        {with("color", R"("blue")"), "unknown variant `blue`, expected `red` or `green-blue` at line 1 column 15"},
        {with("color", "1"), "expected value at line 1 column 10"},
        {with("count", "-1"), "invalid value: integer `-1`, expected usize at line 1 column 32"},
        {with("delta", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 59"},
        {with("delta", "-9223372036854775809"),
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 60"},
        {std::string(kValid) + " x", "trailing characters at line 1 column 122"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
        {"{\n  \"version\": 1,\n  \"bad\": 2\n}",
         "unknown field `bad`, expected one of `version`, `parent`, `items`, `inner`, `flag`, `delta`, `count`, "
         "`color`, `extra` at line 3 column 7"},
    };
    // Every text is decoded as Outer, including the cases whose fault lies in Inner.
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

TEST(JsonRecord, IntegerRangeEdges) {
    // For the narrow types one past the maximum is still an integer, so the message is "invalid
    // value" and quotes the digits.
    EXPECT_EQ(json::decode<std::uint8_t>("255").value(), 255);
    EXPECT_EQ(json::decode<std::uint8_t>("256").error().render(),
              "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(json::decode<std::uint16_t>("65535").value(), 65535);
    EXPECT_EQ(json::decode<std::uint16_t>("65536").error().render(),
              "invalid value: integer `65536`, expected u16 at line 1 column 5");
    EXPECT_EQ(json::decode<std::uint32_t>("4294967295").value(), 4294967295u);
    EXPECT_EQ(json::decode<std::uint32_t>("4294967296").error().render(),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(json::decode<std::uint64_t>("18446744073709551615").value(), 18446744073709551615u);
    // 2^64 no longer fits a 64-bit integer and is taken as floating point, which turns the error
    // into one of type, with the rounded value in it.
    EXPECT_EQ(json::decode<std::uint64_t>("18446744073709551616").error().render(),
              "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
    EXPECT_EQ(json::decode<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(json::decode<std::int64_t>("9223372036854775807").value(), INT64_MAX);
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // template arguments.
    EXPECT_EQ((json::decode<std::size_t, json::UsizeCodec>(" 7 ").value()), 7u);
    EXPECT_EQ(json::decode<double>("1e400").error().render(), "number out of range at line 1 column 5");
    // Integer text is accepted for a double, although fractional text is refused for an integer.
    EXPECT_EQ(json::decode<double>("-2").value(), -2.0);
}

TEST(JsonRecord, WritersFollowTheTable) {
    Outer o = valid();
    // Members come out in table order. The empty parent appears as null, while the empty extra and
    // the empty size of inner do not appear.
    EXPECT_EQ(json::encode_compact(o),
              R"({"version":2,"parent":null,"items":[{"name":"a","size":7}],"inner":{"name":"n"},)"
              R"("flag":true,"delta":-5,"count":3,"color":"green-blue"})");
    EXPECT_EQ(json::encode_pretty(Inner{"a\n", 1}), "{\n  \"name\": \"a\\n\",\n  \"size\": 1\n}");
    // Written text reads back to the same record in both layouts.
    o.parent = "p";
    // The members are given out of name order, and the string holds a zero byte, which has to
    // survive as an escape.
    o.extra = json::parse(R"({"z":[true],"a":"\u0000"})").value();
    Outer expected = o;
    expected.extra = o.extra->sorted();  // generic members are written sorted
    EXPECT_EQ(json::decode<Outer>(json::encode_pretty(o)).value(), expected);
    EXPECT_EQ(json::decode<Outer>(json::encode_compact(o)).value(), expected);
    // The generic value keeps the members; printing it sorts them.
    EXPECT_EQ(json::to_compact(json::to_value(Inner{"a", 1})), R"({"name":"a","size":1})");
    // The first member is version, so its value 2 shows that to_value keeps table order. In name
    // order color would come first.
    EXPECT_EQ(json::to_compact(json::to_value(o).as_object().members().front().value), "2");
    // Any sink: byte count without building the text.
    json::CountingSink counter;
    json::encode(counter, o, json::Layout::compact);
    // The counting sink must receive exactly the bytes that encode_compact stores, so it can be
    // used to learn a size beforehand.
    EXPECT_EQ(counter.count(), json::encode_compact(o).size());
}

TEST(JsonRecord, ExpectedNameLists) {
    // C++ has no arrays of length zero, so the empty list is a span of length 0 over an array of
    // one.
    std::string_view none[1] = {};
    EXPECT_EQ(json::unknown_field_message("x", std::span<const std::string_view>(none, 0)),
              "unknown field `x`, there are no fields");
    std::string_view one[] = {"a"};
    EXPECT_EQ(json::unknown_field_message("x", one), "unknown field `x`, expected `a`");
    // From three names on the wording changes to "one of" with commas; two names are joined by
    // "or", as the messages for Inner and Color show.
    std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(json::unknown_variant_message("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(JsonRecord, EnumTaggedObjectForm) {
    EXPECT_EQ(json::decode<Color>(R"({"red": null})").value(), Color::red);
    // The name is checked as soon as the key is read: column 9 is its closing quote, before the
    // colon and the null.
    EXPECT_EQ(json::decode<Color>(R"({"purple": null})").error().render(),
              "unknown variant `purple`, expected `red` or `green-blue` at line 1 column 9");
}
