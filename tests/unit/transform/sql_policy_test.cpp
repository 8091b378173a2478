/*
 * Exercises the gate that decides whether a SQL text may run as a transform. Tables of refused and
 * accepted queries pin the rule and message for each form, and further cases cover size limits,
 * parameters, aliases, content IDs and the ordering that output with several rows needs.
 * query_failure turns a result into one string, "ok" or the rendered error, and denied adds the
 * prefix that policy refusals share. The last tests feed the gate mutated text and very deep
 * expressions, the latter on a thread with a small stack, to show that it answers with an error
 * instead of running out of time or stack.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "transform/sql_policy.hpp"

using namespace vostrel_core;
using transform::validate_transform_query;

namespace {

// These are the relations a query may name by default, so t and u are known throughout the tables
// below, and a name such as other is refused.
const std::vector<std::string> kAliases = {"t", "u"};

// The defaults let a case give the SQL alone. The number of params has to match the placeholders
// in the text, otherwise the answer is the message about the count instead of the one a case is
// after.
std::string query_failure(std::string_view sql_text, std::vector<json::Value> params = {},
                          std::vector<std::string> aliases = kAliases, std::string_view id = "id") {
    auto r = validate_transform_query(sql_text, params, aliases, id);
    if (r.ok()) return "ok";
    return r.error().render();
}

// Ordering errors are rendered without this prefix, which is why the table below holds some
// messages bare and others wrapped.
std::string denied(std::string_view message) { return "transform SQL policy denied: " + std::string(message); }

}  // namespace

TEST(SqlPolicy, RefusalsCarryTheirExactMessages) {
    struct Case {
        const char* sql;
        std::string expected;
    };
    // A message that quotes an expression may name an inner part: lower(t.*) is refused for t.*
    // and a = USER for USER. Quoting a name does not get it past the gate, as "glob"('*') and
    // "session_user" show. ORDER BY id, name fails because the last term has to be the ID, and
    // neither t.id nor the position 1 counts as that alias. ORDER BY ALL gets one message at the
    // top level and another inside a subquery.
    const Case cases[] = {
        {"SELECT 1; SELECT 2", denied("exactly one SELECT statement is required")},
        {";", denied("exactly one SELECT statement is required")},
        {"INSERT INTO t VALUES (1)", denied("only SELECT is allowed, found insert")},
        {"DELETE FROM t", denied("only SELECT is allowed, found non-query")},
        {"COPY t TO 'x.csv'", denied("only SELECT is allowed, found copy")},
        {"CREATE TABLE x AS SELECT 1", denied("only SELECT is allowed, found create table")},
        {"SET threads = 1", denied("only SELECT is allowed, found set")},
        {"INSTALL httpfs", denied("only SELECT is allowed, found install")},
        {"LOAD httpfs", denied("only SELECT is allowed, found load")},
        {"SELECT id FROM t UNION BY NAME SELECT id FROM u", denied("set operations BY NAME are not allowed")},
        {"SELECT id FROM t UNION ALL BY NAME SELECT id FROM u", denied("set operations BY NAME are not allowed")},
        {"VALUES (1)", denied("query body must be SELECT")},
        {"SELECT 1 UNION TABLE t", denied("query body must be SELECT")},
        {"SELECT id, name FROM t ORDER BY id, name",
         "final top-level ORDER BY expression must be the output ID alias id"},
        {"SELECT id FROM t ORDER BY t.id", "final top-level ORDER BY expression must be the output ID alias id"},
        {"SELECT id FROM t ORDER BY 1", "final top-level ORDER BY expression must be the output ID alias id"},
        {"SELECT id FROM t ORDER BY ALL", "ORDER BY ALL is not allowed"},
        {"WITH c AS (SELECT 1) SELECT * FROM t", denied("unsupported SELECT clause")},
        {"SELECT id FROM t QUALIFY id > 1", denied("unsupported SELECT extension")},
        {"SELECT id FROM t WINDOW w AS (ORDER BY id)", denied("unsupported SELECT extension")},
        {"FROM t SELECT id", denied("unsupported SELECT extension")},
        {"SELECT id FROM t GROUP BY ALL", denied("unsupported GROUP BY clause")},
        {"SELECT id FROM t GROUP BY ROLLUP (id)", denied("unsupported GROUP BY clause")},
        {"SELECT id FROM t LIMIT 1, 2", denied("unsupported LIMIT clause")},
        {"SELECT * FROM (SELECT id FROM t ORDER BY ALL) s", denied("unsupported ORDER BY clause")},
        {"SELECT * EXCLUDE (a) FROM t", denied("unsupported projection item")},
        {"SELECT * REPLACE (1 AS a) FROM t", denied("unsupported projection item")},
        {"SELECT t.* EXCLUDE (a) FROM t", denied("unsupported projection item")},
        {"SELECT \"T\".* FROM t", denied("qualified wildcard must name a declared input alias")},
        {"SELECT x.* FROM t", denied("qualified wildcard must name a declared input alias")},
        {"SELECT * FROM main.t", denied("relations must be single-part declared aliases")},
        {"SELECT * FROM U&\"t\"", denied("relations must be single-part declared aliases")},
        {"SELECT * FROM other", denied("relation other is not a declared input alias")},
        {"SELECT * FROM read_csv('x.csv')", denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM glob('*')", denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM read_csv('x.csv', header = true, columns = {'a': 'INT'}) AS r(a)",
         denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM t, \"glob\"('*')", denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM t JOIN unnest([1]) ON true",
         denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM 'x.csv'", denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM t TABLESAMPLE 10%", denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM (SELECT 1)", denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM t, LATERAL (SELECT 1) s",
         denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM (t JOIN u ON true)", denied("table functions and extended relation sources are not allowed")},
        {"SELECT * FROM t NATURAL JOIN u", denied("join constraint is not allowed")},
        {"SELECT * FROM t ASOF JOIN u ON t.a >= u.a", denied("join operator is not allowed")},
        {"SELECT * FROM t POSITIONAL JOIN u", denied("join operator is not allowed")},
        {"SELECT ?, ? FROM t", denied("query has 2 positional placeholders but 1 parameters were supplied")},
        {"SELECT current_date FROM t", denied("expression is not allowed: current_date")},
        {"SELECT current_user FROM t", denied("expression is not allowed: current_user")},
        {"SELECT a FROM t WHERE a = USER", denied("expression is not allowed: USER")},
        {"SELECT \"session_user\" FROM t", denied("expression is not allowed: \"session_user\"")},
        {"SELECT current_role FROM t", denied("expression is not allowed: current_role")},
        {"SELECT current_schema FROM t", denied("expression is not allowed: current_schema")},
        {"SELECT current_catalog FROM t", denied("expression is not allowed: current_catalog")},
        {"SELECT now() FROM t", denied("expression is not allowed: now()")},
        {"SELECT random() FROM t", denied("expression is not allowed: random()")},
        {"SELECT main.lower(a) FROM t", denied("expression is not allowed: main.lower(a)")},
        {"SELECT sum(a) OVER () FROM t", denied("expression is not allowed: sum(a) OVER ()")},
        {"SELECT count(*) FILTER (WHERE a > 1) FROM t",
         denied("expression is not allowed: count(*) FILTER (WHERE a > 1)")},
        {"SELECT concat_ws(',', a ORDER BY a) FROM t",
         denied("expression is not allowed: concat_ws(',', a ORDER BY a)")},
        {"SELECT CAST(a AS VARCHAR(10)) FROM t", denied("expression is not allowed: CAST(a AS VARCHAR(10))")},
        {"SELECT CAST(a AS DECIMAL(10,2)) FROM t", denied("expression is not allowed: CAST(a AS DECIMAL(10,2))")},
        {"SELECT a::date FROM t", denied("expression is not allowed: a::date")},
        {"SELECT a FROM t WHERE a LIKE 'x%'", denied("expression is not allowed: a LIKE 'x%'")},
        {"SELECT a FROM t WHERE a ~~ 'x%'", denied("expression is not allowed: a ~~ 'x%'")},
        {"SELECT a ->> 'k' FROM t", denied("expression is not allowed: a ->> 'k'")},
        {"SELECT s.t.a FROM t", denied("expression is not allowed: s.t.a")},
        {"SELECT a[1] FROM t", denied("expression is not allowed: a[1]")},
        {"SELECT (a, b) FROM t", denied("expression is not allowed: (a, b)")},
        {"SELECT [1, 2] FROM t", denied("expression is not allowed: [1, 2]")},
        {"SELECT {'k': 1} FROM t", denied("expression is not allowed: {'k': 1}")},
        {"SELECT DATE '2020-01-01' FROM t", denied("expression is not allowed: DATE '2020-01-01'")},
        {"SELECT INTERVAL '1' DAY FROM t", denied("expression is not allowed: INTERVAL '1' DAY")},
        {"SELECT extract(year FROM d) FROM t", denied("expression is not allowed: extract(year FROM d)")},
        {"SELECT a FROM t WHERE a = ANY (SELECT 1)", denied("expression is not allowed: a = ANY (SELECT 1)")},
        {"SELECT a IS UNKNOWN FROM t", denied("expression is not allowed: a IS UNKNOWN")},
        {"SELECT a COLLATE nocase FROM t", denied("expression is not allowed: a COLLATE nocase")},
        {"SELECT list_transform(l, x -> x) FROM t", denied("expression is not allowed: list_transform(l, x -> x)")},
        {"SELECT lower(t.*) FROM t", denied("expression is not allowed: t.*")},
        {"SELECT NOT * FROM t", denied("expression is not allowed: NOT *")},
        {"SELECT (*) FROM t", denied("expression is not allowed: (*)")},
        {"SELECT E'abc' FROM t", denied("literal form is not allowed")},
        {"SELECT $$abc$$ FROM t", denied("literal form is not allowed")},
        {"SELECT X'1F' FROM t", denied("literal form is not allowed")},
        {"SELECT N'x' FROM t", denied("literal form is not allowed")},
        {"SELECT U&'x' FROM t", denied("literal form is not allowed")},
        {"SELECT $1 FROM t", denied("only positional ? parameters are allowed")},
        {"SELECT ?1 FROM t", denied("only positional ? parameters are allowed")},
        {"SELECT :name FROM t", denied("only positional ? parameters are allowed")},
        {"SELECT $name FROM t", denied("only positional ? parameters are allowed")},
        {"SELECT a FROM t WHERE a IN (SELECT b FROM other)", denied("relation other is not a declared input alias")},
    };
    for (const auto& c : cases) {
        std::vector<json::Value> params;
        // One value goes to the query with two placeholders so that the counts differ, 2 against
        // 1. The other queries run without parameters.
        if (std::string_view(c.sql).find("?, ?") != std::string_view::npos) params.emplace_back(1);
        const std::string got = query_failure(c.sql, params);
        // Order errors carry their message alone; both kinds end with it.
        EXPECT_EQ(got.substr(got.size() - std::min(got.size(), c.expected.size())), c.expected) << c.sql;
    }
}

TEST(SqlPolicy, AcceptedQueries) {
    // ordered is whether the gate sees a top-level ORDER BY that ends in the output ID, and params
    // is how many placeholders the query holds.
    struct Case {
        const char* sql;
        std::size_t params;
        bool ordered;
    };
    // Several entries are the permitted neighbours of refused ones. A bare current_date is refused
    // but u.current_date is a column, and CAST to INTEGER passes where DECIMAL(10,2) does not.
    // Names are compared without regard to case, even quoted ones, so ORDER BY name, ID DESC ends
    // in the ID id. A column qualifier such as other.a is not checked against the aliases, unlike
    // a relation or the qualifier of a wildcard. The last entry hides parentheses in a comment and
    // a string.
    const Case cases[] = {
        {"(SELECT id FROM t) UNION ALL (SELECT id FROM u) ORDER BY id", 0, true},
        {"SELECT id, name FROM t ORDER BY name, ID DESC", 0, true},
        {"SELECT id, name FROM t ORDER BY name ASC NULLS FIRST, \"ID\"", 0, true},
        {"SELECT id FROM t LIMIT 10 OFFSET 5", 0, false},
        {"SELECT T.* FROM t", 0, false},
        {"SELECT * FROM \"T\"", 0, false},
        {"SELECT * FROM t AS x JOIN u y USING (id)", 0, false},
        {"SELECT x.a FROM t AS x(a, \"B\") JOIN (SELECT id FROM u) s(id) ON true", 0, false},
        {"SELECT t.user, u.current_date FROM t, u", 0, false},
        {"SELECT * FROM t LEFT JOIN u ON t.id = u.id", 0, false},
        {"SELECT * FROM t FULL OUTER JOIN u ON true CROSS JOIN u AS v ANTI JOIN t w ON w.id = v.id", 0, false},
        {"SELECT id, upper(name) AS name FROM t ORDER BY id", 0, true},
        {"SELECT lower(name), LOWER(name), \"lower\"(name) FROM t", 0, false},
        {"SELECT count(*), count(DISTINCT a), sum(a) FROM t GROUP BY b HAVING count(*) > 1", 0, false},
        {"SELECT CAST(a AS INTEGER), a::int, TRY_CAST(a AS varchar) FROM t", 0, false},
        {"SELECT a = 'x', a || 'x', a IN (1, 2), a NOT IN (SELECT id FROM u) FROM t", 0, false},
        {"SELECT a FROM t WHERE a BETWEEN ? AND ? AND b = ?", 3, false},
        {"SELECT other.a, \"x\".\"y\" FROM t", 0, false},
        {"SELECT NULL, TRUE, 1.5e3, 'text', -a, NOT a, a IS NULL, (a), a IS NOT DISTINCT FROM b FROM t", 0, false},
        {"SELECT CASE WHEN a > 0 THEN 'p' ELSE 'n' END FROM t WHERE EXISTS (SELECT 1 FROM u)", 0, false},
        {"SELECT DISTINCT ON (a) a FROM t", 0, false},
        {"SELECT trim(BOTH 'x' FROM a), coalesce(a, ?) FROM t", 1, false},
        {"SELECT s.id FROM (SELECT id FROM t ORDER BY id) AS s ORDER BY id", 0, true},
        {"SELECT id FROM t LIMIT ?", 1, false},
        {"/* (( */ SELECT ')' -- (\n FROM t", 0, false},
    };
    for (const auto& c : cases) {
        // The values do not matter here, just their number, so each placeholder gets the integer
        // 1.
        std::vector<json::Value> params(c.params, json::Value(1));
        auto r = validate_transform_query(c.sql, params, kAliases, "id");
        // A refused query ends the test at this point, because the checks after it read the
        // accepted result.
        ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().render();
        EXPECT_EQ(r->ordered_by_output_id, c.ordered) << c.sql;
        EXPECT_EQ(r->parameter_count, c.params);
    }
}

