/*
 * Feeds SQL text to the tokenizer and the parser and compares the outcome with tables of expected
 * tokens, tree shapes or refusals. The lexer tests come first and look at token kind, decoded
 * value and source span; the parser tests then walk from a statement through its query and select
 * body down to single expressions. Refusals matter as much as successes, since text that DuckDB
 * would read differently has to come back as an error. The last two tests bound the cost of
 * hostile input: deep nesting hits a limit, and thousands of random texts must return in time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "platform/sql/lexer.hpp"
#include "platform/sql/parser.hpp"

using namespace vostrel_core;
using sql::TokenKind;

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure the caller
// gets an empty vector, which lacks even the end token, so a size check stops a test before it
// indexes.
std::vector<sql::Token> tokens(std::string_view text) {
    auto r = sql::tokenize(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().render());
    return r.ok() ? std::move(r).value() : std::vector<sql::Token>{};
}

}  // namespace

TEST(SqlLexer, SpecialStringFormsAndNames) {
    struct Case {
        const char* text;
        TokenKind kind;
        const char* value;
    };
    // The value is the decoded content: doubled quotes collapse, literals split over a line break
    // are joined, and prefixes and dollar tags are dropped. The Unicode form is the exception,
    // keeping its \0061 escape undecoded.
    const Case cases[] = {
        {"'it''s'", TokenKind::string, "it's"},
        {"'a'\n  'b'", TokenKind::string, "ab"},
        {"E'a\\'b'", TokenKind::escape_string, "a'b"},
        {"e'x'", TokenKind::escape_string, "x"},
        {"U&'d\\0061'", TokenKind::unicode_string, "d\\0061"},
        {"X'1F'", TokenKind::hex_string, "1F"},
        {"B'101'", TokenKind::bit_string, "101"},
        {"N'n'", TokenKind::national_string, "n"},
        {"$$a'b$$", TokenKind::dollar_string, "a'b"},
        {"$tag$ $$ x $tag$", TokenKind::dollar_string, " $$ x "},
        {"\"Mixed \"\"Q\"\"\"", TokenKind::quoted_identifier, "Mixed \"Q\""},
        {"U&\"x\"", TokenKind::unicode_identifier, "x"},
        {"émile", TokenKind::identifier, "émile"},
    };
    for (const auto& c : cases) {
        auto t = tokens(c.text);
        // The literal plus the end token, which proves that the whole text was read as one piece.
        ASSERT_EQ(t.size(), 2u) << c.text;
        EXPECT_EQ(t[0].kind, c.kind) << c.text;
        EXPECT_EQ(t[0].value, c.value) << c.text;
    }
}

TEST(SqlLexer, CommentsPlaceholdersAndOperators) {
    auto t = tokens("a /* x /* nested */ still */ -- line\n? $1 $name :n ?2 :: <= <> || ->> -5 1.5e3 .5 1_000");
    std::vector<std::string> texts;
    for (const auto& tok : t) texts.emplace_back(tok.text);
    // Both comments vanish, the nested one only at its second closing mark. A sign is a token
    // apart from its number, so -5 gives two entries. The empty last entry is the end token.
    const std::vector<std::string> expected = {"a",  "?",   "$1", "$name", ":n",    "?2", "::",    "<=", "<>",
                                               "||", "->>", "-",  "5",     "1.5e3", ".5", "1_000", ""};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(t[1].kind, TokenKind::placeholder);
    EXPECT_EQ(t[5].kind, TokenKind::placeholder);
    // An operator run stops where a comment starts.
    auto c = tokens("a<--x\nb");
    // The tokens a, <, b and the end; without the stop, <-- would be read as an operator and x as
    // a name.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[1].text, "<");
    // A run not holding ~!@#%^&|`? drops a trailing + or -.
    auto m = tokens("a*-b");
    EXPECT_EQ(m[1].text, "*");
    EXPECT_EQ(m[2].text, "-");
}

