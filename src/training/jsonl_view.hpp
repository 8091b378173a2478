// Subset recipes over keyed JSONL records and the view bindings they give:
// a conjunction of predicates on top-level members plus an optional sample
// keyed by record identity, normalized to one canonical form and identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "training/source_binding.hpp"

namespace vostrel_core::training {

inline constexpr std::size_t kMaxSubsetRecipeBytes = 65536;
inline constexpr std::size_t kMaxSubsetClauses = 64;
inline constexpr std::size_t kMaxSubsetValues = 256;
inline constexpr std::size_t kMaxSubsetLiteralBytes = 4096;
inline constexpr std::size_t kMaxSubsetSeedBytes = 256;
inline constexpr std::size_t kMaxSubsetFieldBytes = 1024;
inline constexpr std::uint64_t kMaxSubsetSourceRecords = 250000;

enum class JsonlSubsetOperator { exists, missing, is_null, eq, in, lt, lte, gt, gte };

inline constexpr std::array<std::string_view, 9> kSubsetOperatorNames{"exists", "missing", "is_null", "eq", "in",
                                                                      "lt",     "lte",     "gt",      "gte"};
constexpr std::span<const std::string_view> json_enum_names(JsonlSubsetOperator) { return kSubsetOperatorNames; }

// A member that tells absent from present-with-null: an engaged optional
// holding json null is a present null literal.
struct PresentValueCodec {
    static Status read(json::Reader& r, std::optional<json::Value>& out);
    static void write(json::Writer& w, const std::optional<json::Value>& v);
};
struct PresentValuesCodec {
    static Status read(json::Reader& r, std::optional<std::vector<json::Value>>& out);
    static void write(json::Writer& w, const std::optional<std::vector<json::Value>>& v);
};

struct JsonlSubsetClause {
    std::string field;
    JsonlSubsetOperator op = JsonlSubsetOperator::exists;
    std::optional<json::Value> value;
    std::optional<std::vector<json::Value>> values;

    bool operator==(const JsonlSubsetClause&) const = default;

    static constexpr std::string_view kJsonName = "JsonlSubsetClause";
    static constexpr auto json_fields() {
        using T = JsonlSubsetClause;
        return json::fields(json::field<&T::field>("field"), json::field<&T::op>("op"),
                            json::omissible(json::field<&T::value, PresentValueCodec>("value")),
                            json::omissible(json::field<&T::values, PresentValuesCodec>("values")));
    }
};

struct JsonlSubsetSample {
    std::uint16_t rate_bps = 0;
    std::string seed;

    bool operator==(const JsonlSubsetSample&) const = default;

    static constexpr std::string_view kJsonName = "JsonlSubsetSample";
    static constexpr auto json_fields() {
        using T = JsonlSubsetSample;
        return json::fields(json::field<&T::rate_bps>("rate_bps"), json::field<&T::seed>("seed"));
    }
};

struct JsonlSubsetRecipe {
    std::string namespace_;
    std::string kind;
    std::uint8_t schema_version = 0;
    std::vector<JsonlSubsetClause> where;
    std::optional<JsonlSubsetSample> sample;

    bool operator==(const JsonlSubsetRecipe&) const = default;

    // Bounds, strict reading, normalization and validation of recipe text.
    static Result<JsonlSubsetRecipe> from_json(std::string_view text);
    // Checks the shape and rewrites the recipe into canonical form.
    Status normalize();
    // The recipe must already be canonical and within the size bound.
    Status validate() const;
    // "recipe_" identity of a canonical recipe.
    std::string recipe_id() const;
    // Every clause holds for the record's top-level members.
    bool matches(const json::Value& record) const;
    // The sample rule for a record's 32-byte identity digest.
    bool includes_sample(const blake3::Digest& record_id) const;

    static constexpr std::string_view kJsonName = "JsonlSubsetRecipe";
    static constexpr auto json_fields() {
        using T = JsonlSubsetRecipe;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::kind>("kind"),
                            json::field<&T::schema_version>("schema_version"),
                            json::omissible(json::field<&T::where>("where")),
                            json::omissible(json::field<&T::sample>("sample")));
    }
};

// Canonical literal: numbers become their canonical text; strings are
// bounded; arrays and objects are refused.
Status normalize_scalar(json::Value& value);
// The bytes a scalar stands for in equality, membership and order: "z",
// "b0"/"b1", "n" + canonical number, "s" + string bytes, "invalid" else.
std::string scalar_key(const json::Value& value);

// A selected record: its identity digest and its content digest.
struct SelectedRecord {
    blake3::Digest record_id;
    blake3::Digest content;
};

struct JsonlSubsetViewBinding {
    JsonlSubsetRecipe recipe;
    std::string recipe_id;
    std::string view_id;
    std::uint64_t source_records = 0;
    std::uint64_t selected_records = 0;

    bool operator==(const JsonlSubsetViewBinding&) const = default;

    // The view of a recipe over one source, given the compact JSON of the
    // training source binding it was resolved against.
    static Result<JsonlSubsetViewBinding> create(std::string_view source_binding_compact, JsonlSubsetRecipe recipe,
                                                 std::uint64_t source_records, std::vector<SelectedRecord> selected);
    static Result<JsonlSubsetViewBinding> create(const TrainingSourceBinding& source, JsonlSubsetRecipe recipe,
                                                 std::uint64_t source_records, std::vector<SelectedRecord> selected);
    Status validate() const;

    static constexpr std::string_view kJsonName = "JsonlSubsetViewBinding";
    static constexpr auto json_fields() {
        using T = JsonlSubsetViewBinding;
        return json::fields(json::field<&T::recipe>("recipe"), json::field<&T::recipe_id>("recipe_id"),
                            json::field<&T::view_id>("view_id"), json::field<&T::source_records>("source_records"),
                            json::field<&T::selected_records>("selected_records"));
    }
};

// prefix + "_" + exactly 64 lowercase hex digits, else "{label} is invalid".
Status validate_prefixed_digest(std::string_view value, std::string_view prefix, std::string_view label);

}  // namespace vostrel_core::training