TEST(SqlPolicy, GateBoundsAndInputChecks) {
    const std::string base = "SELECT 1 FROM t";
    // The base text has 15 bytes, so 65521 spaces bring it to exactly 65536. Trailing blanks count
    // towards the limit, and one more is refused.
    std::string exact = base + std::string(65536 - base.size(), ' ');
    EXPECT_EQ(query_failure(exact), "ok");
    EXPECT_EQ(query_failure(exact + " "), denied("SQL must contain 1..=65536 UTF-8 bytes"));
    EXPECT_EQ(query_failure(""), denied("SQL must contain 1..=65536 UTF-8 bytes"));

    std::string many = "SELECT 1 FROM t WHERE a IN (?" + std::string();
    // The text starts with one placeholder and the loop adds 255, which makes 256, the largest
    // number of parameters allowed.
    for (int k = 1; k < 256; ++k) many += ", ?";
    many += ")";
    EXPECT_EQ(query_failure(many, std::vector<json::Value>(256, json::Value(nullptr))), "ok");
    // The query has no placeholder at all, yet the answer is about the limit of 256. The size of
    // the list is therefore checked before it is compared with the placeholders.
    EXPECT_EQ(query_failure(base, std::vector<json::Value>(257, json::Value(nullptr))),
              denied("parameters exceed 256 values"));
    EXPECT_EQ(query_failure(base, {json::Value::array()}), denied("parameters must be JSON scalars"));
    // The string alone would fit with its 65535 bytes, but the two quotes around it already make
    // 65537. The limit applies to the JSON text, not to the value.
    EXPECT_EQ(query_failure(base, {json::Value(std::string(65535, 'x'))}),
              denied("parameter JSON exceeds 65536 bytes"));

    // No alias at all, an upper-case letter, 65 characters, and a valid alias followed by one that
    // starts with a digit. The last shows that one bad entry spoils the list.
    for (const auto& aliases : std::vector<std::vector<std::string>>{{}, {"T"}, {std::string(65, 'a')}, {"t", "1x"}})
        EXPECT_EQ(query_failure(base, {}, aliases), denied("declared input aliases are invalid"));
    // An alias of 64 characters is accepted as a declaration, so the query gets as far as its
    // relation t, which this list does not contain.
    EXPECT_EQ(query_failure(base, {}, {std::string(64, 'a')}), denied("relation t is not a declared input alias"));
    EXPECT_EQ(query_failure(base, {}, kAliases, ""), denied("output ID field is invalid"));
    EXPECT_EQ(query_failure(base, {}, kAliases, "é"), denied("output ID field is invalid"));
    // An ID field with upper-case letters never matches a folded name.
    EXPECT_EQ(query_failure("SELECT ID FROM t ORDER BY ID", {}, kAliases, "ID"),
              "final top-level ORDER BY expression must be the output ID alias ID");
}