TEST(SqlLexer, UnterminatedFormsFail) {
    for (const char* text : {"'abc", "\"abc", "/* open /* */", "$q$ body", "E'\\'", "\"\"", "12abc", "a \\ b"}) {
        EXPECT_FALSE(sql::tokenize(text).ok()) << text;
    }
}

// Token boundaries as DuckDB 1.5's scanner draws them (checked with
// duckdb.tokenize): operator runs, prefixes, continuations, tags, numbers.
TEST(SqlLexer, BoundariesMatchDuckDb) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // Expected entries are source spans, not decoded values, so a continued literal keeps its line
    // break and any line comment inside its single token. A block comment between two literals, or
    // a gap without a line break, leaves them as two tokens. In the case ending in -- c 'b', the
    // second literal belongs to the comment and yields nothing.
    const Case cases[] = {
        {"a ?| b", {"a", "?", "|", "b"}},
        {"a =? b", {"a", "=", "?", "b"}},
        {"a `x` b", {"a", "`", "x", "`", "b"}},
        {"a @- b ~- c", {"a", "@-", "b", "~-", "c"}},
        {"a !=- b *- c", {"a", "!=-", "b", "*", "-", "c"}},
        {"a ||/ b", {"a", "||/", "b"}},
        {"a </* c */ b <-- c\nd", {"a", "<", "b", "<", "d"}},
        {"a ** b // c */ d", {"a", "**", "b", "//", "c", "*/", "d"}},
        {"a := b => c :: d .. e", {"a", ":=", "b", "=>", "c", "::", "d", "..", "e"}},
        {"$a$x$ab$a$ $$'$$", {"$a$x$ab$a$", "$$'$$"}},
        {"a$b$ $1abc", {"a$b$", "$1", "abc"}},
        {"B'1''0'", {"B'1'", "'0'"}},
        {"X'1'\n'F'", {"X'1'\n'F'"}},
        {"E'a'\n'\\''", {"E'a'\n'\\''"}},
        {"E'a' -- c\n'\\'' x", {"E'a' -- c\n'\\''", "x"}},
        {"'a'\n-- c\n  'b'", {"'a'\n-- c\n  'b'"}},
        {"'a'\r'b' 'c'\f\n\t'd'", {"'a'\r'b'", "'c'\f\n\t'd'"}},
        {"'a' /* c */\n'b'", {"'a'", "'b'"}},
        {"'a'\n-- c 'b'", {"'a'"}},
        {"U&'x' UESCAPE '!' U&\"y\"\n -- c\n uescape '#'", {"U&'x' UESCAPE '!'", "U&\"y\"\n -- c\n uescape '#'"}},
        {"1_000 1.5_0 1e1_0 .5_5 1. 1.e5 1E+5", {"1_000", "1.5_0", "1e1_0", ".5_5", "1.", "1.e5", "1E+5"}},
        {"1..2", {"1", "..", "2"}},
        {"/* a /* b */ c */ x /*/ y */ z /**/ w", {"x", "z", "w"}},
        {"\xc3\xa9$x \"\xc3\xa9\"", {"\xc3\xa9$x", "\"\xc3\xa9\""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& t : tokens(c.text))
            if (t.kind != TokenKind::end) got.emplace_back(t.text);
        EXPECT_EQ(got, c.tokens) << c.text;
    }
    // The E prefix also governs the continuation, so \' in the second part decodes to a quote.
    EXPECT_EQ(tokens("E'a'\n'\\''")[0].value, "a'");
    EXPECT_EQ(tokens("'a' -- c\n'b'")[0].value, "ab");
}

