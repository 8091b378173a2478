// Syntax tree of DuckDB SELECT statements. Every node keeps the source text
// it was parsed from, which is its rendering, and its height: 1 for a leaf,
// one more than its tallest part otherwise. The parser bounds the height, so
// every recursive walk over a tree (destruction included) is bounded too.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel_core::sql {

struct Query;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
using QueryPtr = std::unique_ptr<Query>;

// One part of a dotted name.
struct NamePart {
    std::string value;
    bool quoted = false;          // written in double quotes
    bool plain_or_quoted = true;  // false for other quote styles (U&"...")
};

enum class ExprKind {
    column,          // one or more name parts
    star,            // bare *
    qualified_star,  // t.* used as an expression
    literal,
    unary,        // text = operator
    binary,       // text = operator
    is_test,      // IS [NOT] NULL/TRUE/FALSE, ISNULL, NOTNULL
    is_unknown,   // IS [NOT] UNKNOWN
    is_distinct,  // IS [NOT] DISTINCT FROM
    in_list,
    in_subquery,
    between,
    like,        // LIKE, ILIKE, GLOB, SIMILAR TO (with NOT, ESCAPE)
    quantified,  // comparison with ANY, ALL or SOME
    case_when,
    exists,
    subquery,
    cast,  // CAST, TRY_CAST or ::; text = target type
    function,
    trim_keyword,      // TRIM(BOTH ... FROM ...)
    keyword_function,  // EXTRACT, POSITION, SUBSTRING or OVERLAY in keyword form
    paren,
    row,            // (a, b)
    typed_literal,  // DATE '...'
    interval,
    subscript,     // a[1], a[1:2]
    field_access,  // (expr).field
    collate,
    at_time_zone,
    list_literal,    // [1, 2]
    struct_literal,  // {'a': 1}
    lambda,
};

enum class LiteralKind {
    number,
    string,
    boolean,
    null,
    placeholder,
    escape_string,
    unicode_string,
    bit_string,
    hex_string,
    national_string,
    dollar_string,
};

struct Expr {
    ExprKind kind;
    std::size_t height = 1;
    std::string_view source;
    std::string text;
    std::vector<NamePart> name;  // column or function name
    LiteralKind literal = LiteralKind::null;
    std::vector<ExprPtr> children;  // operands and arguments in written order
    QueryPtr query;                 // subquery, IN subquery, EXISTS
    bool negated = false;
    // Function call shape.
    bool has_parens = false;
    bool parametric = false;
    bool argument_clauses = false;  // ORDER BY and the like inside the parentheses
    bool within_group = false, filter = false, null_treatment = false, over = false;
    bool format_clause = false;
};

struct SelectItem {
    enum Kind { expression, wildcard, qualified_wildcard } kind = expression;
    ExprPtr expr;
    std::optional<std::string> alias;
    bool alias_list = false;
    bool wildcard_options = false;  // EXCLUDE, REPLACE, RENAME, ILIKE, COLUMNS or an alias
    std::string_view qualifier;     // source text of the qualifier of t.*
};

struct TableRef;
using TableRefPtr = std::unique_ptr<TableRef>;

struct Join {
    std::string op;  // normalised operator words, e.g. "LEFT OUTER JOIN"
    bool natural = false;
    enum Constraint { none, on, using_ } constraint = none;
    ExprPtr on_expr;
    std::vector<NamePart> using_columns;
    TableRefPtr relation;
};

struct TableRef {
    enum Kind { table, derived, function, other } kind = table;
    std::size_t height = 1;
    std::string_view source;
    std::vector<NamePart> name;
    bool extras = false;  // TABLESAMPLE, time travel and the like
    std::optional<std::string> alias;
    std::vector<NamePart> alias_columns;  // t(a, b)
    QueryPtr query;
    bool lateral = false;
    std::vector<ExprPtr> arguments;
    std::vector<Join> joins;
};

struct Select {
    std::size_t height = 1;
    bool distinct = false;
    std::vector<ExprPtr> distinct_on;
    std::vector<SelectItem> items;
    std::vector<TableRefPtr> from;
    bool from_first = false;
    ExprPtr where;
    bool group_by_all = false;
    bool group_by_modifiers = false;
    std::vector<ExprPtr> group_by;
    ExprPtr having;
    bool window = false;
    ExprPtr qualify;
    bool sample = false;
};

struct SetExpr;
using SetExprPtr = std::unique_ptr<SetExpr>;

struct SetExpr {
    enum Kind { select, set_operation, query, values, table } kind = select;
    std::size_t height = 1;
    std::unique_ptr<Select> select_body;
    std::string op;          // UNION, EXCEPT, INTERSECT
    std::string quantifier;  // "", ALL, DISTINCT
    bool by_name = false;
    SetExprPtr left, right;
    QueryPtr nested;  // parenthesised query
    std::vector<std::vector<ExprPtr>> rows;
};

struct OrderItem {
    ExprPtr expr;
};

struct Query {
    std::size_t height = 1;
    bool with = false;
    std::vector<QueryPtr> ctes;
    SetExprPtr body;
    bool has_order = false;
    bool order_all = false;
    std::vector<OrderItem> order;
    ExprPtr limit, offset;
    bool limit_comma = false;
    bool locking = false;
};

struct Statement {
    std::string kind_word;  // "" for a query
    QueryPtr query;
};

}  // namespace vostrel_core::sql