TEST(SqlPolicy, NestingScanSkipsQuotedAndCommentedText) {
    // Builds n parentheses opened in a row around the literal 1, so the nesting depth equals n.
    auto nested = [](int n) { return "SELECT " + std::string(n, '(') + "1" + std::string(n, ')') + " FROM t"; };
    EXPECT_EQ(query_failure(nested(128)), "ok");
    EXPECT_EQ(query_failure(nested(129)), denied("SQL nesting exceeds 128 levels"));
    // Parentheses appear in a string and a quoted name, both with a doubled quote inside, in a
    // line comment and in a nested block comment. The final one follows the end of the inner
    // comment: a scan that did not nest comments would count it as code.
    const std::string noise = "'((''(' \"((\"\"(\" -- ((((\n /* ( /* (( */ ( */ ";
    std::string many_noise;
    // Each piece holds 14 opening parentheses and no closing one. A scan that counted them would
    // reach 2800 after 200 rounds, and even the single one behind the inner comment would add up
    // to 200, over the limit of 128.
    for (int k = 0; k < 200; ++k) many_noise += noise;
    // The query need not be accepted, as the strings in a row may be refused for other reasons.
    // What counts is that the answer does not speak of nesting.
    EXPECT_EQ(query_failure("SELECT " + many_noise + " 1 FROM t").find("nesting"), std::string::npos);
    // The parenthesis after the dashes belongs to a comment, so it does not disturb a depth that
    // sits right at the limit.
    EXPECT_EQ(query_failure(nested(128) + " -- )"), "ok");
}

