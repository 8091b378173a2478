/*
 * Pins how `lex` cuts a task text into words, quoted values, backtick blocks and punctuation, each
 * with the byte offset where it starts. Those offsets return as the position in errors, so the
 * failure tests check them along with the wording. Keyword matching is tested on single tokens.
 */
#include "run_dsl/lexer.hpp"

#include <gtest/gtest.h>

#include "run_dsl/errors.hpp"

namespace vostrel_core::run_dsl {
namespace {

using K = TokenKind;

TEST(RunDslLexer, TokensAndByteOffsets) {
    struct Case {
        std::string text;
        std::vector<Token> tokens;
    };
    // In the second spacing row the no-break space takes two bytes and the ideographic space
    // three, so `b` is at 3 and `c` at 7. In single quotes a backslash is dropped only before a
    // quote or another backslash: `\n` stays two characters. Backtick text keeps its backslashes,
    // and a double quote is an ordinary word character.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"select a,b", {{K::word, "select", 0}, {K::word, "a", 7}, {K::comma, "", 8}, {K::word, "b", 9}}},
        // No-break and ideographic spaces separate words.
        {"a\u00A0b\u3000c", {{K::word, "a", 0}, {K::word, "b", 3}, {K::word, "c", 7}}},
        // Offsets count bytes: a two-byte character and a space.
        {"\u00e9 x", {{K::word, "\u00e9", 0}, {K::word, "x", 3}}},
        {"'a'b", {{K::quoted, "a", 0}, {K::word, "b", 3}}},
        {"a=b", {{K::word, "a", 0}, {K::equals, "", 1}, {K::word, "b", 2}}},
        {"n=f(x)",
         {{K::word, "n", 0},
          {K::equals, "", 1},
          {K::word, "f", 2},
          {K::left_paren, "", 3},
          {K::word, "x", 4},
          {K::right_paren, "", 5}}},
        // A quote inside a word ends it and opens a quoted value.
        {"ab'c d'", {{K::word, "ab", 0}, {K::quoted, "c d", 2}}},
        {"'it\\'s' 'a\\\\b' 'x\\ny'", {{K::quoted, "it's", 0}, {K::quoted, "a\\b", 8}, {K::quoted, "x\\ny", 15}}},
        {"`SELECT 'a' \\ x`", {{K::backtick, "SELECT 'a' \\ x", 0}}},
        {"\"q\" a-b ./c:d <e>",
         {{K::word, "\"q\"", 0}, {K::word, "a-b", 4}, {K::word, "./c:d", 8}, {K::word, "<e>", 14}}},
    };
    for (const auto& c : cases) {
        auto tokens = lex(c.text);
        ASSERT_TRUE(tokens.ok()) << c.text;
        EXPECT_EQ(*tokens, c.tokens) << c.text;
    }
}

TEST(RunDslLexer, UnterminatedQuotesFailAtTheOpeningQuote) {
    struct Case {
        std::string text;
        std::uint64_t position;
        std::string message;
        std::string remediation;
    };
    // An escaped quote does not close the value, so the third text is still open at its end, and a
    // lone final backslash leaves the fourth open too.
    const std::vector<Case> cases = {
        {"from 'abc", 5, "unterminated ' quoted value", "close the value with '"},
        {"x `abc", 2, "unterminated ` quoted value", "close the value with `"},
        {"'abc\\'", 0, "unterminated ' quoted value", "close the value with '"},
        {"'abc\\", 0, "unterminated ' quoted value", "close the value with '"},
    };
    for (const auto& c : cases) {
        auto tokens = lex(c.text);
        ASSERT_FALSE(tokens.ok()) << c.text;
        const auto* e = tokens.error().find<RunDslError>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, "INVALID_DSL");
        EXPECT_EQ(e->location, "task");
        EXPECT_EQ(e->position, c.position) << c.text;
        EXPECT_EQ(e->message, c.message);
        EXPECT_EQ(e->remediation, c.remediation);
        EXPECT_TRUE(e->suggestions.empty());
    }
}

TEST(RunDslLexer, KeywordsFoldAsciiCaseOnlyOnBareWords) {
    EXPECT_TRUE((Token{K::word, "FrOm", 0}).is_word("from"));
    EXPECT_FALSE((Token{K::quoted, "from", 0}).is_word("from"));
    EXPECT_FALSE((Token{K::word, "froms", 0}).is_word("from"));
    EXPECT_FALSE((Token{K::word, "fr\u00f6m", 0}).is_word("from"));
}

// `ab` and the space fill bytes 0 to 2, so the bad byte is at 3.
TEST(RunDslLexer, InvalidUtf8IsRefusedAtTheBadByte) {
    auto tokens = lex(std::string("ab \xff"));
    ASSERT_FALSE(tokens.ok());
    EXPECT_EQ(tokens.error().find<RunDslError>()->position, 3u);
}

}  // namespace
}  // namespace vostrel_core::run_dsl
