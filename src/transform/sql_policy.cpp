/*
 * Decides whether a piece of SQL may be run and, if so, returns its parsed form with content
 * identifiers. Size and nesting limits are applied to the raw text before it is parsed; then come
 * the statement's shape, its final ordering, and a recursive walk over every clause. Checks in the
 * walk return an empty Stop to continue or the reason for refusal, which passes straight up to the
 * gate. The first refusal wins, so the order of the checks decides which message a user sees. One
 * rule waits until after execution, because it depends on the number of rows produced.
 */
#include "transform/sql_policy.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/identity.hpp"
#include "platform/sql/parser.hpp"
#include "transform/records.hpp"

namespace vostrel_core::transform {

namespace {

using sql::ExprKind;
using Stop = std::optional<std::string>;

// A linear search with exact, case-sensitive comparison, so these tables need no particular order,
// unlike kFunctions.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
    return std::find(table.begin(), table.end(), s) != table.end();
}

bool is_ascii(std::string_view s) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass the comparison
    // without the cast.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Error policy(std::string message) { return Error::marker(TransformSqlPolicyError(std::move(message))); }

// Deepest parenthesis nesting outside strings, names and comments exceeds the limit.
bool nesting_exceeds(std::string_view s) {
    // A single pass that tracks what kind of text it is in, so a parenthesis inside 'a(b' or a
    // comment does not count.
    enum { normal, single, dbl, line, block } state = normal;
    std::size_t depth = 0, comment = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        char n = i + 1 < s.size() ? s[i + 1] : '\0';
        switch (state) {
            case normal:
                if (c == '(') {
                    // Depth 128 is still accepted; the 129th open parenthesis ends the scan.
                    if (++depth > kMaxSqlNesting) return true;
                } else if (c == ')') {
                    // A stray closing parenthesis leaves the depth at zero; the unsigned counter
                    // would otherwise wrap to a huge value.
                    if (depth > 0) --depth;
                } else if (c == '\'')
                    state = single;
                else if (c == '"')
                    state = dbl;
                else if (c == '-' && n == '-') {
                    state = line;
                    ++i;
                } else if (c == '/' && n == '*') {
                    state = block;
                    comment = 1;
                    ++i;
                }
                break;
            case single:
                if (c == '\'') {
                    // A doubled quote is an escaped quote, so 'it''s (' stays one string and its
                    // parenthesis is ignored.
                    if (n == '\'')
                        ++i;
                    else
                        state = normal;
                }
                break;
            case dbl:
                if (c == '"') {
                    if (n == '"')
                        ++i;
                    else
                        state = normal;
                }
                break;
            case line:
                if (c == '\r' || c == '\n') state = normal;
                break;
            case block:
                if (c == '/' && n == '*') {
                    ++comment;
                    ++i;
                } else if (c == '*' && n == '/') {
                    ++i;
                    if (--comment == 0) state = normal;
                }
                break;
        }
    }
    // An unterminated string or comment also ends here; this scan judges depth alone.
    return false;
}

// Looks through parentheses and set operations to the leaves of the top-level body, each of which
// must be a SELECT. A VALUES body is refused here, while the visitor accepts one inside a derived
// table or subquery and checks its cells.
Stop validate_set_expr(const sql::SetExpr& s) {
    switch (s.kind) {
        case sql::SetExpr::select:
            return std::nullopt;
        case sql::SetExpr::query:
            return validate_set_expr(*s.nested->body);
        case sql::SetExpr::set_operation:
            if (s.by_name) return "set operations BY NAME are not allowed";
            if (auto stop = validate_set_expr(*s.left)) return stop;
            return validate_set_expr(*s.right);
        default:
            return "query body must be SELECT";
    }
}

// Walks the whole query tree, refusing what is not admitted and counting placeholders on the way.
// The count accumulates, so each validation needs a fresh visitor.
class PolicyVisitor {
public:
    explicit PolicyVisitor(const std::vector<std::string>& aliases) : aliases_(aliases) {}

