// The gate a transform's SQL passes before any provider runs: one read-only
// SELECT over the declared input aliases, in a small closed subset of the
// DuckDB dialect, with positional ? parameters for every outside value.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/sql/ast.hpp"

namespace vostrel_core::transform {

class TransformSqlPolicyError final : public Marker {
public:
    explicit TransformSqlPolicyError(std::string message) : message(std::move(message)) {}
    std::string text() const override { return "transform SQL policy denied: " + message; }
    std::string message;
};

class TransformSqlParseError final : public Marker {
public:
    explicit TransformSqlParseError(std::string message) : message(std::move(message)) {}
    std::string text() const override { return "transform SQL could not be parsed: " + message; }
    std::string message;
};

class TransformOrderError final : public core::MessageMarker {
public:
    using core::MessageMarker::MessageMarker;
};

// The limits the gate applies (the SQL members of the transform limits).
struct SqlPolicyLimits {
    std::uint64_t sql_bytes = 65536;
    std::uint64_t parameters = 256;
    std::uint64_t parameter_bytes = 65536;
};

inline constexpr std::size_t kMaxSqlNesting = 128;

// The gate's closed tables, public so that what it admits can be listed and
// held to them.
inline constexpr std::array<std::string_view, 27> kFunctions = {
    "abs",   "avg",       "ceil",   "ceiling",  "char_length", "coalesce",    "concat", "concat_ws", "contains",
    "count", "ends_with", "floor",  "greatest", "ifnull",      "least",       "length", "lower",     "ltrim",
    "max",   "min",       "nullif", "round",    "rtrim",       "starts_with", "sum",    "trim",      "upper",
};
inline constexpr std::array<std::string_view, 17> kCastTargets = {
    "BIGINT", "BOOL", "BOOLEAN", "DOUBLE",  "FLOAT",    "INT",       "INTEGER",  "REAL",    "SMALLINT",
    "STRING", "TEXT", "TINYINT", "UBIGINT", "UINTEGER", "USMALLINT", "UTINYINT", "VARCHAR",
};
// Column names that DuckDB binds to a function when no column has the name:
// the clock and the session's user, role, schema and catalog.
inline constexpr std::array<std::string_view, 11> kSpecialValueColumns = {
    "localtime", "current_date", "current_time", "localtimestamp", "current_timestamp", "current_user",
    "user",      "session_user", "current_role", "current_schema", "current_catalog",
};
// Binary operators outside arithmetic, comparison, logic, concatenation and
// bit operations: pattern matching, JSON access and containment.
inline constexpr std::array<std::string_view, 14> kRefusedOperators = {
    "~~", "!~~", "~~*", "!~~*", "~", "!~", "~*", "!~*", "^@", "->", "->>", "@>", "<@", "&&",
};
inline constexpr std::array<std::string_view, 14> kJoinOperators = {
    "JOIN",           "INNER JOIN",       "LEFT JOIN",       "LEFT OUTER JOIN",
    "RIGHT JOIN",     "RIGHT OUTER JOIN", "FULL OUTER JOIN", "CROSS JOIN",
    "SEMI JOIN",      "LEFT SEMI JOIN",   "RIGHT SEMI JOIN", "ANTI JOIN",
    "LEFT ANTI JOIN", "RIGHT ANTI JOIN",
};

struct ValidatedTransformQuery {
    std::shared_ptr<const std::string> sql;  // the text the statement refers into
    sql::Statement statement;
    std::string sql_content_id;
    std::string parameter_content_id;
    std::string output_id_field;
    bool ordered_by_output_id = false;
    std::uint64_t parameter_count = 0;

    // Zero or one row always passes; more need the ID-field ordering.
    Status validate_output_rows(std::uint64_t rows) const;
};

// The gate; the first failing check is the error.
Result<ValidatedTransformQuery> validate_transform_query(std::string_view sql,
                                                         const std::vector<json::Value>& parameters,
                                                         const std::vector<std::string>& aliases,
                                                         std::string_view output_id_field,
                                                         const SqlPolicyLimits& limits = {});

// The compact JSON array of the parameter values, numbers as read.
std::string parameter_payload(const std::vector<json::Value>& parameters);

// ASCII name, plainly written or in double quotes, folded to lower case;
// empty when the name has no folded form.
std::optional<std::string> normalized_identifier(const sql::NamePart& part);

}  // namespace vostrel_core::transform
