// The JSONL quality policy: per-field rules for the top-level members of
// keyed JSONL records, its strict reader, normalisation and identity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "platform/regex/regex.hpp"

namespace vostrel_core::store {
class WorkspaceStore;
}

namespace vostrel_core::records {

inline constexpr std::uint64_t kMaxPolicyBytes = 1048576;
inline constexpr std::size_t kMaxPolicyFields = 256;
inline constexpr std::size_t kMaxPolicyFieldName = 1024;
inline constexpr std::size_t kMaxPatternBytes = 4096;
inline constexpr std::size_t kMaxPatternFields = 64;
inline constexpr std::size_t kMaxUniqueFields = 4;
inline constexpr std::size_t kMaxEnumMembers = 256;
// Bytes a compiled pattern program may take.
inline constexpr std::size_t kMaxPatternProgramBytes = 262144;

// Whether the gate counts every violation or only those of changed records.
enum class GateMode : std::uint8_t { changed_only = 0, full = 1 };

inline constexpr std::array<std::string_view, 2> kGateModeNames = {"changed_only", "full"};
constexpr std::span<const std::string_view> json_enum_names(GateMode) { return kGateModeNames; }
inline std::string_view gate_mode_text(GateMode mode) { return json::enum_name(mode); }

// Type names a field may accept.
inline constexpr std::array<std::string_view, 5> kPolicyTypeNames = {"array", "boolean", "number", "object", "string"};
// The type name of a JSON value; empty for null.
std::string_view policy_type_name(const json::Value& value);

struct FieldPolicy {
    bool required = false;
    bool nullable = false;
    std::vector<std::string> types;                       // sorted, unique once normalised
    std::optional<std::vector<json::Value>> enum_values;  // scalars sorted by canonical key
    std::optional<std::string> minimum;                   // number text, canonical once normalised
    std::optional<std::string> maximum;
    std::optional<std::string> pattern;
    bool unique = false;

    bool has_type(std::string_view name) const;
    bool operator==(const FieldPolicy&) const = default;

    static constexpr std::string_view kJsonName = "FieldPolicy";
    static constexpr auto json_fields();
};

using FieldPolicies = std::map<std::string, FieldPolicy, std::less<>>;

struct JsonlQualityPolicy {
    std::string namespace_;
    std::uint8_t schema_version = 0;
    std::string adapter;
    GateMode mode = GateMode::full;
    FieldPolicies fields;   // ascending byte order of the names
    std::string policy_id;  // empty until computed

    // Reads a direct regular file (no symbolic link) of at most
    // kMaxPolicyBytes and returns from_json of its text.
    static Result<JsonlQualityPolicy> from_path(const std::filesystem::path& path);
    // Parses, normalises, validates and identifies a policy document; a
    // non-empty policy_id must be the computed one.
    static Result<JsonlQualityPolicy> from_json(std::string_view text);
    // Canonical numbers, sorted types and enum members, and every rule
    // checked, fields in name order.
    Status normalize_and_validate();
    // "policy_" over the compact members without policy_id.
    std::string content_id() const;
    // The stored form: pretty JSON, policy_id last when set.
    Result<std::string> to_json() const;

    // Whether a proposed value passes the field's rules, uniqueness aside.
    // False for an undeclared field.
    Result<bool> accepts_field_value(std::string_view field, bool present, const json::Value& value) const;
    bool is_unique_field(std::string_view field) const;

    bool operator==(const JsonlQualityPolicy&) const = default;

    static constexpr std::string_view kJsonName = "JsonlQualityPolicy";
    static constexpr auto json_fields();
};

// The canonical text of a number, read back as a JSON number.
Result<std::string> normalize_number(std::string_view number_text);

// A policy pattern as written, unanchored, within kMaxPatternProgramBytes.
Result<regex::Regex> compile_pattern(std::string_view pattern);

// Stores the policy's stored form once under its identity in "jsonl-policies"
// and returns the identity; the identity must be the policy's own.
Result<std::string> publish_jsonl_quality_policy(const store::WorkspaceStore& store, const JsonlQualityPolicy& policy);
// Reads a stored policy back; it must carry the identity it is stored under.
Result<JsonlQualityPolicy> load_jsonl_quality_policy(const store::WorkspaceStore& store, std::string_view identity);

// ---------------------------------------------------------------- field tables

namespace policy_codec {

// A JSON number kept as its text.
struct NumberText {
    static Status read(json::Reader& r, std::string& out);
    static void write(json::Writer& w, const std::string& v) { w.number_text(v); }
};

// Field policies by name; a name given twice is refused.
extern const json::MapLimit kUniqueFieldNames;

template <class S>
constexpr json::Field<S> defaulted(json::Field<S> f) {
    f.optional = true;
    return f;
}

}  // namespace policy_codec

constexpr auto FieldPolicy::json_fields() {
    using S = FieldPolicy;
    using namespace policy_codec;
    auto types = defaulted(json::field<&S::types>("types"));
    types.present = [](const S& s) { return !s.types.empty(); };
    return json::fields(defaulted(json::field<&S::required>("required")),
                        defaulted(json::field<&S::nullable>("nullable")), types, json::field<&S::enum_values>("enum"),
                        json::field<&S::minimum, json::OptionalOf<NumberText>>("minimum"),
                        json::field<&S::maximum, json::OptionalOf<NumberText>>("maximum"),
                        json::field<&S::pattern>("pattern"), defaulted(json::field<&S::unique>("unique")));
}

constexpr auto JsonlQualityPolicy::json_fields() {
    using S = JsonlQualityPolicy;
    using namespace policy_codec;
    auto id = defaulted(json::field<&S::policy_id>("policy_id"));
    id.present = [](const S& s) { return !s.policy_id.empty(); };
    return json::fields(json::field<&S::namespace_>("namespace"), json::field<&S::schema_version>("schema_version"),
                        json::field<&S::adapter>("adapter"), json::field<&S::mode>("mode"),
                        json::field<&S::fields, json::MapOf<json::Codec<FieldPolicy>, kUniqueFieldNames>>("fields"),
                        id);
}

}  // namespace vostrel_core::records