    std::uint64_t placeholder_count = 0;

    // Serves the top-level query and each nested one alike. LIMIT and OFFSET go through expr()
    // too, so the placeholder in LIMIT ? is counted.
    Stop query(const sql::Query& q) {
        if (auto stop = pre_visit_query(q)) return stop;
        for (const auto& cte : q.ctes)
            if (auto stop = query(*cte)) return stop;
        if (auto stop = set_expr(*q.body)) return stop;
        for (const auto& item : q.order)
            if (auto stop = expr(*item.expr)) return stop;
        if (q.limit)
            if (auto stop = expr(*q.limit)) return stop;
        if (q.offset)
            if (auto stop = expr(*q.offset)) return stop;
        return std::nullopt;
    }

private:
    bool declared(std::string_view name) const {
        // The comparison is exact, so callers fold the name to lower case first.
        return std::find(aliases_.begin(), aliases_.end(), name) != aliases_.end();
    }

    static Stop pre_visit_query(const sql::Query& q) {
        if (q.with || q.locking) return "unsupported SELECT clause";
        // This is the form LIMIT 5, 10; the offset has to be written as OFFSET.
        if (q.limit_comma) return "unsupported LIMIT clause";
        // At the top level the gate has already refused ORDER BY ALL as an ordering error; this
        // covers nested queries.
        if (q.order_all) return "unsupported ORDER BY clause";
        return std::nullopt;
    }

    Stop set_expr(const sql::SetExpr& s) {
        switch (s.kind) {
            case sql::SetExpr::select:
                return select(*s.select_body);
            case sql::SetExpr::query:
                return query(*s.nested);
            case sql::SetExpr::set_operation:
                if (auto stop = set_expr(*s.left)) return stop;
                return set_expr(*s.right);
            case sql::SetExpr::values:
                // Cells are ordinary expressions, so they face the same rules and their
                // placeholders count.
                for (const auto& row : s.rows)
                    for (const auto& e : row)
                        if (auto stop = expr(*e)) return stop;
                return std::nullopt;
            case sql::SetExpr::table:
                return "table functions and extended relation sources are not allowed";
        }
        return std::nullopt;
    }

    // Checks a SELECT's clauses, projection forms and relations before any of its expressions is
    // visited. With an undeclared x, SELECT nope(1) FROM x is therefore refused for the relation,
    // not for the function.
    Stop pre_visit_select(const sql::Select& s) {
        if (s.from_first || s.window || s.qualify || s.sample) return "unsupported SELECT extension";
        if (s.group_by_all || s.group_by_modifiers) return "unsupported GROUP BY clause";
        for (const auto& item : s.items) {
            switch (item.kind) {
                case sql::SelectItem::expression:
                    if (item.alias_list) return "unsupported projection item";
                    break;
                case sql::SelectItem::wildcard:
                    if (item.wildcard_options) return "unsupported projection item";
                    break;
                case sql::SelectItem::qualified_wildcard: {
                    if (item.wildcard_options) return "unsupported projection item";
                    std::string q(item.qualifier);
                    // The qualifier is folded as relation names are, so T.* matches the declared
                    // alias t.
                    for (char& c : q)
                        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                    if (!declared(q)) return "qualified wildcard must name a declared input alias";
                    break;
                }
            }
        }
        for (const auto& ref : s.from) {
            if (auto stop = validate_table_factor(*ref)) return stop;
            // Joins hang off the relation they follow, so each comma-separated FROM item brings
            // its own list to check.
            for (const auto& join : ref->joins) {
                if (auto stop = validate_table_factor(*join.relation)) return stop;
                if (auto stop = validate_join(join)) return stop;
            }
        }
        return std::nullopt;
    }

