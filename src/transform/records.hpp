// The value records a transform exchanges: its inputs, output schema,
// limits, provider identity and the output a plan expects.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "store/transform_records.hpp"

namespace vostrel_core::transform {

using TransformProviderIdentity = store::TransformProviderIdentity;

// The enumerators count from 0 and kTransformSourceFormatNames lists their names in the same
// order, so a new format needs its name at the matching index.
enum class TransformSourceFormat { csv, parquet, jsonl };

inline constexpr std::array<std::string_view, 3> kTransformSourceFormatNames{"csv", "parquet", "jsonl"};
// The parameter is unnamed because only its type matters: it picks this overload for this enum.
constexpr std::span<const std::string_view> json_enum_names(TransformSourceFormat) {
    return kTransformSourceFormatNames;
}

// 1 to 64 bytes: a lower-case ASCII letter, then letters, digits or "_".
bool valid_alias(std::string_view alias);

// One input as a plan records it. The members are public and can change after create, so validate
// is there to be run again on a record from elsewhere.
struct TransformSource {
    std::string alias;
    std::string path;
    TransformSourceFormat format = TransformSourceFormat::csv;
    std::uint64_t bytes = 0;
    std::uint64_t rows = 0;
    std::string content_id;

    static Result<TransformSource> create(std::string alias, std::string path, TransformSourceFormat format,
                                          std::uint64_t bytes, std::uint64_t rows, std::string content_id);
    // The alias rule, then non-empty path and content ID; nothing more.
    Status validate() const;

    bool operator==(const TransformSource&) const = default;

    static constexpr std::string_view kJsonName = "TransformSource";
    static constexpr auto json_fields() {
        using T = TransformSource;
        // The key strings are separate from the member names: a member can be renamed freely, but
        // changing a key changes the JSON. ProviderSource lists content_id before the counts, here
        // it comes last.
        return json::fields(json::field<&T::alias>("alias"), json::field<&T::path>("path"),
                            json::field<&T::format>("format"), json::field<&T::bytes>("bytes"),
                            json::field<&T::rows>("rows"), json::field<&T::content_id>("content_id"));
    }
};

// One output column. Its rules are applied in make alone; a field filled member by member skips
// them.
struct TransformField {
    std::string name;
    std::string value_type;
    bool nullable = false;

    // A name of 1 to 1024 bytes and a non-empty value type.
    static Result<TransformField> make(std::string name, std::string value_type, bool nullable);

    // nullable counts too: two fields with the same name and type but different nullability are
    // unequal, which is enough for TransformReceipt::create to refuse the evidence.
    bool operator==(const TransformField&) const = default;

    static constexpr std::string_view kJsonName = "TransformField";
    static constexpr auto json_fields() {
        using T = TransformField;
        return json::fields(json::field<&T::name>("name"), json::field<&T::value_type>("value_type"),
                            json::field<&T::nullable>("nullable"));
    }
};

// The budgets of one transform. The defaults are protocol v1's, and each
// default is also its member's ceiling.
struct TransformLimits {
    // Because a default is also a ceiling, lowering one makes within_protocol_v1 refuse limits
    // that passed before, and raising one admits more.
    std::uint64_t inputs = 16;
    // 512 MiB, that is 512 * 1024 * 1024.
    std::uint64_t source_bytes = 536870912;
    std::uint64_t source_rows = 2000000;
    std::uint64_t sql_bytes = 65536;
    // Zero is valid here, for a transform that takes no parameters.
    std::uint64_t parameters = 256;
    std::uint64_t parameter_bytes = 65536;
    // This default, with those of output_bytes and output_fields, also bounds receipts:
    // TransformReceipt::validate reads them from a default-constructed object. Lowering one would
    // make it reject existing receipts above the new value.
    std::uint64_t output_rows = 2000000;
    std::uint64_t output_bytes = 536870912;
    std::uint64_t output_fields = 256;
    std::uint64_t fetch_batch_rows = 65536;
    std::uint64_t duckdb_memory_bytes = 536870912;
    // 1 MiB, as is the stderr budget below.
    std::uint64_t provider_stdout_bytes = 1048576;
    std::uint64_t provider_stderr_bytes = 1048576;
    std::uint64_t wall_time_seconds = 900;

    // Every member from its minimum (0 for parameters, else 1) to its default.
    bool within_protocol_v1() const;

    bool operator==(const TransformLimits&) const = default;

    static constexpr std::string_view kJsonName = "TransformLimits";
    static constexpr auto json_fields() {
        using T = TransformLimits;
        // A new limit needs an entry here as well as in both arrays of within_protocol_v1.
        return json::fields(
            json::field<&T::inputs>("inputs"), json::field<&T::source_bytes>("source_bytes"),
            json::field<&T::source_rows>("source_rows"), json::field<&T::sql_bytes>("sql_bytes"),
            json::field<&T::parameters>("parameters"), json::field<&T::parameter_bytes>("parameter_bytes"),
            json::field<&T::output_rows>("output_rows"), json::field<&T::output_bytes>("output_bytes"),
            json::field<&T::output_fields>("output_fields"), json::field<&T::fetch_batch_rows>("fetch_batch_rows"),
            json::field<&T::duckdb_memory_bytes>("duckdb_memory_bytes"),
            json::field<&T::provider_stdout_bytes>("provider_stdout_bytes"),
            json::field<&T::provider_stderr_bytes>("provider_stderr_bytes"),
            json::field<&T::wall_time_seconds>("wall_time_seconds"));
    }
};

// The result a plan commits to. TransformReceipt::create compares each of these members with the
// evidence and issues no receipt if one differs.
struct TransformExpectedOutput {
    std::vector<TransformField> schema;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    // Nothing in this type ties it to rows; TransformReceipt::validate is what demands that the
    // two be equal.
    std::uint64_t unique_ids = 0;
    // Part of the comparison as well, so an output with the same schema and counts but another
    // content ID does not match.
    std::string output_content_id;

    // Schemas compare field by field, in order.
    bool operator==(const TransformExpectedOutput&) const = default;

    static constexpr std::string_view kJsonName = "TransformExpectedOutput";
    static constexpr auto json_fields() {
        using T = TransformExpectedOutput;
        return json::fields(json::field<&T::schema>("schema"), json::field<&T::rows>("rows"),
                            json::field<&T::bytes>("bytes"), json::field<&T::unique_ids>("unique_ids"),
                            json::field<&T::output_content_id>("output_content_id"));
    }
};

}  // namespace vostrel_core::transform
