/*
 * Checks the scan that rejects duplicate object members in JSON text, together with the syntax
 * errors it meets on the way. One helper turns the returned status into a string, so a table row
 * can pin verdict, message and position in a single comparison. The depth limit has its own test,
 * whose inputs are built in code.
 */
#include <gtest/gtest.h>

#include "platform/json/strict.hpp"

using namespace vostrel_core;

namespace {

std::string check(std::string_view text) {
    Status st = json::reject_duplicate_json_members(text);
    return st ? std::string("ok") : st.error().render();
}

}  // namespace

TEST(StrictJson, Cases) {
    // Thirty digits do not fit in 64 bits, so the row using them passes only if numbers are
    // checked for form and not for range.
    std::string thirty_digits(30, '7');
    struct Case {
        std::string text;
        std::string result;
    } cases[] = {
        {R"({"a":1,"a":1})", "invalid JSON: duplicate JSON object member \"a\" at line 1 column 10"},
        {R"({"a":{"b":1},"c":{"b":2}})", "ok"},
        {R"({"a":1,"\u0061":2})", "invalid JSON: duplicate JSON object member \"a\" at line 1 column 15"},
        {R"({"A":1,"a":2})", "ok"},
        {R"([{"x":1,"x":2}])", "invalid JSON: duplicate JSON object member \"x\" at line 1 column 11"},
        {"{\"a\":{\"q\\\"\":1,\n\"q\\\"\" :2}}",
         "invalid JSON: duplicate JSON object member \"q\\\"\" at line 2 column 6"},
        {"{\"\\n\":1,\"\\n\":2}", "invalid JSON: duplicate JSON object member \"\\n\" at line 1 column 12"},
        {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", "ok"},
        {"[" + thirty_digits + ", 1e400, -0.5E-999]", "ok"},
        {"{} x", "invalid JSON: trailing characters at line 1 column 4"},
        {"{}  \n\n ", "ok"},
        {"", "invalid JSON: EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "invalid JSON: expected value at line 1 column 1"},
        {"{1:1}", "invalid JSON: key must be a string at line 1 column 2"},
        {R"({"a" 1})", "invalid JSON: expected `:` at line 1 column 6"},
        {R"({"a":1 "b":1})", "invalid JSON: expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "invalid JSON: expected `,` or `]` at line 1 column 4"},
        {R"({"a":[1,)", "invalid JSON: EOF while parsing a value at line 1 column 8"},
        {R"({"a":"x)", "invalid JSON: EOF while parsing a string at line 1 column 7"},
        {R"("\q")", "invalid JSON: invalid escape at line 1 column 3"},
        {"01", "invalid JSON: invalid number at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.text), c.result) << c.text;
}

TEST(StrictJson, NestingLimit) {
    EXPECT_EQ(check(std::string(127, '[') + std::string(127, ']')), "ok");
    // The bracket that would open level 128 is itself the reported position.
    EXPECT_EQ(check(std::string(128, '[') + std::string(128, ']')),
              "invalid JSON: recursion limit exceeded at line 1 column 128");
    std::string objects;
    // Objects meet the same limit as arrays, and the number inside the innermost one adds no
    // level.
    for (int i = 0; i < 127; ++i) objects += "{\"k\":";
    objects += "1" + std::string(127, '}');
    EXPECT_EQ(check(objects), "ok");
}