TEST(SqlPolicy, ParseErrorsAreReportedAsSuch) {
    auto r = validate_transform_query("SELECT FROM WHERE", {}, kAliases, "id");
    ASSERT_FALSE(r.ok());
    // Text that cannot be parsed has an error type of its own, so callers can tell it from a query
    // that was understood and refused.
    EXPECT_TRUE(r.error().is<transform::TransformSqlParseError>());
    EXPECT_EQ(r.error().render().rfind("transform SQL could not be parsed: ", 0), 0u);
}

TEST(SqlPolicy, OutputRowsNeedTheIdOrdering) {
    auto unordered = validate_transform_query("SELECT id FROM t", {}, kAliases, "id");
    ASSERT_TRUE(unordered.ok());
    // With no row or a single one there is no order to get wrong, so the missing ORDER BY does not
    // matter until a second row arrives.
    EXPECT_TRUE(unordered->validate_output_rows(0).ok());
    EXPECT_TRUE(unordered->validate_output_rows(1).ok());
    auto two = unordered->validate_output_rows(2);
    ASSERT_FALSE(two.ok());
    EXPECT_TRUE(two.error().is<transform::TransformOrderError>());
    EXPECT_EQ(two.error().render(), "multi-row transform output requires top-level ORDER BY ending in id");
    auto ordered = validate_transform_query("SELECT id FROM t ORDER BY id", {}, kAliases, "id");
    ASSERT_TRUE(ordered.ok());
    // Once the query is ordered by the ID, the number of rows is no longer a reason to refuse.
    EXPECT_TRUE(ordered->validate_output_rows(1000).ok());
}