// What DuckDB reads otherwise, or only after rewriting the text, or not at
// all, is refused.
TEST(SqlLexer, BytesAndFormsOutsideTheSharedReadingFail) {
    // Held as std::string because the NUL case needs its explicit length of 3; a C string would
    // end after the a. Several literals are split in two since a hex escape takes as many hex
    // digits as follow: "\x01b" would be one escape instead of a control byte and a letter.
    const std::string cases[] = {
        "a\vb",
        "a\x01"
        "b",
        "a \\ b",
        std::string("a\0b", 3),
        "a\xff",
        "a\xc2\xa0"
        "b",
        "a\xe2\x80\x83"
        "b",
        "\xef\xbb\xbf"
        "a",
        "'\xe3\x80\x80'",
        "-- \xe2\x81\xa0",
        "0x1F",
        "0b1",
        "1a",
        "1__0",
        "1_",
        "1e",
        "1._5",
        "$",
        "$1$",
        "$a$ open",
        "U&'x' UESCAPE",
        "U&'x' UESCAPE 'ab'",
        "E'\\'",
    };
    for (const auto& text : cases) EXPECT_FALSE(sql::tokenize(text).ok()) << text;
}

TEST(SqlParser, ReadsStatementsAndShapes) {
    auto r = sql::parse("SELECT a, t.b AS c FROM t JOIN u USING (id) WHERE a > ? ORDER BY c DESC NULLS LAST LIMIT 3;;");
    ASSERT_TRUE(r.ok()) << r.error().render();
    // The second semicolon closes an empty statement, which adds no entry.
    ASSERT_EQ(r->size(), 1u);
    const sql::Query& q = *(*r)[0].query;
    const sql::Select& s = *q.body->select_body;
    ASSERT_EQ(s.items.size(), 2u);
    EXPECT_EQ(s.items[1].alias, "c");
    // The source of an item covers the expression alone, without AS and the alias.
    EXPECT_EQ(s.items[1].expr->source, "t.b");
    // A joined table hangs on the relation to its left, so t JOIN u is one entry here; only a
    // comma starts another, as glob does in the next test.
    ASSERT_EQ(s.from.size(), 1u);
    EXPECT_EQ(s.from[0]->joins[0].op, "JOIN");
    EXPECT_EQ(s.from[0]->joins[0].constraint, sql::Join::using_);
    EXPECT_EQ(s.where->source, "a > ?");
    EXPECT_EQ(q.order.size(), 1u);
    EXPECT_TRUE(q.limit);

    auto two = sql::parse("SELECT 1; DELETE FROM t WHERE (x)");
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two->size(), 2u);
    // Statements other than queries are accepted but share this one word, whichever verb they
    // start with.
    EXPECT_EQ((*two)[1].kind_word, "non-query");
}

TEST(SqlParser, AliasColumnListsHoldNamesOnly) {
    auto r = sql::parse("SELECT * FROM t AS x(a, \"B\") JOIN (SELECT 1) s(c) ON true, glob('*') g");
    ASSERT_TRUE(r.ok()) << r.error().render();
    const sql::Select& s = *(*r)[0].query->body->select_body;
    const sql::TableRef& t = *s.from[0];
    ASSERT_EQ(t.alias_columns.size(), 2u);
    EXPECT_EQ(t.alias_columns[1].value, "B");
    EXPECT_EQ(t.joins[0].relation->alias_columns[0].value, "c");
    // A table function, under a reserved word too.
    EXPECT_EQ(s.from[1]->kind, sql::TableRef::function);
    // Each list breaks the rule in its own way: string literals, a trailing comma, no names, two
    // names without a comma, a Unicode-escaped name, a reserved word and a call.
    for (const char* text : {"SELECT 1 FROM t AS x('a')", "SELECT 1 FROM t x(E'a'\n'\\')", "SELECT 1 FROM t x(a,)",
                             "SELECT 1 FROM t x()", "SELECT 1 FROM t x(a b)", "SELECT 1 FROM t x(U&\"a\")",
                             "SELECT 1 FROM t x(select)", "SELECT 1 FROM t x(lower(a))"}) {
        EXPECT_FALSE(sql::parse(text).ok()) << text;
    }
}