    Stop validate_table_factor(const sql::TableRef& ref) {
        // A table alias is accepted with its column names, t(a, b): the parser
        // reads them as plain or double-quoted names only.
        switch (ref.kind) {
            case sql::TableRef::table: {
                // Leaving the switch leads to the general refusal at the end of the method.
                if (ref.extras || ref.lateral) break;
                // A name with a schema, such as main.t, has two parts and is refused even when t
                // is declared.
                if (ref.name.size() != 1) return "relations must be single-part declared aliases";
                auto folded = normalized_identifier(ref.name[0]);
                if (!folded) return "relations must be single-part declared aliases";
                if (!declared(*folded)) return "relation " + *folded + " is not a declared input alias";
                return std::nullopt;
            }
            case sql::TableRef::derived:
                // A derived table must carry an alias. Its inner query is not examined here;
                // relation() walks it later.
                if (ref.alias && !ref.lateral && !ref.extras) return std::nullopt;
                break;
            default:
                break;
        }
        return "table functions and extended relation sources are not allowed";
    }

    // Covers the operator and the USING columns only; an ON condition is an expression and is
    // visited in select().
    static Stop validate_join(const sql::Join& join) {
        if (!contains(kJoinOperators, join.op)) return "join operator is not allowed";
        if (join.natural) return "join constraint is not allowed";
        if (join.constraint == sql::Join::using_) {
            for (const auto& column : join.using_columns) {
                auto folded = normalized_identifier(column);
                if (!folded || folded->size() > 1024) return "join constraint is not allowed";
            }
        }
        return std::nullopt;
    }

    // The clause checks come first, then every expression the SELECT holds. A new clause with
    // expressions must be visited here as well, or its contents go unchecked and its placeholders
    // uncounted.
    Stop select(const sql::Select& s) {
        if (auto stop = pre_visit_select(s)) return stop;
        for (const auto& e : s.distinct_on)
            if (auto stop = expr(*e)) return stop;
        for (const auto& item : s.items)
            if (item.expr)
                if (auto stop = expr(*item.expr)) return stop;
        for (const auto& ref : s.from) {
            if (auto stop = relation(*ref)) return stop;
            for (const auto& join : ref->joins) {
                if (auto stop = relation(*join.relation)) return stop;
                if (join.on_expr)
                    if (auto stop = expr(*join.on_expr)) return stop;
            }
        }
        if (s.where)
            if (auto stop = expr(*s.where)) return stop;
        for (const auto& e : s.group_by)
            if (auto stop = expr(*e)) return stop;
        if (s.having)
            if (auto stop = expr(*s.having)) return stop;
        if (s.qualify)
            if (auto stop = expr(*s.qualify)) return stop;
        return std::nullopt;
    }

    Stop relation(const sql::TableRef& ref) {
        // A derived table's query gets the full treatment of query(), so nesting does not relax
        // any rule the visitor applies.
        if (ref.query) return query(*ref.query);
        return std::nullopt;
    }

    // The parent is checked before its children, so the message quotes the outermost refused
    // expression: for nope(nada(1)) it is the whole call.
    Stop expr(const sql::Expr& e) {
        if (auto stop = pre_visit_expr(e)) return stop;
        if (e.kind == ExprKind::literal)
            if (auto stop = pre_visit_literal(e)) return stop;
        for (const auto& child : e.children)
            if (auto stop = expr(*child)) return stop;
        // Subqueries, as in EXISTS or IN, are held apart from the children and need their own
        // descent.
        if (e.query) return query(*e.query);
        return std::nullopt;
    }

    static bool bare_star(const sql::Expr& e) { return e.kind == ExprKind::star; }

    static bool allowed_function(const sql::Expr& e) {
        if (e.name.size() != 1) return false;
        auto folded = normalized_identifier(e.name[0]);
        // Binary search needs kFunctions in ascending byte order; an entry added out of place
        // could make listed functions look unknown.
        if (!folded || !std::binary_search(kFunctions.begin(), kFunctions.end(), *folded)) return false;
        if (!e.has_parens || e.query || e.parametric || e.argument_clauses) return false;
        // Plain calls only: sum(x) passes, while sum(x) OVER () and sum(x) FILTER (...) are
        // refused.
        return !(e.within_group || e.filter || e.null_treatment || e.over);
    }