TEST(SqlPolicy, IdentitiesFollowTheExactInputs) {
    auto a = validate_transform_query("SELECT id FROM t", {}, kAliases, "id");
    // The second space changes nothing about the meaning, but the content ID comes from the text
    // as written, so the two IDs have to differ.
    auto b = validate_transform_query("SELECT  id FROM t", {}, kAliases, "id");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->sql_content_id, b->sql_content_id);
    EXPECT_EQ(a->sql_content_id.rfind("sql_", 0), 0u);
    EXPECT_EQ(a->sql_content_id.size(), 4u + 64u);
    EXPECT_EQ(a->parameter_content_id.rfind("params_", 0), 0u);

    EXPECT_EQ(transform::parameter_payload(
                  {json::Value::number_text("1"), json::Value("a\n\x01\"é"), json::Value(nullptr), json::Value(true)}),
              "[1,\"a\\n\\u0001\\\"é\",null,true]");
    EXPECT_EQ(transform::parameter_payload({}), "[]");
    // 1 and 1.0 are the same number but different texts. Parameters keep the text they were given,
    // so the two lists must not share an ID.
    auto one = validate_transform_query("SELECT ? FROM t", {json::Value::number_text("1")}, kAliases, "id");
    auto one_point = validate_transform_query("SELECT ? FROM t", {json::Value::number_text("1.0")}, kAliases, "id");
    ASSERT_TRUE(one.ok() && one_point.ok());
    EXPECT_NE(one->parameter_content_id, one_point->parameter_content_id);
}

