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
        ASSERT_EQ(t.size(), 2u) << c.text;
        EXPECT_EQ(t[0].kind, c.kind) << c.text;
        EXPECT_EQ(t[0].value, c.value) << c.text;
    }
}

TEST(SqlLexer, CommentsPlaceholdersAndOperators) {
    auto t = tokens("a /* x /* nested */ still */ -- line\n? $1 $name :n ?2 :: <= <> || ->> -5 1.5e3 .5 1_000");
    std::vector<std::string> texts;
    for (const auto& tok : t) texts.emplace_back(tok.text);
    const std::vector<std::string> expected = {"a", "?", "$1", "$name", ":n", "?2", "::", "<=", "<>",
                                               "||", "->>", "-", "5", "1.5e3", ".5", "1_000", ""};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(t[1].kind, TokenKind::placeholder);
    EXPECT_EQ(t[5].kind, TokenKind::placeholder);
    // An operator run stops where a comment starts.
    auto c = tokens("a<--x\nb");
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

TEST(SqlParser, ReadsStatementsAndShapes) {
    auto r = sql::parse("SELECT a, t.b AS c FROM t JOIN u USING (id) WHERE a > ? ORDER BY c DESC NULLS LAST LIMIT 3;;");
    ASSERT_TRUE(r.ok()) << r.error().render();
    ASSERT_EQ(r->size(), 1u);
    const sql::Query& q = *(*r)[0].query;
    const sql::Select& s = *q.body->select_body;
    ASSERT_EQ(s.items.size(), 2u);
    EXPECT_EQ(s.items[1].alias, "c");
    EXPECT_EQ(s.items[1].expr->source, "t.b");
    ASSERT_EQ(s.from.size(), 1u);
    EXPECT_EQ(s.from[0]->joins[0].op, "JOIN");
    EXPECT_EQ(s.from[0]->joins[0].constraint, sql::Join::using_);
    EXPECT_EQ(s.where->source, "a > ?");
    EXPECT_EQ(q.order.size(), 1u);
    EXPECT_TRUE(q.limit);

    auto two = sql::parse("SELECT 1; DELETE FROM t WHERE (x)");
    ASSERT_TRUE(two.ok());
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1].kind_word, "non-query");
}

TEST(SqlParser, PrecedenceGroupsAsDuckDbDoes) {
    auto r = sql::parse("SELECT a OR b AND NOT c = 1 + 2 * 3");
    ASSERT_TRUE(r.ok());
    const sql::Expr& e = *(*r)[0].query->body->select_body->items[0].expr;
    ASSERT_EQ(e.text, "OR");
    const sql::Expr& conj = *e.children[1];
    EXPECT_EQ(conj.text, "AND");
    EXPECT_EQ(conj.children[1]->text, "NOT");
    const sql::Expr& cmp = *conj.children[1]->children[0];
    EXPECT_EQ(cmp.text, "=");
    EXPECT_EQ(cmp.children[1]->source, "1 + 2 * 3");
    EXPECT_EQ(cmp.children[1]->children[1]->text, "*");
}

TEST(SqlParser, UnknownConstructsAreErrors) {
    for (const char* text : {"SELECT", "SELECT 1 +", "SELECT a FROM", "SELECT (1", "SELECT a !!! b", "SELECT 1 2 3",
                             "SELECT a FROM t USING SAMPLE 10", "SELECT CASE END", "SELECT a IS SOMETHING",
                             "SELECT x FROM t LEFT t2", "@", "SELECT a FROM t ORDER BY"}) {
        EXPECT_FALSE(sql::parse(text).ok()) << text;
    }
}

TEST(SqlParser, RecursionLimitIsAnError) {
    auto repeated = [](std::string_view piece, int n) {
        std::string out = "SELECT ";
        for (int k = 0; k < n; ++k) out += piece;
        return out + "1";
    };
    for (const std::string& deep : {repeated("NOT ", 5000), repeated("- ", 5000), repeated("(SELECT ", 300)}) {
        auto r = sql::parse(deep);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().render().find("parser limit"), std::string::npos) << r.error().render();
    }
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
    const std::string alphabet = "()[]{},;.:'\"$?*+-/<>=!|&~^%@ \n\tabcESXUN019_";
    std::mt19937 rng(1234567);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[pick(seeds.size())];
        const int edits = 1 + static_cast<int>(pick(6));
        for (int e = 0; e < edits && !text.empty(); ++e) {
            std::size_t at = pick(text.size());
            switch (pick(4)) {
                case 0: text[at] = alphabet[pick(alphabet.size())]; break;
                case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
                case 2: text.erase(at, 1 + pick(4)); break;
                default: {
                    const std::string& other = seeds[pick(seeds.size())];
                    std::size_t from = pick(other.size());
                    text.insert(at, other.substr(from, pick(30)));
                }
            }
        }
        if (round % 10 == 0) {
            text.clear();
            for (std::size_t k = 0, n = pick(200); k < n; ++k) text += alphabet[pick(alphabet.size())];
        }
        (void)sql::parse(text);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}