    static bool allowed(const sql::Expr& e) {
        switch (e.kind) {
            case ExprKind::column:
                if (e.name.size() == 1) {
                    auto folded = normalized_identifier(e.name[0]);
                    // Folding ignores quotes, so "user" in double quotes is refused just like
                    // user.
                    return folded && !contains(kSpecialValueColumns, *folded);
                }
                if (e.name.size() == 2)
                    return std::all_of(e.name.begin(), e.name.end(), [](const sql::NamePart& p) {
                        // A qualified name such as t.user is not held against the special names,
                        // since the qualifier makes it a column reference.
                        return p.plain_or_quoted && !p.value.empty() && is_ascii(p.value);
                    });
                return false;
            case ExprKind::is_test:
            case ExprKind::unary:
            case ExprKind::paren:
                // A star is admitted as an expression so that count(*) works, but not as the
                // operand of these forms, as in (*).
                return !bare_star(*e.children[0]);
            case ExprKind::binary:
                // This table lists what is refused, so any operator the parser reports as binary
                // passes unless it is added there.
                return !contains(kRefusedOperators, e.text);
            case ExprKind::is_distinct:
            case ExprKind::in_list:
            case ExprKind::in_subquery:
            case ExprKind::between:
            case ExprKind::trim_keyword:
            case ExprKind::literal:
            case ExprKind::case_when:
            case ExprKind::exists:
            case ExprKind::subquery:
            case ExprKind::star:
                return true;
            case ExprKind::cast:
                // The match is exact against the upper-case names, so a target outside the table,
                // such as DATE, is refused.
                return !e.format_clause && contains(kCastTargets, e.text);
            case ExprKind::function:
                return allowed_function(e);
            default:
                // Expression kinds not named above are refused, so a kind added to the parser
                // stays closed until it is listed here.
                return false;
        }
    }

    static Stop pre_visit_expr(const sql::Expr& e) {
        if (allowed(e)) return std::nullopt;
        return "expression is not allowed: " + std::string(e.source);
    }

    Stop pre_visit_literal(const sql::Expr& e) {
        switch (e.literal) {
            case sql::LiteralKind::number:
            case sql::LiteralKind::string:
            case sql::LiteralKind::boolean:
            case sql::LiteralKind::null:
                return std::nullopt;
            case sql::LiteralKind::placeholder:
                // Numbered or named forms such as $1 or :name are refused, because values are
                // matched by position alone.
                if (e.text != "?") return "only positional ? parameters are allowed";
                ++placeholder_count;
                return std::nullopt;
            default:
                return "literal form is not allowed";
        }
    }

    // A reference, not a copy: the alias list must outlive the visitor.
    const std::vector<std::string>& aliases_;
};

}  // namespace

std::optional<std::string> normalized_identifier(const sql::NamePart& part) {
    // Folding changes only A to Z, so a name with any other letters outside ASCII has no folded
    // form and is turned away.
    if (!part.plain_or_quoted || part.value.empty() || !is_ascii(part.value)) return std::nullopt;
    std::string out = part.value;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// The gate uses this text for both the size limit and the parameter identifier. No parameters give
// [], and 1 with "a" gives [1,"a"], which counts as 7 bytes with its brackets and comma.
std::string parameter_payload(const std::vector<json::Value>& parameters) {
    std::string out = "[";
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        if (k) out += ',';
        out += json::to_compact(parameters[k]);
    }
    return out + "]";
}

Status ValidatedTransformQuery::validate_output_rows(std::uint64_t rows) const {
    // Without a closing sort on the ID field the order of several rows is not fixed; with at most
    // one row there is nothing to order.
    if (rows <= 1 || ordered_by_output_id) return {};
    return Error::marker(
        TransformOrderError("multi-row transform output requires top-level ORDER BY ending in " + output_id_field));
}