// The gate over generated and mutated queries: no crash, no hang, bounded time.
TEST(SqlPolicy, RobustOverMutatedQueries) {
    // Starting from valid queries lets the edits reach far into the parser; purely random text
    // would mostly fail at the first word.
    const std::vector<std::string> seeds = {
        "SELECT id, upper(name) AS name FROM t JOIN u USING (id) WHERE a BETWEEN ? AND ? ORDER BY id",
        "(SELECT id FROM t) UNION ALL (SELECT id FROM u) ORDER BY id LIMIT 10 OFFSET 5",
        "SELECT CASE WHEN a IN (1, 2) THEN CAST(a AS INTEGER) ELSE -a END FROM t WHERE EXISTS (SELECT 1 FROM u)",
    };
    // Made up mainly of characters that open, close or separate something in SQL, since those are
    // the most likely to upset a scan or the parser.
    const std::string alphabet = "()',\"?;.*:$E-/ aitu0";
    // A fixed seed repeats the same edits on each run with a given standard library, so a failing
    // round can be reproduced.
    std::mt19937 rng(424242);
    // Returns an index from 0 to n - 1. n must not be 0, because the unsigned subtraction would
    // wrap to a huge upper bound.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 5000; ++round) {
        std::string text = seeds[pick(seeds.size())];
        for (int e = 0, n = 1 + static_cast<int>(pick(4)); e < n; ++e) {
            // The extra position is the end of the text, where a character can be inserted but
            // none erased; the check on at below sends that case to the insertion. It also keeps
            // the argument of pick above 0 if the text has become empty.
            std::size_t at = pick(text.size() + 1);
            if (pick(2) == 0 && at < text.size())
                text.erase(at, 1);
            else
                text.insert(at, 1, alphabet[pick(alphabet.size())]);
        }
        // Zero to two values are passed regardless of how many placeholders are left, so rounds
        // with a wrong count are part of the test.
        std::vector<json::Value> params(pick(3), json::Value(1));
        (void)validate_transform_query(text, params, kAliases, "id");
    }
    // The verdicts are ignored, since either answer is fine for mutated text. The bound allows 4
    // milliseconds per round on average and catches input that makes the gate very slow.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