// Names follow DuckDB's keyword categories: no keyword is an alias without
// AS, a reserved one is no column or table name, and after AS any may stand.
TEST(SqlParser, KeywordsAsNames) {
    // Here name and year fail for want of AS, default and left fail as columns, and on fails even
    // inside an alias column list.
    for (const char* text :
         {"SELECT a name FROM t", "SELECT a year FROM t", "SELECT default FROM t", "SELECT a FROM t by",
          "SELECT a FROM select", "SELECT left FROM t", "SELECT a FROM t AS x(on)"}) {
        EXPECT_FALSE(sql::parse(text).ok()) << text;
    }
    // The same words pass in other positions: after AS, in quotes, or as a call in the case of
    // left(a, 1). A table alias is laxer than a column alias, so name may follow t directly
    // although it may not follow a.
    for (const char* text : {"SELECT a AS name, a AS select, a n FROM t name", "SELECT year, int FROM t AS year",
                             "SELECT left(a, 1), \"default\" FROM t x(name, int)"}) {
        EXPECT_TRUE(sql::parse(text).ok()) << text;
    }
}

TEST(SqlParser, PrecedenceGroupsAsDuckDbDoes) {
    auto r = sql::parse("SELECT a OR b AND NOT c = 1 + 2 * 3");
    ASSERT_TRUE(r.ok());
    // Expected grouping: a OR (b AND (NOT (c = (1 + (2 * 3))))). Each step below descends into the
    // right operand, or into the single operand of NOT.
    const sql::Expr& e = *(*r)[0].query->body->select_body->items[0].expr;
    ASSERT_EQ(e.text, "OR");
    const sql::Expr& conj = *e.children[1];
    EXPECT_EQ(conj.text, "AND");
    EXPECT_EQ(conj.children[1]->text, "NOT");
    const sql::Expr& cmp = *conj.children[1]->children[0];
    EXPECT_EQ(cmp.text, "=");
    // The sum is the whole right side of the comparison, and its own right child is the product,
    // so * binds tighter than +.
    EXPECT_EQ(cmp.children[1]->source, "1 + 2 * 3");
    EXPECT_EQ(cmp.children[1]->children[1]->text, "*");
}

TEST(SqlParser, UnknownConstructsAreErrors) {
    // The first group is incomplete or unsupported syntax. The rest pins finer rules: comparisons
    // and IS tests do not chain without parentheses, a plain or LEFT join needs its condition
    // while CROSS and NATURAL refuse one, and nullif takes exactly two plain arguments.
    for (const char* text :
         {"SELECT", "SELECT 1 +", "SELECT a FROM", "SELECT (1", "SELECT a !!! b", "SELECT 1 2 3",
          "SELECT a FROM t USING SAMPLE 10", "SELECT CASE END", "SELECT a IS SOMETHING", "SELECT x FROM t LEFT t2", "@",
          "SELECT a FROM t ORDER BY",
          // Where DuckDB's grammar refuses what a looser one would take.
          "SELECT a = b = c", "SELECT a < b > c", "SELECT a IS NULL IS NULL", "SELECT a IS DISTINCT FROM b IS NULL",
          "SELECT 1 FROM t JOIN u", "SELECT 1 FROM t LEFT JOIN u", "SELECT 1 FROM t CROSS JOIN u ON true",
          "SELECT 1 FROM t NATURAL JOIN u USING (a)", "SELECT 1 FROM t LEFT SEMI JOIN u ON true",
          "SELECT 1 FROM t RIGHT ANTI JOIN u ON true", "SELECT nullif(a)", "SELECT nullif(a, b, c)",
          "SELECT coalesce()", "SELECT trim()", "SELECT coalesce(DISTINCT a)", "SELECT trim(x := a)",
          "SELECT nullif(a ORDER BY a, b)", "SELECT a BETWEEN SYMMETRIC 1 AND 2", "SELECT a # b", "SELECT ifnull(a)",
          "SELECT a BETWEEN 1 AND 2 IN (b)", "SELECT a LIKE b LIKE c", "SELECT t.not IN (1)"}) {
        EXPECT_FALSE(sql::parse(text).ok()) << text;
    }
}

