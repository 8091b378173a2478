// The preparation recipe: how one tabular source becomes one keyed JSONL
// file. Read strictly, checked completely before any source byte is read,
// and identified over its canonical compact form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "prepare/prepare_source.hpp"

namespace vostrel_core::prepare {

inline constexpr std::uint64_t kRecipeByteLimit = 65536;
inline constexpr std::size_t kMaxRecipeSteps = 64;
inline constexpr std::size_t kMaxSourceGlobs = 64;
inline constexpr std::size_t kMaxFieldBytes = 1024;
inline constexpr std::size_t kMaxFieldListNames = 1024;

enum class FilterPredicate { eq, ne, lt, lte, gt, gte };
enum class CastType { string, integer, number, boolean };
enum class CaseMode { lower, upper };
enum class MissingMode { any, all };
enum class DedupeKeep { first, error };

struct CsvSourceSpec {
    std::string delimiter = ",";
    std::vector<std::string> include;
    std::vector<std::string> ignore;
};
struct ParquetSourceSpec {
    std::vector<std::string> include;
    std::vector<std::string> ignore;
};
struct JsonlSourceSpec {
    std::vector<std::string> include;
    std::vector<std::string> ignore;
};
using PrepareSource = std::variant<CsvSourceSpec, ParquetSourceSpec, JsonlSourceSpec>;

struct PrepareOutput {
    std::string format;
    static constexpr std::string_view kJsonName = "PrepareOutput";
    static constexpr auto json_fields() { return json::fields(json::field<&PrepareOutput::format>("format")); }
};

struct FilterStep {
    std::string field;
    FilterPredicate predicate = FilterPredicate::eq;
    json::Value value;
};
struct SelectStep {
    std::vector<std::string> fields;
};
struct RenameStep {
    std::string from;
    std::string to;
};
struct CastStep {
    std::string field;
    CastType type = CastType::string;
};
struct TrimStep {
    std::vector<std::string> fields;
};
struct CaseStep {
    std::vector<std::string> fields;
    CaseMode mode = CaseMode::lower;
};
struct ReplaceStep {
    std::string field;
    json::Value from;
    json::Value to;
};
struct FillMissingStep {
    std::string field;
    json::Value value;
};
struct DropMissingStep {
    std::vector<std::string> fields;
    MissingMode mode = MissingMode::any;
};
struct DedupeStep {
    std::vector<std::string> by;
    DedupeKeep keep = DedupeKeep::first;
};
using PrepareStep = std::variant<FilterStep, SelectStep, RenameStep, CastStep, TrimStep, CaseStep, ReplaceStep,
                                 FillMissingStep, DropMissingStep, DedupeStep>;

// Codecs of the two tagged unions: the tag may stand anywhere among the
// members, and each variant admits only its own members.
struct PrepareSourceCodec {
    static Status read(json::Reader& r, PrepareSource& out);
    static void write(json::Writer& w, const PrepareSource& v);
};
struct PrepareStepCodec {
    static Status read(json::Reader& r, PrepareStep& out);
    static void write(json::Writer& w, const PrepareStep& v);
};

struct PrepareRecipe {
    std::string namespace_;
    std::string kind;
    std::uint8_t schema_version = 0;
    PrepareSource source;
    PrepareOutput output;
    std::string id_field;
    std::optional<std::string> generated_source_id;
    std::vector<PrepareStep> steps;

    static constexpr std::string_view kJsonName = "PrepareRecipe";
    static constexpr auto json_fields() {
        using T = PrepareRecipe;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::kind>("kind"),
                            json::field<&T::schema_version>("schema_version"),
                            json::field<&T::source, PrepareSourceCodec>("source"), json::field<&T::output>("output"),
                            json::field<&T::id_field>("id_field"),
                            json::field<&T::generated_source_id>("generated_source_id", json::Absent::null),
                            json::field<&T::steps, json::ListOf<PrepareStepCodec>>("steps"));
    }
};

struct LoadedRecipe {
    PrepareRecipe recipe;
    std::string recipe_id;  // "recipe_" and 64 hex digits
};

// Reads, checks and identifies the recipe file; the first failure in the
// order of the checks.
Result<LoadedRecipe> load_recipe(const fs::Path& path);
// The identity of a checked recipe.
std::string recipe_identity(const PrepareRecipe& recipe);

// An argument error pointing at the recipe's schema and canonical example.
Error recipe_contract_error(std::string message);

Status validate_source_patterns(const std::vector<std::string>& patterns, std::string_view label);
Status validate_field(std::string_view name);
Status validate_fields(const std::vector<std::string>& names);
Status validate_scalar(const json::Value& value, std::string_view label);

// The source's format, delimiter byte and globs.
struct SourceParts {
    PrepareSourceFormat format = PrepareSourceFormat::csv;
    char delimiter = ',';
    const std::vector<std::string>* include = nullptr;
    const std::vector<std::string>* ignore = nullptr;
};
Result<SourceParts> source_parts(const PrepareSource& source);

}  // namespace vostrel_core::prepare