namespace {

// Runs the gate on a thread with a small stack, as a constrained process
// would; returns the rendered error, or "ok".
std::string failure_on_small_stack(const std::string& sql_text, std::size_t stack_bytes) {
    // Carries the query in and the answer out through the single pointer a thread function
    // receives. It lives in the caller's frame, which stays valid because the caller waits for the
    // thread.
    struct Job {
        const std::string* sql;
        std::string out;
    } job{&sql_text, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // expects.
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->out = query_failure(*j->sql);
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    // Joining comes before out is read, as the thread may still be writing it until then.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return job.out;
}

// A small stack for the optimised build; sanitizer builds keep every local of
// a frame apart, and unoptimised ones every local in a frame of its own, and
// need an order of magnitude more.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr std::size_t kSmallStack = 64 << 20;
#else
// This is 1 MiB, against 64 MiB in the branch above. The limit on nesting has to be low enough for
// the deepest permitted tree to be walked within it.
constexpr std::size_t kSmallStack = 1 << 20;
#endif

// Repeats piece between head and tail as often as the limit of 65536 bytes allows. With "SELECT
// 1", "+1" and " FROM t" the room is 65536 - 8 - 7 = 65521, which takes 32760 pieces and gives a
// text of 65535 bytes.
std::string chain(std::string_view head, std::string_view piece, std::string_view tail) {
    std::string out(head);
    // Head and tail together must not exceed 65536 bytes, or this unsigned value wraps and the
    // loop would hardly end.
    const std::size_t room = 65536 - head.size() - tail.size();
    while (out.size() - head.size() + piece.size() <= room) out += piece;
    return out + std::string(tail);
}

}  // namespace

// Chains of 64 KiB that the loops of the parser build into deep trees, and
// nestings that its recursion descends into, end in the nesting error on a
// 1 MiB stack: no walk over the tree, its destruction included, overflows.
TEST(SqlPolicy, DeepExpressionsFailWithTheNestingLimit) {
    // The first shapes grow a tree to the left, one operator at a time, without a parenthesis
    // staying open. The prefixes, CASE and lower( nest to the right instead. Some texts, such as
    // the unclosed lower( calls, are not valid SQL, but the depth limit is reached before that
    // shows. The space in "- " matters, because two dashes in a row would start a comment.
    const std::string cases[] = {
        chain("SELECT 1", "+1", " FROM t"),
        chain("SELECT 'a'", "||'a'", " FROM t"),
        chain("SELECT a", " AND a", " FROM t"),
        chain("SELECT a", " OR a", " FROM t"),
        chain("SELECT a", "::VARCHAR", " FROM t"),
        chain("SELECT a", " IN (1)", " FROM t"),
        chain("SELECT a FROM t WHERE a", " * a", ""),
        chain("SELECT ", "- ", "1 FROM t"),
        chain("SELECT ", "NOT ", "a FROM t"),
        chain("SELECT ", "CASE WHEN a THEN ", "1 FROM t"),
        chain("SELECT ", "INTERVAL ", "1 FROM t"),
        chain("SELECT ", "lower(", "a FROM t"),
        chain("SELECT 1 FROM t", " UNION SELECT 1 FROM t", ""),
        chain("SELECT a FROM t WHERE a IN (SELECT a FROM t WHERE a", "+a", ")"),
    };
    for (const auto& sql_text : cases) {
        // Longer text would be refused for its size before any nesting is looked at, and the case
        // would prove nothing.
        ASSERT_LE(sql_text.size(), 65536u);
        const std::string got = failure_on_small_stack(sql_text, kSmallStack);
        // Two limits can answer. The scan for parentheses stops above 128 levels, which catches
        // lower(, while chains without open parentheses get past it and meet the parser's own
        // limit of 256.
        EXPECT_TRUE(got.find("SQL nesting exceeds the parser limit of 256") != std::string::npos ||
                    got == denied("SQL nesting exceeds 128 levels"))
            << sql_text.substr(0, 60) << ": " << got;
    }
    // Just inside the limit the same shapes pass.
    std::string sum = "SELECT 1";
    // 200 additions stay below 256 and contain no parentheses, so neither limit applies and the
    // tree has to be handled on the same small stack.
    for (int k = 0; k < 200; ++k) sum += "+1";
    EXPECT_EQ(failure_on_small_stack(sum + " FROM t", kSmallStack), "ok");
}