TEST(SqlParser, RecursionLimitIsAnError) {
    // Repeats the piece n times between SELECT and a final 1; for n = 2 and "NOT " the text is
    // SELECT NOT NOT 1.
    auto repeated = [](std::string_view piece, int n) {
        std::string out = "SELECT ";
        for (int k = 0; k < n; ++k) out += piece;
        return out + "1";
    };
    // The space in "- " matters, since two adjacent minus signs would start a comment. The opened
    // parentheses are never closed, so that text is an error anyway; looking for the limit's
    // message shows that the nesting was what stopped the parser.
    for (const std::string& deep : {repeated("NOT ", 5000), repeated("- ", 5000), repeated("(SELECT ", 300)}) {
        auto r = sql::parse(deep);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().render().find("parser limit"), std::string::npos) << r.error().render();
    }
    // Moderate nesting has to remain usable, so for NOT the limit lies somewhere between 200 and
    // 5000.
    EXPECT_TRUE(sql::parse(repeated("NOT ", 200)).ok());
}

// Generated and mutated texts never crash or hang, and the whole run stays
// well inside a time bound.
TEST(SqlParser, RobustOverGeneratedAndMutatedText) {
    const std::vector<std::string> seeds = {
        "SELECT id, upper(name) AS n FROM t LEFT JOIN u ON t.id = u.id WHERE a BETWEEN ? AND ? ORDER BY id",
        "SELECT count(DISTINCT a) FILTER (WHERE a > 1) OVER (PARTITION BY b) FROM t GROUP BY ALL",
        "(SELECT id FROM t) UNION ALL BY NAME (SELECT id FROM u) ORDER BY id LIMIT 10 OFFSET 5",
        "SELECT CAST(a AS DECIMAL(10,2)), a::int[], E'x', $$y$$, {'k': [1,2]}, x -> x + 1 FROM t",
        "WITH c AS (SELECT 1) SELECT * EXCLUDE (a) FROM c, LATERAL (SELECT 2) s TABLESAMPLE 5%",
        "SELECT trim(BOTH 'x' FROM a), extract(year FROM d), CASE WHEN a THEN b ELSE c END /* c */ -- l",
    };
    // Weighted towards brackets, quotes, comment marks and operator characters, where lexer and
    // parser change state.
    const std::string alphabet = "()[]{},;.:'\"$?*+-/<>=!|&~^%@ \n\tabcESXUN019_";
    // A fixed seed repeats the same texts on each run with the same standard library, so a failure
    // can be reproduced.
    std::mt19937 rng(1234567);
    // Returns an index from 0 to n - 1. Callers must pass n above zero, because 0 - 1 wraps around
    // to the largest size.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[pick(seeds.size())];
        const int edits = 1 + static_cast<int>(pick(6));
        // Erasing can empty the text, and the loop then has to stop before pick(0) is called.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            std::size_t at = pick(text.size());
            switch (pick(4)) {
                case 0:
                    text[at] = alphabet[pick(alphabet.size())];
                    break;
                case 1:
                    text.insert(at, 1, alphabet[pick(alphabet.size())]);
                    break;
                case 2:
                    // Removes one to four characters; erase clamps the count at the end of the
                    // text.
                    text.erase(at, 1 + pick(4));
                    break;
                default: {
                    const std::string& other = seeds[pick(seeds.size())];
                    std::size_t from = pick(other.size());
                    // Splices in up to 29 characters from a seed, which can open a quote or clause
                    // in an unexpected place.
                    text.insert(at, other.substr(from, pick(30)));
                }
            }
        }
        // Each tenth round throws the edited seed away and parses 0 to 199 random characters
        // instead.
        if (round % 10 == 0) {
            text.clear();
            for (std::size_t k = 0, n = pick(200); k < n; ++k) text += alphabet[pick(alphabet.size())];
        }
        (void)sql::parse(text);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Allows about one millisecond per text on average; a single hang would overrun it.
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}
