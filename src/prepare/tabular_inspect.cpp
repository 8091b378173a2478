/*
 * Profiles one CSV or Parquet file and drafts a starting recipe for it. inspect_tabular checks the
 * arguments, hashes the file, streams it through an InspectionConsumer and hashes it again, then
 * lets the consumer fill the result. The consumer takes the headers first and the rows after them,
 * since rows are counted against the columns that the headers registered. Breaches of the schema
 * or size limits end the inspection with an error, while problems with row IDs are only counted
 * and listed as findings.
 */
#include "prepare/tabular_inspect.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "core/errors.hpp"
#include "platform/utf8.hpp"
#include "prepare/errors.hpp"
#include "prepare/prepare_source.hpp"
#include "prepare/tabular_source.hpp"
#include "records/inspect.hpp"
#include "records/number.hpp"

namespace vostrel_core::prepare {
namespace {

constexpr std::size_t kTypeCount = 6;
// Indexed by the numeric value of json::Type, so the names must stay in that enumeration's order.
constexpr std::array<std::string_view, kTypeCount> kTypeNameByType = {"null",   "boolean", "number",
                                                                      "string", "array",   "object"};

// present counts the rows that have the member, null or not; nulls and empty_strings are separate
// parts of it.
struct FieldCounter {
    std::uint64_t present = 0;
    std::uint64_t nulls = 0;
    std::uint64_t empty_strings = 0;
    std::array<bool, kTypeCount> types{};
};

class InspectionConsumer {
public:
    explicit InspectionConsumer(std::string_view id_field) : id_field_(id_field) {}

    // Must run once, before the rows: it registers the columns that row() counts into and settles
    // whether the ID column exists.
    Status headers(const HeaderList& names) {
        if (schema_seen_) return invalid("tabular source reported its schema twice");
        if (names.empty() || names.size() > kInspectMaxColumns)
            return invalid("tabular schema must contain 1 to " + std::to_string(kInspectMaxColumns) + " fields");
        schema_seen_ = true;
        for (const std::string& name : names) {
            if (name == id_field_) has_id_column_ = true;
            if (name.empty() || name.size() > kInspectMaxColumnBytes)
                return invalid("field names must be between 1 and " + std::to_string(kInspectMaxColumnBytes) +
                               " bytes");
            if (!columns_.emplace(name, FieldCounter{}).second)
                return invalid("tabular schema contains duplicate fields");
        }
        // Reported once for the schema, as row 0. row() then only counts missing IDs, as a finding
        // for each row would repeat the same message.
        if (!has_id_column_) push_finding("MISSING_ID_FIELD", 0, "schema is missing the configured ID field");
        return {};
    }

    Status row(json::Value row) {
        // Raised first, so that rows_ is this row's number, counted from 1, in the findings below.
        // Exactly kInspectMaxRows rows are still accepted.
        if (++rows_ > kInspectMaxRows)
            return invalid("tabular source exceeds " + std::to_string(kInspectMaxRows) + " rows");
        if (!row.is_object()) return invalid("tabular row must be an object");
        for (const json::Member& m : row.as_object()) {
            auto it = columns_.find(m.key);
            // Members outside the schema are passed over, so the set of columns stays as the
            // headers gave it.
            if (it == columns_.end()) continue;
            FieldCounter& c = it->second;
            ++c.present;
            if (m.value.is_null()) ++c.nulls;
            if (m.value.is_string() && m.value.as_string().empty()) ++c.empty_strings;
            c.types[static_cast<std::size_t>(m.value.type())] = true;
        }
        if (!has_id_column_) {
            ++missing_ids_;
            return {};
        }
        // A row adds to at most one ID count, tested in the order missing, null, invalid,
        // duplicate. Only usable IDs enter seen_, and the first of them is no duplicate: three
        // rows with ID 7 give two duplicates.
        const json::Value* id = row.find(id_field_);
        if (!id) {
            ++missing_ids_;
            push_finding("MISSING_ID", rows_, "row is missing the configured ID field");
        } else if (id->is_null()) {
            ++null_ids_;
            push_finding("NULL_ID", rows_, "row ID is null");
        } else if (auto digest = records::jsonl_record_id_digest(*id); !digest) {
            ++invalid_ids_;
            push_finding("INVALID_ID", rows_, "row ID must be a non-empty string or number");
        } else if (!seen_.insert(*digest).second) {
            ++duplicate_ids_;
            push_finding("DUPLICATE_ID", rows_, "row ID duplicates a prior row");
        }
        return {};
    }

    bool schema_seen() const { return schema_seen_; }