Result<ValidatedTransformQuery> validate_transform_query(std::string_view sql_text,
                                                         const std::vector<json::Value>& parameters,
                                                         const std::vector<std::string>& aliases,
                                                         std::string_view output_id_field,
                                                         const SqlPolicyLimits& limits) {
    if (sql_text.empty() || sql_text.size() > limits.sql_bytes)
        return policy("SQL must contain 1..=" + std::to_string(limits.sql_bytes) + " UTF-8 bytes");
    if (parameters.size() > limits.parameters)
        return policy("parameters exceed " + std::to_string(limits.parameters) + " values");
    // Arrays and objects are refused before the payload is built, so nothing nested is serialized.
    for (const auto& value : parameters)
        if (value.is_array() || value.is_object()) return policy("parameters must be JSON scalars");
    std::string payload = parameter_payload(parameters);
    if (payload.size() > limits.parameter_bytes)
        return policy("parameter JSON exceeds " + std::to_string(limits.parameter_bytes) + " bytes");
    if (aliases.empty() || !std::all_of(aliases.begin(), aliases.end(), valid_alias))
        return policy("declared input aliases are invalid");
    if (output_id_field.empty() || output_id_field.size() > 1024 || !is_ascii(output_id_field))
        return policy("output ID field is invalid");
    // Must come before parsing: this scan is a plain loop, and it keeps deeper nesting away from
    // the recursive walks below.
    if (nesting_exceeds(sql_text)) return policy("SQL nesting exceeds " + std::to_string(kMaxSqlNesting) + " levels");

    ValidatedTransformQuery out;
    // The statement refers into this text, so the copy is parsed, not the caller's view. Shared
    // ownership keeps the characters at the same address when the result is moved.
    out.sql = std::make_shared<const std::string>(sql_text);
    auto parsed = sql::parse(*out.sql);
    if (!parsed) return Error::marker(TransformSqlParseError(parsed.error().render()));
    auto statements = std::move(parsed).value();
    // Two statements separated by a semicolon are refused, and so is text that holds none, such as
    // a lone comment.
    if (statements.size() != 1) return policy("exactly one SELECT statement is required");
    out.statement = std::move(statements[0]);
    if (!out.statement.query) return policy("only SELECT is allowed, found " + out.statement.kind_word);
    const sql::Query& query = *out.statement.query;
    if (auto stop = validate_set_expr(*query.body)) return policy(*stop);

    // Top-level ordering.
    if (query.has_order) {
        if (query.order_all) return Error::marker(TransformOrderError("ORDER BY ALL is not allowed"));
        if (query.order.empty()) return Error::marker(TransformOrderError("ORDER BY must contain the output ID field"));
        const sql::Expr& last = *query.order.back().expr;
        std::optional<std::string> folded;
        // Only a bare column name qualifies: ORDER BY day, ID fits the field id after folding,
        // while t.id or id + 0 as the last item does not.
        if (last.kind == ExprKind::column && last.name.size() == 1) folded = normalized_identifier(last.name[0]);
        if (!folded || *folded != output_id_field)
            return Error::marker(TransformOrderError(
                "final top-level ORDER BY expression must be the output ID alias " + std::string(output_id_field)));
        // A query without ORDER BY is still accepted with this flag unset; validate_output_rows()
        // then limits it to one row.
        out.ordered_by_output_id = true;
    }

    PolicyVisitor visitor(aliases);
    if (auto stop = visitor.query(query)) return policy(*stop);
    // The counts must be equal, so a surplus parameter is refused just like a missing one.
    if (visitor.placeholder_count != parameters.size())
        return policy("query has " + std::to_string(visitor.placeholder_count) + " positional placeholders but " +
                      std::to_string(parameters.size()) + " parameters were supplied");

    // Identifiers are computed only once every check has passed. The SQL is hashed as written, so
    // a change in spacing alone gives another identifier.
    out.sql_content_id = core::blake3_content_id(core::kTransformSqlV1, sql_text);
    out.parameter_content_id = core::blake3_content_id(core::kTransformParametersV1, payload);
    out.output_id_field = std::string(output_id_field);
    out.parameter_count = parameters.size();
    return out;
}

}  // namespace vostrel_core::transform
