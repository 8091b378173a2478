// The content-addressed record that one accepted transform plan was
// executed and its verified output published.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "transform/plan.hpp"
#include "transform/records.hpp"

namespace vostrel_core::transform {

// What the verified output looked like when it was published.
struct TransformExecutionEvidence {
    std::string output_path;
    std::string output_content_id;
    std::vector<TransformField> schema;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t unique_ids = 0;
};

struct TransformReceipt {
    std::string namespace_name;
    std::string kind;
    std::uint8_t schema_version = 0;
    std::string receipt_id;
    std::string plan_id;
    std::vector<std::string> source_aliases;
    std::vector<std::string> source_content_ids;
    std::string sql_content_id;
    std::string parameter_content_id;
    TransformProviderIdentity provider;
    std::string provider_id;
    std::string id_field;
    std::string output_path;
    std::string output_content_id;
    std::vector<TransformField> schema;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t unique_ids = 0;

    // The evidence must match the plan's output exactly.
    static Result<TransformReceipt> create(const TransformPlan& plan, TransformExecutionEvidence evidence);
    std::string compute_id() const;
    Status validate() const;
    // The pretty receipt file, no newline after the closing brace.
    std::string to_json() const;
    json::Value to_value() const;
    // Strict, validated, identity recomputed.
    static Result<TransformReceipt> from_json(std::string_view bytes);
    // The same, of a file read bounded.
    static Result<TransformReceipt> from_path(const std::filesystem::path& path);

    // The members a dataset revision's lineage copies.
    store::TransformReceipt lineage_members() const;

    bool operator==(const TransformReceipt&) const = default;

    static constexpr std::string_view kJsonName = "TransformReceipt";
    static constexpr auto json_fields() {
        using T = TransformReceipt;
        return json::fields(
            json::field<&T::namespace_name>("namespace"), json::field<&T::kind>("kind"),
            json::field<&T::schema_version>("schema_version"), json::field<&T::receipt_id>("receipt_id"),
            json::field<&T::plan_id>("plan_id"), json::field<&T::source_aliases>("source_aliases"),
            json::field<&T::source_content_ids>("source_content_ids"),
            json::field<&T::sql_content_id>("sql_content_id"),
            json::field<&T::parameter_content_id>("parameter_content_id"), json::field<&T::provider>("provider"),
            json::field<&T::provider_id>("provider_id"), json::field<&T::id_field>("id_field"),
            json::field<&T::output_path>("output_path"), json::field<&T::output_content_id>("output_content_id"),
            json::field<&T::schema>("schema"), json::field<&T::rows>("rows"), json::field<&T::bytes>("bytes"),
            json::field<&T::unique_ids>("unique_ids"));
    }
};

}  // namespace vostrel_core::transform