    // Moves the counts into the result.
    void fill(TabularInspection& out) {
        out.records = rows_;
        out.missing_ids = missing_ids_;
        out.null_ids = null_ids_;
        out.invalid_ids = invalid_ids_;
        out.duplicate_ids = duplicate_ids_;
        // Covers the whole schema, while fields lists at most kListedFields columns, the first in
        // name order.
        out.field_count = columns_.size();
        out.fields_truncated = columns_.size() > records::kListedFields;
        for (const auto& [name, c] : columns_) {
            if (out.fields.size() == records::kListedFields) break;
            TabularFieldSummary s{name, c.present, c.nulls, c.empty_strings, {}};
            for (std::size_t t = 0; t < kTypeCount; ++t)
                if (c.types[t]) s.types.emplace_back(kTypeNameByType[t]);
            // The loop yields enumeration order; sorting makes it alphabetical, so null, boolean
            // becomes boolean, null.
            std::sort(s.types.begin(), s.types.end());
            out.fields.push_back(std::move(s));
        }
        out.findings = findings_;
        out.findings_truncated = findings_ > records::kListedFindings;
        // Gives the list away, so fill() is for one call after the last row.
        out.finding_items = std::move(items_);
    }

private:
    // findings_ goes on counting once items_ is full, which is how fill() knows that the list was
    // cut.
    void push_finding(std::string_view code, std::uint64_t row, std::string_view message) {
        ++findings_;
        if (items_.size() < records::kListedFindings)
            items_.push_back(TabularFinding{std::string(code), row, std::string(message)});
    }

    std::string id_field_;
    std::map<std::string, FieldCounter, std::less<>> columns_;  // by name
    std::set<records::Digest> seen_;
    std::vector<TabularFinding> items_;
    std::uint64_t findings_ = 0, rows_ = 0;
    std::uint64_t missing_ids_ = 0, null_ids_ = 0, invalid_ids_ = 0, duplicate_ids_ = 0;
    bool schema_seen_ = false, has_id_column_ = false;
};

// Members are added in ascending key order at each level. The delimiter appears only for CSV, the
// one source format that has it, and steps starts as an empty array.
json::Value recipe_template(std::string_view id_field, const std::string& format, char delimiter) {
    json::Object source;
    if (format == "csv") source.push_back("delimiter", std::string(1, delimiter));
    source.push_back("format", format);
    json::Object output;
    output.push_back("format", "jsonl");
    json::Object recipe;
    recipe.push_back("id_field", id_field);
    recipe.push_back("kind", "prepare");
    recipe.push_back("namespace", "vostrel");
    recipe.push_back("output", std::move(output));
    recipe.push_back("schema_version", 1);
    recipe.push_back("source", std::move(source));
    recipe.push_back("steps", json::Value::array());
    return json::Value(std::move(recipe));
}

}  // namespace

std::optional<std::string> lowered_extension(const fs::Path& path) {
    std::string ext = path.extension().native();
    // An extension shorter than two bytes is absent or a lone dot. The dot is then cut off, so
    // Data.CSV gives csv.
    if (ext.size() < 2 || !utf8::is_valid(ext)) return std::nullopt;
    ext.erase(0, 1);
    // Lowers ASCII letters only, which is enough for the names compared here and does not depend
    // on the locale.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

Result<TabularInspection> inspect_tabular(const fs::Path& path, std::string_view id_field,
                                          std::optional<std::string_view> delimiter) {
    if (id_field.empty() || id_field.size() > records::kMaxIdFieldBytes)
        return invalid("id field must contain 1 to 4096 UTF-8 bytes");
    // The resolved path is used from here on, so the file type and extension are judged on the
    // target and not on a link to it.
    fs::Path canonical = TRY_CTX(fs::canonicalize(path), "cannot resolve tabular source");
    auto st = fs::stat(canonical);
    if (!st.ok() || !fs::is_regular(st.value())) return invalid("tabular source is not a regular file");
    std::optional<std::string> format = lowered_extension(canonical);
    if (!format || (*format != "csv" && *format != "parquet"))
        return invalid("tabular inspect requires a .csv or .parquet file");
    char delimiter_byte = ',';
    if (*format == "csv") {
        if (delimiter) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and pass as ASCII.
            if (delimiter->size() != 1 || static_cast<unsigned char>((*delimiter)[0]) >= 0x80)
                return invalid("CSV delimiter must be exactly one ASCII byte");
            delimiter_byte = (*delimiter)[0];
        }
    } else if (delimiter && *delimiter != ",") {
        // A comma does not get here, being the default and without effect on Parquet.
        return invalid("--delimiter is only valid for CSV");
    }

    TabularInspection out;
    out.format = *format;
    out.id_field = std::string(id_field);
    // Taken before streaming, to be compared with a second hash afterwards.
    out.source_content_id = TRY(hash_file(canonical, core::kPrepareSourceFile));
    struct stat status = TRY_CTX(fs::stat(canonical), "cannot inspect tabular source");
    out.bytes = static_cast<std::uint64_t>(status.st_size);

    InspectionConsumer consumer(id_field);
    if (*format == "csv")
        TRY(stream_csv(canonical, delimiter_byte, consumer));
    else
        TRY(stream_parquet(canonical, consumer));
    // Ties the counts to source_content_id: if the content differs by now, the counts may come
    // from other bytes, so an error is returned in place of a result.
    if (TRY(hash_file(canonical, core::kPrepareSourceFile)) != out.source_content_id)
        return core::raise(core::ConcurrentModificationError("tabular source changed during inspection"));
    // Without headers no column was registered and the counts would mean nothing, so this comes
    // before fill().
    if (!consumer.schema_seen()) return invalid("tabular source has no schema");
    consumer.fill(out);
    if (!utf8::is_valid(canonical.native())) return make_error("tabular source path is not valid UTF-8");
    out.source = canonical.native();
    out.recipe_template = recipe_template(id_field, *format, delimiter_byte);
    return out;
}

}  // namespace vostrel_core::prepare
