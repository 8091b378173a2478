// Preparation steps over single rows, the dedupe state across rows, and the
// header simulation of a recipe.
#include "prepare/steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/json/reader.hpp"

namespace vostrel_core::prepare {
namespace {

PrepareStep step_of(std::string_view text) {
    auto step = json::decode<PrepareStep, PrepareStepCodec>(text);
    EXPECT_TRUE(step.ok()) << text << ": " << step.error().render();
    return step.ok() ? std::move(step).value() : PrepareStep{};
}

// The row after the step, "drop", or the error's text.
std::string run_step(std::string_view step_text, std::string_view row_text, std::uint64_t row_number = 7) {
    PrepareStep step = step_of(step_text);
    json::Value row = json::parse_data(row_text).value();
    StepState state;
    std::uint64_t duplicates = 0;
    auto outcome = apply_step(step, row, state, row_number, duplicates);
    if (!outcome.ok()) return "error: " + outcome.error().render();
    if (*outcome == StepOutcome::drop) return "drop";
    return json::to_compact(row, json::KeyOrder::insertion);
}

TEST(PrepareSteps, OneRow) {
    const std::string gt9 = R"({"op":"filter","field":"v","predicate":"gt","value":9})";
    const std::string gt9s = R"({"op":"filter","field":"v","predicate":"gt","value":"9"})";
    const std::string eqnull = R"({"op":"filter","field":"v","predicate":"eq","value":null})";
    const std::string mismatch = "error: string filters compare source cells with scalar recipe values";
    struct Case {
        std::string step, row, expected;
    } cases[] = {
        {gt9, R"({"v":"10"})", R"({"v":"10"})"},
        {gt9, R"({"v":"9"})", "drop"},
        {gt9, R"({"v":" 9.5 "})", R"({"v":" 9.5 "})"},
        {gt9, R"({"v":"x"})", "error: numeric filter candidate is not a number"},
        {gt9s, R"({"v":"10"})", "drop"},
        {gt9s, R"({"v":"x"})", R"({"v":"x"})"},
        {eqnull, R"({"v":""})", R"({"v":""})"},
        {eqnull, R"({"v":null})", R"({"v":null})"},
        {eqnull, R"({"v":" "})", "drop"},
        {R"({"op":"filter","field":"v","predicate":"lt","value":null})", R"({"v":""})", "drop"},
        {eqnull, R"({"v":5})", mismatch},
        {R"({"op":"filter","field":"v","predicate":"eq","value":5})", R"({"v":5.0})", R"({"v":5.0})"},
        {R"({"op":"filter","field":"v","predicate":"eq","value":"5"})", R"({"v":5})", mismatch},
        {R"({"op":"filter","field":"v","predicate":"eq","value":"true"})", R"({"v":true})", mismatch},
        {R"({"op":"filter","field":"v","predicate":"eq","value":true})", R"({"v":"True"})",
         "error: boolean filter candidate is invalid"},
        {R"({"op":"filter","field":"v","predicate":"lt","value":true})", R"({"v":"false"})", R"({"v":"false"})"},
        {R"({"op":"filter","field":"v","predicate":"ne","value":"ab"})", R"({"v":"a"})", R"({"v":"a"})"},
        {R"({"op":"filter","field":"w","predicate":"eq","value":1})", R"({"v":1})",
         R"(error: source row 7 is missing filter field "w")"},
        {R"({"op":"select","fields":["c","a"]})", R"({"a":1,"b":2,"c":3})", R"({"a":1,"c":3})"},
        {R"({"op":"select","fields":["x"]})", R"({"a":1})", R"(error: source row 7 is missing selected field "x")"},
        {R"({"op":"rename","from":"a","to":"z"})", R"({"a":1,"b":2})", R"({"b":2,"z":1})"},
        {R"({"op":"rename","from":"a","to":"b"})", R"({"a":1,"b":2})",
         R"(error: source row 7 rename target "b" already exists)"},
        {R"({"op":"rename","from":"a","to":"a"})", R"({"a":1})", R"({"a":1})"},
        {R"({"op":"rename","from":"q","to":"q"})", R"({"a":1})", R"(error: source row 7 is missing rename field "q")"},
        {R"({"op":"cast","field":"v","type":"integer"})", R"({"v":"-9223372036854775808"})",
         R"({"v":-9223372036854775808})"},
        {R"({"op":"cast","field":"v","type":"integer"})", R"({"v":"+007"})", R"({"v":7})"},
        {R"({"op":"cast","field":"v","type":"integer"})", R"({"v":"-0"})", R"({"v":0})"},
        {R"({"op":"cast","field":"v","type":"integer"})", R"({"v":"9223372036854775808"})",
         R"(error: source row 7 cannot cast field "v")"},
        {R"({"op":"cast","field":"v","type":"integer"})", R"({"v":" 1"})",
         R"(error: source row 7 cannot cast field "v")"},
        {R"({"op":"cast","field":"v","type":"integer"})", R"({"v":"1.0"})",
         R"(error: source row 7 cannot cast field "v")"},
        {R"({"op":"cast","field":"v","type":"number"})", R"({"v":" 1.50"})", R"({"v":1.50})"},
        {R"({"op":"cast","field":"v","type":"number"})", R"({"v":"1E3"})", R"({"v":1E3})"},
        {R"({"op":"cast","field":"v","type":"number"})", R"({"v":"007"})",
         R"(error: source row 7 cannot cast field "v")"},
        {R"({"op":"cast","field":"v","type":"number"})", R"({"v":".5"})",
         R"(error: source row 7 cannot cast field "v")"},
        {R"({"op":"cast","field":"v","type":"number"})", R"({"v":5})", R"(error: source row 7 cannot cast field "v")"},
        {R"({"op":"cast","field":"v","type":"string"})", R"({"v":null})",
         R"(error: source row 7 cannot cast field "v")"},
        {R"({"op":"cast","field":"v","type":"boolean"})", R"({"v":"false"})", R"({"v":false})"},
        {R"({"op":"cast","field":"v","type":"boolean"})", R"({"v":"TRUE"})",
         R"(error: source row 7 cannot cast field "v")"},
        {R"({"op":"trim","fields":["v"]})", "{\"v\":\"\\u00a0\\t a b\\u3000\\u2028\"}", R"({"v":"a b"})"},
        {R"({"op":"trim","fields":["v"]})", R"({"v":1})", R"(error: source row 7 cannot trim non-string field "v")"},
        {R"({"op":"case","fields":["v"],"mode":"upper"})", R"({"v":"straße"})", R"({"v":"STRASSE"})"},
        {R"({"op":"case","fields":["v"],"mode":"lower"})", R"({"v":"ΟΔΟΣ ΟΔΟΣ"})", R"({"v":"οδος οδος"})"},
        {R"({"op":"case","fields":["v"],"mode":"lower"})", R"({"v":null})",
         R"(error: source row 7 cannot change case of non-string field "v")"},
        {R"({"op":"replace","field":"v","from":5,"to":"five"})", R"({"v":"5"})", R"({"v":"5"})"},
        {R"({"op":"replace","field":"v","from":5,"to":1.50})", R"({"v":5.0})", R"({"v":1.50})"},
        {R"({"op":"replace","field":"v","from":null,"to":0})", R"({"v":""})", R"({"v":""})"},
        {R"({"op":"fill_missing","field":"v","value":null})", R"({"v":""})", R"({"v":null})"},
        {R"({"op":"fill_missing","field":"v","value":"x"})", R"({"v":" "})", R"({"v":" "})"},
        {R"({"op":"drop_missing","fields":["a","b"],"mode":"any"})", R"({"a":" ","b":"x"})", R"({"a":" ","b":"x"})"},
        {R"({"op":"drop_missing","fields":["a","b"],"mode":"any"})", R"({"a":null,"b":"x"})", "drop"},
        {R"({"op":"drop_missing","fields":["a","b"],"mode":"all"})", R"({"a":null,"b":"x"})", R"({"a":null,"b":"x"})"},
        {R"({"op":"drop_missing","fields":["a","b"],"mode":"all"})", R"({"a":null,"b":""})", "drop"},
        {R"({"op":"drop_missing","fields":["a","c"],"mode":"all"})", R"({"a":null})",
         R"(error: source row 7 is missing drop_missing field "c")"},
    };
    for (const Case& c : cases) EXPECT_EQ(run_step(c.step, c.row), c.expected) << c.step << " over " << c.row;
}

TEST(PrepareSteps, DedupeKeysAcrossRows) {
    auto feed = [](std::string_view step_text, const std::vector<std::string>& rows) {
        PrepareStep step = step_of(step_text);
        StepState state;
        std::uint64_t duplicates = 0;
        std::vector<std::string> out;
        std::uint64_t n = 0;
        for (const std::string& text : rows) {
            json::Value row = json::parse_data(text).value();
            auto outcome = apply_step(step, row, state, ++n, duplicates);
            out.push_back(!outcome.ok() ? outcome.error().render() : *outcome == StepOutcome::keep ? "keep" : "drop");
        }
        out.push_back(std::to_string(duplicates));
        return out;
    };
    using V = std::vector<std::string>;
    const std::string first = R"({"op":"dedupe","by":["a","b"],"keep":"first"})";
    EXPECT_EQ(feed(first, {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})", R"({"a":1.0,"b":"x"})", R"({"a":"1","b":"x"})",
                           R"({"a":{"q":1,"p":2},"b":"x"})", R"({"a":{"p":2,"q":1},"b":"x"})"}),
              (V{"keep", "drop", "keep", "keep", "keep", "drop", "2"}));
    EXPECT_EQ(feed(R"({"op":"dedupe","by":["a"],"keep":"error"})", {R"({"a":1})", R"({"a":1})"}),
              (V{"keep", "source row 2 duplicates a prior dedupe key", "1"}));
}

