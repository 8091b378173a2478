// The gate a transform's SQL passes before any provider runs: one read-only
// SELECT over the declared input aliases, in a small closed subset of the
// DuckDB dialect, with positional ? parameters for every outside value.
#pragma once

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
