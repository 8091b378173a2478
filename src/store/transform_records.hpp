// Transform records shared with the history: the provider identity and the
// receipt members a dataset revision's lineage copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::store {

// The SQL provider a transform ran with; provider_id is the content identity
// of the ten members before it.
struct TransformProviderIdentity {
    std::string protocol;
    std::uint8_t protocol_version = 0;
    std::string implementation;
    std::string implementation_version;
    std::string duckdb_version;
    std::string python_implementation;
    std::string python_version;
    std::uint8_t serializer_version = 0;
    std::uint8_t source_loader_policy_version = 0;
    std::uint8_t sql_policy_version = 0;
    std::string provider_id;

    bool operator==(const TransformProviderIdentity&) const = default;

    static constexpr std::string_view kJsonName = "TransformProviderIdentity";
    static constexpr auto json_fields() {
        using T = TransformProviderIdentity;
        return json::fields(
            json::field<&T::protocol>("protocol"), json::field<&T::protocol_version>("protocol_version"),
            json::field<&T::implementation>("implementation"),
            json::field<&T::implementation_version>("implementation_version"),
            json::field<&T::duckdb_version>("duckdb_version"),
            json::field<&T::python_implementation>("python_implementation"),
            json::field<&T::python_version>("python_version"),
            json::field<&T::serializer_version>("serializer_version"),
            json::field<&T::source_loader_policy_version>("source_loader_policy_version"),
            json::field<&T::sql_policy_version>("sql_policy_version"), json::field<&T::provider_id>("provider_id"));
    }

    // All eleven members in declared order, nothing left out.
    std::string to_compact() const;
    std::string to_pretty() const;
    json::Value to_value() const;
    // Every member required, undefined and repeated members refused; the
    // JSON reader's message on failure. Reading examines nothing more.
    static Result<TransformProviderIdentity> from_json(std::string_view text);

    static constexpr std::string_view kProtocol = "vostrel.transform-provider.v1";
    static constexpr std::string_view kImplementation = "vostrel-duckdb-python";

    // The fixed members set, the four reported texts required non-empty,
    // and provider_id computed.
    static Result<TransformProviderIdentity> create(std::string implementation_version, std::string duckdb_version,
                                                    std::string python_implementation, std::string python_version);
    // The content identity of the ten members before provider_id, as they are.
    Result<std::string> compute_id() const;
    // The fixed members and provider_id; the reported texts are not examined.
    Status validate() const;
};

// The members of a validated transform receipt that a lineage copies.
struct TransformReceipt {
    std::string receipt_id;                       // "xformed_..."
    std::string plan_id;                          // "xform_..."
    std::vector<std::string> source_aliases;      // not empty
    std::vector<std::string> source_content_ids;  // one per alias
    std::string sql_content_id;                   // "sql_..."
    std::string parameter_content_id;             // "params_..."
    TransformProviderIdentity provider;
    std::string provider_id;        // equal to provider.provider_id
    std::string output_content_id;  // "prepared_..."
};

// A receipt verified against its output file, with the receipt's canonical
// path (which need not be UTF-8). The verification that produces it is not
// here yet; until then callers fill it themselves.
struct VerifiedTransformReceipt {
    TransformReceipt receipt;
    std::filesystem::path path;
};

}  // namespace vostrel_core::store
