// The content-addressed record of one planned SQL transform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "transform/records.hpp"

namespace vostrel_core::transform {

struct TransformPlan {
    std::string namespace_name;
    std::string kind;
    std::uint8_t schema_version = 0;
    std::string plan_id;
    std::vector<TransformSource> sources;  // ascending alias bytes
    std::string sql;
    std::string sql_content_id;
    std::vector<json::Value> parameters;  // scalars, numbers as read
    std::string parameter_content_id;
    std::string id_field;
    std::string output_path;
    TransformProviderIdentity provider;
    std::string provider_id;
    TransformLimits limits;
    TransformExpectedOutput expected;

    static Result<TransformPlan> create(std::vector<TransformSource> sources, std::string sql,
                                        std::vector<json::Value> parameters, std::string id_field,
                                        std::string output_path, TransformProviderIdentity provider,
                                        TransformLimits limits, TransformExpectedOutput expected);
    // Every invariant but the plan identity; the first failure.
    Status validate_fields() const;
    std::string compute_id() const;
    // The pretty plan file, no newline after the closing brace.
    std::string to_json() const;
    json::Value to_value() const;
    // Strict, validated, identity recomputed.
    static Result<TransformPlan> from_json(std::string_view bytes);
    // The same, of a file read bounded.
    static Result<TransformPlan> from_path(const std::filesystem::path& path);

    bool operator==(const TransformPlan&) const = default;

    static constexpr std::string_view kJsonName = "TransformPlan";
    static constexpr auto json_fields() {
        using T = TransformPlan;
        return json::fields(json::field<&T::namespace_name>("namespace"), json::field<&T::kind>("kind"),
                            json::field<&T::schema_version>("schema_version"), json::field<&T::plan_id>("plan_id"),
                            json::field<&T::sources>("sources"), json::field<&T::sql>("sql"),
                            json::field<&T::sql_content_id>("sql_content_id"),
                            json::field<&T::parameters>("parameters"),
                            json::field<&T::parameter_content_id>("parameter_content_id"),
                            json::field<&T::id_field>("id_field"), json::field<&T::output_path>("output_path"),
                            json::field<&T::provider>("provider"), json::field<&T::provider_id>("provider_id"),
                            json::field<&T::limits>("limits"), json::field<&T::expected>("expected"));
    }
};

// The SQL and parameter identities a plan and its validated query share.
std::string transform_sql_content_id(std::string_view sql);
std::string transform_parameter_content_id(const std::vector<json::Value>& parameters);

}  // namespace vostrel_core::transform
