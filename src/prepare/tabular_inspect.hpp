// Inspection of CSV and Parquet sources: column profiles, key findings, the
// file's identity and a preparation-recipe skeleton.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::prepare {

// Defines the report that inspecting a CSV or Parquet file yields, together with its JSON form.
// inspect_tabular() returns a TabularInspection, or an error in its place; the report owns its
// column summaries and findings as plain vectors. Every record type pairs its members with JSON
// names through a static json_fields(), so the layout of the output is fixed here and not at the
// place that writes it. Totals are held apart from the lists they belong to, with flags beside
// them for lists that were cut.
inline constexpr std::size_t kInspectMaxColumns = 1024;
inline constexpr std::size_t kInspectMaxColumnBytes = 1024;
inline constexpr std::uint64_t kInspectMaxRows = 5000000;

struct TabularFieldSummary {
    std::string name;
    std::uint64_t present = 0;
    std::uint64_t nulls = 0;
    std::uint64_t empty_strings = 0;
    std::vector<std::string> types;

    static constexpr std::string_view kJsonName = "TabularFieldSummary";
    // A member added to the struct has to be added to this list too, or the JSON description will
    // not know of it.
    static constexpr auto json_fields() {
        using T = TabularFieldSummary;
        return json::fields(json::field<&T::name>("name"), json::field<&T::present>("present"),
                            json::field<&T::nulls>("nulls"), json::field<&T::empty_strings>("empty_strings"),
                            json::field<&T::types>("types"));
    }
};

struct TabularFinding {
    std::string code;
    // Stays 0 unless the finding is given a row.
    std::uint64_t row = 0;
    std::string message;

    static constexpr std::string_view kJsonName = "TabularFinding";
    // The names are literals separate from the members, so renaming a C++ member leaves the JSON
    // key as it was.
    static constexpr auto json_fields() {
        using T = TabularFinding;
        return json::fields(json::field<&T::code>("code"), json::field<&T::row>("row"),
                            json::field<&T::message>("message"));
    }
};

struct TabularInspection {
    // The trailing underscore is needed because `namespace` is a keyword; the JSON key has none.
    std::string namespace_ = "vostrel";
    std::uint8_t schema_version = 1;
    std::string adapter = "tabular";
    std::string format;
    std::string source;
    std::string source_content_id;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    std::string id_field;
    std::uint64_t missing_ids = 0;
    std::uint64_t null_ids = 0;
    std::uint64_t invalid_ids = 0;
    std::uint64_t duplicate_ids = 0;
    // Kept as its own number and not taken from fields.size(), so it can state a larger total than
    // the list holds.
    std::uint64_t field_count = 0;
    std::vector<TabularFieldSummary> fields;
    bool fields_truncated = false;
    // A count only; the findings themselves are in finding_items.
    std::uint64_t findings = 0;
    std::vector<TabularFinding> finding_items;
    bool findings_truncated = false;
    // Free-form JSON, so the shape of the skeleton is not fixed by this type.
    json::Value recipe_template;

    static constexpr std::string_view kJsonName = "TabularInspection";
    static constexpr auto json_fields() {
        using T = TabularInspection;
        return json::fields(
            json::field<&T::namespace_>("namespace"), json::field<&T::schema_version>("schema_version"),
            json::field<&T::adapter>("adapter"), json::field<&T::format>("format"), json::field<&T::source>("source"),
            json::field<&T::source_content_id>("source_content_id"), json::field<&T::bytes>("bytes"),
            json::field<&T::records>("records"), json::field<&T::id_field>("id_field"),
            json::field<&T::missing_ids>("missing_ids"), json::field<&T::null_ids>("null_ids"),
            json::field<&T::invalid_ids>("invalid_ids"), json::field<&T::duplicate_ids>("duplicate_ids"),
            json::field<&T::field_count>("field_count"), json::field<&T::fields>("fields"),
            json::field<&T::fields_truncated>("fields_truncated"), json::field<&T::findings>("findings"),
            json::field<&T::finding_items>("finding_items"), json::field<&T::findings_truncated>("findings_truncated"),
            json::field<&T::recipe_template>("recipe_template"));
    }
};

// The extension of the file name with ASCII letters lowered; none when the
// name has no extension or it is not UTF-8.
std::optional<std::string> lowered_extension(const fs::Path& path);

// Profiles one .csv or .parquet file; `delimiter` is the caller's text, if any.
Result<TabularInspection> inspect_tabular(const fs::Path& path, std::string_view id_field,
                                          std::optional<std::string_view> delimiter);

}  // namespace vostrel_core::prepare
