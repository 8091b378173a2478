// The protocol spoken with the transform provider over its standard streams:
// one compact JSON request in, one JSON answer out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "transform/records.hpp"

namespace vostrel_core::transform {

struct StagedTransformSource;

inline constexpr std::string_view kProviderProtocol = "vostrel.transform-provider.v1";
inline constexpr std::uint8_t kProviderProtocolVersion = 1;
inline constexpr std::string_view kProbeCorrelation = "probe";

// One staged input as the provider sees it.
struct ProviderSource {
    std::string alias;
    std::string path;  // the staged copy inside the sandbox
    TransformSourceFormat format = TransformSourceFormat::csv;
    std::string content_id;
    std::uint64_t bytes = 0;
    std::uint64_t rows = 0;

    static constexpr std::string_view kJsonName = "ProviderSource";
    static constexpr auto json_fields() {
        using T = ProviderSource;
        return json::fields(json::field<&T::alias>("alias"), json::field<&T::path>("path"),
                            json::field<&T::format>("format"), json::field<&T::content_id>("content_id"),
                            json::field<&T::bytes>("bytes"), json::field<&T::rows>("rows"));
    }
};

// The execute request.
struct ProviderRequest {
    std::string protocol{kProviderProtocol};
    std::uint8_t protocol_version = kProviderProtocolVersion;
    std::string correlation_id;
    TransformProviderIdentity expected_provider;
    std::vector<ProviderSource> sources;
    std::string sql;
    std::vector<json::Value> parameters;
    std::string id_field;
    std::string candidate_path;
    std::string temp_directory;
    TransformLimits limits;
    std::string ast_policy_digest;

    // Checks that the staged sources, the candidate and the temp directory
    // all lie in one sandbox, the candidate not yet there.
    static Result<ProviderRequest> execute(std::string correlation_id, TransformProviderIdentity expected_provider,
                                           const std::vector<StagedTransformSource>& sources, std::string sql,
                                           std::vector<json::Value> parameters, std::string id_field,
                                           const std::filesystem::path& candidate_path,
                                           const std::filesystem::path& temp_directory, TransformLimits limits,
                                           std::string ast_policy_digest);

    // Compact bytes, "operation" fourth.
    Result<std::string> to_json() const;
};

// The probe request: a generic object, keys in byte order.
std::string probe_request(const TransformLimits& limits);

// "correlation_" over the SQL text followed by the staged content IDs.
std::string transform_correlation_id(std::string_view sql, const std::vector<StagedTransformSource>& sources);

struct ProviderProbeResponse {
    std::string protocol;
    std::uint8_t protocol_version = 0;
    std::string correlation_id;
    std::string status;
    TransformProviderIdentity provider;
    bool lockdown_supported = false;

    static constexpr std::string_view kJsonName = "ProviderProbeResponse";
    static constexpr auto json_fields() {
        using T = ProviderProbeResponse;
        return json::fields(
            json::field<&T::protocol>("protocol"), json::field<&T::protocol_version>("protocol_version"),
            json::field<&T::correlation_id>("correlation_id"), json::field<&T::status>("status"),
            json::field<&T::provider>("provider"), json::field<&T::lockdown_supported>("lockdown_supported"));
    }
};

struct ProviderResponse {
    std::string protocol;
    std::uint8_t protocol_version = 0;
    std::string correlation_id;
    std::string status;
    TransformProviderIdentity provider;
    std::vector<TransformField> schema;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    bool candidate_complete = false;

    static constexpr std::string_view kJsonName = "ProviderResponse";
    static constexpr auto json_fields() {
        using T = ProviderResponse;
        return json::fields(
            json::field<&T::protocol>("protocol"), json::field<&T::protocol_version>("protocol_version"),
            json::field<&T::correlation_id>("correlation_id"), json::field<&T::status>("status"),
            json::field<&T::provider>("provider"), json::field<&T::schema>("schema"), json::field<&T::rows>("rows"),
            json::field<&T::bytes>("bytes"), json::field<&T::candidate_complete>("candidate_complete"));
    }
};

struct ProviderLimitDetails {
    std::string metric;
    std::uint64_t observed = 0;
    bool observed_is_lower_bound = false;
    std::uint64_t limit = 0;
    std::string unit;

    static constexpr std::string_view kJsonName = "ProviderLimitDetails";
    static constexpr auto json_fields() {
        using T = ProviderLimitDetails;
        return json::fields(json::field<&T::metric>("metric"), json::field<&T::observed>("observed"),
                            json::field<&T::observed_is_lower_bound>("observed_is_lower_bound"),
                            json::field<&T::limit>("limit"), json::field<&T::unit>("unit"));
    }
};

struct ProviderErrorDetails {
    std::string code;
    std::string message;
    std::string remediation;
    std::optional<ProviderLimitDetails> details;  // absent or null: none

    static constexpr std::string_view kJsonName = "ProviderErrorDetails";
    static constexpr auto json_fields() {
        using T = ProviderErrorDetails;
        return json::fields(json::field<&T::code>("code"), json::field<&T::message>("message"),
                            json::field<&T::remediation>("remediation"), json::field<&T::details>("details"));
    }
};

struct ProviderErrorResponse {
    std::string protocol;
    std::uint8_t protocol_version = 0;
    std::string correlation_id;
    std::string status;
    ProviderErrorDetails error;

    static constexpr std::string_view kJsonName = "ProviderErrorResponse";
    static constexpr auto json_fields() {
        using T = ProviderErrorResponse;
        return json::fields(json::field<&T::protocol>("protocol"),
                            json::field<&T::protocol_version>("protocol_version"),
                            json::field<&T::correlation_id>("correlation_id"), json::field<&T::status>("status"),
                            json::field<&T::error>("error"));
    }
};

// What a successful execution hands back to the transform run.
struct ProviderExecutionSummary {
    std::vector<TransformField> schema;
    std::filesystem::path candidate_path;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
};

// The provider's accepted probe answer gives its identity.
Result<TransformProviderIdentity> read_probe_answer(std::string_view stdout_bytes);
// The execute answer as read, then its acceptance against the request.
Result<ProviderResponse> read_execute_answer(std::string_view stdout_bytes);
Status accept_execute_answer(const ProviderResponse& answer, const ProviderRequest& request);

// The error an unsuccessful exit stands for: the provider's own error
// answer when it is a recognisable one, else a protocol error.
Error provider_failure(std::string_view stdout_bytes, std::string_view expected_correlation, std::string_view label,
                       std::uint64_t stderr_bytes);

// A provider limit block kept only for the output bounds it can exceed.
std::optional<core::TransformLimitDetails> convert_limit_details(const std::optional<ProviderLimitDetails>& details);

Error protocol_error(std::string reason);

}  // namespace vostrel_core::transform
