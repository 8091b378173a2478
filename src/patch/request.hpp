// The JSONL field patch request: one repair of one field of one record,
// bound to the review evidence that justified it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::patch {

using Path = fs::Path;

inline constexpr std::uint64_t kMaxPatchRequestBytes = 1048576;
inline constexpr std::string_view kPatchRequestKind = "jsonl_field_patch";

// The state of one field: absent, or present with a scalar (or null) value.
struct JsonlPatchValue {
    bool present = false;
    json::Value value;

    // An absent value becomes {false, null}, a given one {true, value}.
    static JsonlPatchValue from(const std::optional<json::Value>& value);
    Status validate(std::string_view label) const;
    bool operator==(const JsonlPatchValue&) const = default;

    static constexpr std::string_view kJsonName = "JsonlPatchValue";
    static constexpr auto json_fields() {
        using T = JsonlPatchValue;
        return json::fields(json::field<&T::present>("present"), json::field<&T::value>("value"));
    }
};

struct JsonlPatchRequest {
    std::string namespace_;
    std::string kind;
    std::uint8_t schema_version = 0;
    std::string report_content_id;
    std::string candidate_state_id;
    std::string finding_id;
    std::string record_id;
    std::string record_content_id;
    JsonlPatchValue before;
    JsonlPatchValue after;

    static Result<JsonlPatchRequest> new_bound(std::string report_content_id, std::string candidate_state_id,
                                               std::string finding_id, std::string record_id,
                                               std::string record_content_id, const std::optional<json::Value>& before,
                                               const std::optional<json::Value>& after);
    // The request document's bytes: UTF-8, decoded, validated.
    static Result<JsonlPatchRequest> from_json(std::string_view bytes);
    // The same, of a direct regular file of at most kMaxPatchRequestBytes.
    static Result<JsonlPatchRequest> from_path(const Path& path);
    // Pretty JSON in member order, no final newline.
    std::string to_json() const;
    Status validate() const;
    bool operator==(const JsonlPatchRequest&) const = default;

    static constexpr std::string_view kJsonName = "JsonlPatchRequest";
    static constexpr auto json_fields() {
        using T = JsonlPatchRequest;
        return json::fields(
            json::field<&T::namespace_>("namespace"), json::field<&T::kind>("kind"),
            json::field<&T::schema_version>("schema_version"), json::field<&T::report_content_id>("report_content_id"),
            json::field<&T::candidate_state_id>("candidate_state_id"), json::field<&T::finding_id>("finding_id"),
            json::field<&T::record_id>("record_id"), json::field<&T::record_content_id>("record_content_id"),
            json::field<&T::before>("before"), json::field<&T::after>("after"));
    }
};

// prefix + exactly 64 hex digits of either case; argument errors
// "{label} has an invalid prefix" / "{label} is invalid".
Status validate_digest(std::string_view value, std::string_view prefix, std::string_view label);
// "fnd_" + 20 hex digits + "_" + 4 decimal digits.
Status validate_finding_id(std::string_view value);

using DirectFile = fs::OpenedFile;

// Read-only, no-follow, non-blocking; must be a regular file. Argument
// errors "cannot open {label}", "cannot inspect {label}", "{label} must be a
// direct regular file".
Result<DirectFile> open_direct_regular(const Path& path, std::string_view label);

}  // namespace vostrel_core::patch