TEST(PrepareSteps, HeaderSimulation) {
    auto check = [](std::vector<std::string> headers, std::string_view steps, std::string id = "id") -> std::string {
        PrepareRecipe recipe;
        recipe.id_field = id;
        auto list = json::decode<std::vector<PrepareStep>, json::ListOf<PrepareStepCodec>>(steps);
        EXPECT_TRUE(list.ok());
        recipe.steps = std::move(list).value();
        Status st = validate_headers(headers);
        if (st.ok()) st = validate_pipeline_headers(headers, recipe);
        if (st.ok()) return "ok";
        return (st.error().is<core::InvalidArgumentError>() ? "argument: " : "data: ") + st.error().render();
    };
    std::vector<std::string> wide;
    for (int i = 0; i < 1025; ++i) wide.push_back("c" + std::to_string(i));
    struct Case {
        std::vector<std::string> headers;
        std::string steps;
        std::string expected;
    } cases[] = {
        {{"id"}, "[]", "ok"},
        {{"a"}, "[]", R"(data: prepared schema is missing id field "id")"},
        {{"id", "a", "b"},
         R"([{"op":"rename","from":"a","to":"b"}])",
         R"(data: rename target "b" already exists in the tabular schema)"},
        {{"id", "a"}, R"([{"op":"rename","from":"a","to":"a"}])", "ok"},
        {{"id", "a", "b"},
         R"([{"op":"select","fields":["id","a"]},{"op":"trim","fields":["b"]}])",
         R"(data: tabular schema is missing field "b")"},
        {{"id", "a"}, R"([{"op":"select","fields":["a"]}])", R"(data: prepared schema is missing id field "id")"},
        {{"k", "a"}, R"([{"op":"rename","from":"k","to":"id"},{"op":"dedupe","by":["id"],"keep":"first"}])", "ok"},
        {{"id", "a"},
         R"([{"op":"dedupe","by":["a","z"],"keep":"first"}])",
         R"(data: tabular schema is missing field "z")"},
        {wide, "[]", "data: tabular schema must contain 1 to 1024 fields"},
        {{}, "[]", "data: tabular schema must contain 1 to 1024 fields"},
        {{"id", "a", "a"}, "[]", "data: tabular schema contains duplicate fields"},
        {{"id", ""}, "[]", "argument: field names must be between 1 and 1024 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.headers, c.steps), c.expected) << c.steps;
}

}  // namespace
}  // namespace vostrel_core::prepare
