/*
 * Checks how short Chinese task phrases become DSL text and then compiled tasks. Each good phrase
 * is run twice: through DeterministicPhraseTranslator, whose output text is compared exactly, and
 * through compile_task, whose intent must equal that of compiling the expected text directly. The
 * refusal tests take the RunDslError out of the failed result and compare its code, message and
 * suggestions, keeping phrases that match no template apart from tasks the compiler itself turns
 * down. The scalar test covers the quoting that the phrase cases rely on.
 */
#include "run_dsl/phrase.hpp"

#include <gtest/gtest.h>

#include "run_dsl/errors.hpp"
#include "run_dsl/parser.hpp"

namespace vostrel_core::run_dsl {
namespace {

// Suggestions for a phrase that matches no template. The order counts, because the remediation
// text is built from the first entry.
const std::vector<std::string> kDefault{"整理 <路径>", "把 <路径> 填充 <字段> 空值为 <值>",
                                        "统计 <路径> 每个 <字段> 的数量"};
// Differs from kDefault in the middle entry: this list goes with tasks that the compiler refuses
// as unsupported.
const std::vector<std::string> kGuidance{"整理 <路径>", "把 <路径> 做成训练集", "统计 <路径> 每个 <字段> 的数量"};

TEST(RunDslPhrase, PhrasesTranslateToTaskText) {
    const std::string tail = " export id-field _vostrel_source_id";
    const std::string src = "from 'a.csv' source-id-field auto";
    // The split 8:1:1 is scaled to percentages, giving 80, 10 and 10. Two cases pin which keyword
    // wins: with both 小于 and 大于 present the cut is made at 大于, so the field becomes `x 小于 3`, and
    // in the dedupe phrase 的 does not end the path, which stays `a.csv 的 x`. Field lists accept
    // the ASCII and the full-width comma, while drop-missing keeps `x,y` as one quoted name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"整理 data.csv", "from 'data.csv' source-id-field auto" + tail},
        {"  把 data.csv 做成训练集 ", "from 'data.csv' source-id-field auto" + tail},
        {"把 data.csv 切成 8:1:1",
         "from 'data.csv' source-id-field auto export train 80 val 10 test 10 id-field "
         "_vostrel_source_id"},
        {"把 a.csv 填充 x 空值为 TRUE", src + " prepare fill 'x' with true" + tail},
        {"把 a.csv 填充 x 空值为 1E3", src + " prepare fill 'x' with 1e3" + tail},
        {"把 a.csv 填充 x 空值为 n/a", src + " prepare fill 'x' with 'n/a'" + tail},
        {"把 a.csv 填充 x 空值为 it's", src + " prepare fill 'x' with 'it\\'s'" + tail},
        {"把 a.csv 删掉 x,y 为空的行", src + " prepare drop-missing 'x,y'" + tail},
        {"把 a.csv 只保留 x, y，z", src + " prepare select 'x','y','z'" + tail},
        {"把 a.csv 过滤 x 小于 3 大于 1", src + " prepare filter 'x 小于 3' gt 1" + tail},
        {"把 a.csv 过滤 x 等于 b", src + " prepare filter 'x' eq 'b'" + tail},
        {"把 a.csv 的 x 改名为 y", src + " prepare rename 'x' to 'y'" + tail},
        {"把 a.csv 的 x 转成 数字", src + " prepare cast 'x' as number" + tail},
        {"把 a.csv 的 x 按 y 去重", "from 'a.csv 的 x' source-id-field auto prepare dedupe by 'y'" + tail},
        {"把 a.csv 按 city 聚合", src + " aggregate by 'city' 'record_count'=count('city') export"},
        {"统计 a.csv 每个 city 的数量", src + " aggregate by 'city' 'record_count'=count('city') export"},
        {"统计 a.csv 每个 city 的 score 均值", src + " aggregate by 'city' 'score_avg'=avg('score') export"},
        {"统计 a\\b.csv 每个 c 的 v 总和",
         "from 'a\\\\b.csv' source-id-field auto aggregate by 'c' 'v_sum'=sum('v') export"},
    };
    DeterministicPhraseTranslator translator;
    for (const auto& [phrase, text] : cases) {
        auto translated = translator.translate(phrase);
        // Stops here on failure, since the lines below dereference the result.
        ASSERT_TRUE(translated.ok()) << phrase << ": " << translated.error().render();
        EXPECT_EQ(*translated, text) << phrase;
        auto compiled = compile_task(phrase);
        ASSERT_TRUE(compiled.ok()) << phrase << ": " << compiled.error().render();
        // Comparing intents shows that compile_task takes the same route as the expected text,
        // which the text comparison alone would not.
        EXPECT_EQ(compiled->intent_id, compile_dsl(text)->intent_id) << phrase;
    }
}

TEST(RunDslPhrase, EquivalentPhrasesShareOneIntent) {
    auto a = compile_task("整理 data.csv");
    auto b = compile_task("把 data.csv 做成训练集");
    // Sharing an intent with the phrases that name no split means that an omitted split has to
    // compile to 80/10/10.
    auto c = compile_task("把 data.csv 切成 8:1:1");
    // Direct DSL text goes through the same entry point. The padding, the unquoted path and the
    // upper-case AUTO must leave no trace in the intent.
    auto d = compile_task("  from data.csv source-id-field AUTO export id-field _vostrel_source_id\n");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
    EXPECT_EQ(a->intent_id, b->intent_id);
    EXPECT_EQ(a->intent_id, c->intent_id);
    EXPECT_EQ(a->intent_id, d->intent_id);
    EXPECT_EQ(compile_task("统计 a.csv 每个 city 的数量")->intent_id, compile_task("把 a.csv 按 city 聚合")->intent_id);
}

TEST(RunDslPhrase, UnmatchedPhrasesOfferTemplates) {
    struct Case {
        std::string task;
        std::string message;
        std::vector<std::string> suggestions;
    };
    // The same three templates as kDefault, with the fill template moved to the front because the
    // task already contains 填充.
    std::vector<std::string> fill_first{"把 <路径> 填充 <字段> 空值为 <值>", "整理 <路径>",
                                        "统计 <路径> 每个 <字段> 的数量"};
    // Here the closest template is not part of kDefault, so it is put before all three and the
    // list grows to four.
    std::vector<std::string> keep_first{"把 <路径> 只保留 <字段...>"};
    keep_first.insert(keep_first.end(), kDefault.begin(), kDefault.end());
    // Messages quote the task after trimming, and U+3000 is trimmed at the ends too, yet between
    // words it does not count as a separator. A field list holding nothing but commas leaves no
    // field and is reported with empty text instead of the whole task.
    const std::vector<Case> cases = {
        {"", "no deterministic task template matched ``", kDefault},
        {" \u3000 ", "no deterministic task template matched ``", kDefault},
        {"fromdata.csv", "no deterministic task template matched `fromdata.csv`", kDefault},
        {"从 data.csv", "no deterministic task template matched `从 data.csv`", kDefault},
        {"把a.csv做成训练集", "no deterministic task template matched `把a.csv做成训练集`", kDefault},
        {"把\u3000a.csv 做成训练集", "no deterministic task template matched `把\u3000a.csv 做成训练集`", kDefault},
        {"把 a.csv 填充 x 为空", "no deterministic task template matched `把 a.csv 填充 x 为空`", fill_first},
        {"把 a.csv 只保留 , ，", "no deterministic task template matched ``", keep_first},
        {"整理  ", "no deterministic task template matched `整理`", kDefault},
        {"整理   \u3000 ", "no deterministic task template matched `整理`", kDefault},
        {"把 a.csv 的 x 转成 日期", "no deterministic task template matched `把 a.csv 的 x 转成 日期`", kDefault},
        {"统计 a.csv 每个 c 的 v 中位数", "no deterministic task template matched `统计 a.csv 每个 c 的 v 中位数`",
         kDefault},
        {"把 a.csv 过滤 x 像 y", "no deterministic task template matched `把 a.csv 过滤 x 像 y`", kDefault},
    };
    for (const auto& c : cases) {
        auto compiled = compile_task(c.task);
        ASSERT_FALSE(compiled.ok()) << c.task;
        const auto* e = compiled.error().find<RunDslError>();
        // A null result would mean that the error is of another type, and the checks below read
        // through the pointer.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, "UNSUPPORTED_TASK");
        EXPECT_EQ(e->location, "task");
        EXPECT_EQ(e->position, 0u);
        EXPECT_EQ(e->message, c.message) << c.task;
        EXPECT_EQ(e->remediation, "try a supported template such as `" + c.suggestions.front() + "`");
        EXPECT_EQ(e->suggestions, c.suggestions) << c.task;
    }
}

TEST(RunDslPhrase, CompilerRefusalsOfUnsupportedTasksGainGuidance) {
    // A remote source, reached through a phrase and written directly.
    for (std::string task :
         {"整理 https://example.test/a.csv", "from a.csv source-id-field auto join b export id-field k"}) {
        auto compiled = compile_task(task);
        ASSERT_FALSE(compiled.ok());
        const auto* e = compiled.error().find<RunDslError>();
        EXPECT_EQ(e->code, "UNSUPPORTED_TASK") << task;
        // The guidance list is expected here, not kDefault: the refusal comes from compiling,
        // after the input was recognised.
        EXPECT_EQ(e->suggestions, kGuidance) << task;
    }
    // Other compiler errors stay as they are: an empty quoted field name.
    auto empty_field = compile_task("把 a.csv 填充  空值为 1");
    const auto* e = empty_field.error().find<RunDslError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "INVALID_DSL");
    EXPECT_TRUE(e->suggestions.empty());
}

TEST(RunDslPhrase, ScalarsAndQuotes) {
    // Keywords and numbers are trimmed and lower-cased, and anything else is quoted. `1e` has no
    // exponent digits, so it counts as text. In the last case the backslash and the quote are each
    // escaped, so one backslash and a quote become three backslashes and a quote.
    const std::vector<std::pair<std::string, std::string>> scalars = {
        {"TRUE", "true"}, {" Null ", "null"}, {"1E3", "1e3"}, {"-.5", "-.5"},   {"INF", "inf"},
        {"NaN", "nan"},   {"1e", "'1e'"},     {"", "''"},     {"n/a", "'n/a'"}, {"a\\'b", "'a\\\\\\'b'"},
    };
    for (const auto& [text, scalar] : scalars) EXPECT_EQ(phrase_scalar(text), scalar) << text;
}

}  // namespace
}  // namespace vostrel_core::run_dsl
