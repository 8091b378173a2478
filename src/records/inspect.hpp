// JSONL inspection: one streaming pass over a keyed JSONL file that counts
// lines and records, lists structural findings, summarises top-level fields
// and names the exact bytes read; and the record map of a file that passed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"
#include "records/number.hpp"

namespace vostrel_core::records {

inline constexpr std::size_t kMaxIdFieldBytes = 4096;
inline constexpr std::size_t kMaxFieldNameBytes = 1024;
inline constexpr std::size_t kMaxDistinctFields = 10000;
inline constexpr std::size_t kListedFields = 100;
inline constexpr std::size_t kListedFindings = 20;
// The record cap every caller but the `inspect` command passes, and the
// bound of the record map.
inline constexpr std::uint64_t kRecordCap = 250000;
inline constexpr std::uint64_t kSourceByteLimit = 8589934592;

struct JsonlFieldSummary {
    std::string name;
    std::uint64_t present = 0;
    std::uint64_t nulls = 0;
    std::vector<std::string> types;

    static constexpr std::string_view kJsonName = "JsonlFieldSummary";
    static constexpr auto json_fields() {
        using T = JsonlFieldSummary;
        return json::fields(json::field<&T::name>("name"), json::field<&T::present>("present"),
                            json::field<&T::nulls>("nulls"), json::field<&T::types>("types"));
    }
};

struct JsonlFinding {
    std::string code;
    std::uint64_t line = 0;
    std::string message;

    static constexpr std::string_view kJsonName = "JsonlFinding";
    static constexpr auto json_fields() {
        using T = JsonlFinding;
        return json::fields(json::field<&T::code>("code"), json::field<&T::line>("line"),
                            json::field<&T::message>("message"));
    }
};

// One record of a record map: its content digest and 1-based line.
struct RecordEntry {
    Digest content;
    std::uint64_t line = 0;
    bool operator==(const RecordEntry&) const = default;
};

// Record identity digest -> entry, ascending by digest bytes.
using RecordMap = std::map<Digest, RecordEntry, DigestLess>;

// Records as (identity digest, entry) pairs, strictly ascending by digest.
using SortedRecords = std::vector<std::pair<Digest, RecordEntry>>;

struct JsonlInspection {
    std::string namespace_ = "vostrel";
    std::uint8_t schema_version = 1;
    std::string adapter = "jsonl";
    std::string format = "jsonl";
    std::string source;
    std::string dataset_content_id;
    std::uint64_t bytes = 0;
    std::uint64_t physical_lines = 0;
    std::uint64_t records = 0;
    std::uint64_t blank_lines = 0;
    std::uint64_t invalid_records = 0;
    std::string id_field;
    std::uint64_t missing_ids = 0;
    std::uint64_t null_ids = 0;
    std::uint64_t invalid_ids = 0;
    std::uint64_t duplicate_ids = 0;
    std::uint64_t field_count = 0;
    std::vector<JsonlFieldSummary> fields;
    bool fields_truncated = false;
    std::uint64_t findings = 0;
    std::vector<JsonlFinding> finding_items;
    bool findings_truncated = false;
    // Taken when the file was opened; not serialized.
    fs::FileFingerprint fingerprint;
    // The records of the record map, read in the same pass, of a capped
    // inspection without findings; not serialized.
    std::optional<SortedRecords> sorted_records;
    // Every byte of the file, exactly those inspected, was written to the
    // limits' copy_to; not serialized.
    bool copied = false;

    // Counts the finding and lists it while fewer than 20 are listed.
    void push_finding(std::string_view code, std::uint64_t line, std::string_view message);

    static constexpr std::string_view kJsonName = "JsonlInspection";
    static constexpr auto json_fields() {
        using T = JsonlInspection;
        return json::fields(
            json::field<&T::namespace_>("namespace"), json::field<&T::schema_version>("schema_version"),
            json::field<&T::adapter>("adapter"), json::field<&T::format>("format"), json::field<&T::source>("source"),
            json::field<&T::dataset_content_id>("dataset_content_id"), json::field<&T::bytes>("bytes"),
            json::field<&T::physical_lines>("physical_lines"), json::field<&T::records>("records"),
            json::field<&T::blank_lines>("blank_lines"), json::field<&T::invalid_records>("invalid_records"),
            json::field<&T::id_field>("id_field"), json::field<&T::missing_ids>("missing_ids"),
            json::field<&T::null_ids>("null_ids"), json::field<&T::invalid_ids>("invalid_ids"),
            json::field<&T::duplicate_ids>("duplicate_ids"), json::field<&T::field_count>("field_count"),
            json::field<&T::fields>("fields"), json::field<&T::fields_truncated>("fields_truncated"),
            json::field<&T::findings>("findings"), json::field<&T::finding_items>("finding_items"),
            json::field<&T::findings_truncated>("findings_truncated"));
    }
};

enum class SourceByteLimit { none, enforced };

struct InspectLimits {
    std::optional<std::uint64_t> record_cap;
    SourceByteLimit byte_limit = SourceByteLimit::none;
    // Threads that parse lines; 0 for one per core. The result is the same
    // at every count.
    std::size_t workers = 0;
    // Where the bytes read are written as they are read, when given: a
    // copy that matches the inspection when it says `copied`.
    const fs::Fd* copy_to = nullptr;
};

// The `inspect` command body: no record cap, no byte limit.
Result<JsonlInspection> inspect_jsonl(const fs::Path& path, std::string_view id_field);
Result<JsonlInspection> inspect_jsonl_with_limits(const fs::Path& path, std::string_view id_field,
                                                  const InspectLimits& limits);

// The record map of the records the inspection kept; else the file re-read
// by index_jsonl_records.
Result<RecordMap> inspected_record_map(const JsonlInspection& inspection, std::string_view id_field);

// Re-reads a file that passed inspection without findings and returns its
// record map; any sign that the bytes are not the inspected ones is the
// concurrent-modification error "JSONL changed after inspection".
Result<RecordMap> index_jsonl_records(std::string_view source, std::string_view id_field,
                                      std::string_view dataset_content_id, const fs::FileFingerprint& fingerprint);

// Succeeds when the path (symbolic links followed) is still a regular file
// with the fingerprint;
// else the concurrent-modification error "JSONL changed during record diff".
Status validate_current_source(const fs::Path& path, const fs::FileFingerprint& fingerprint);

// A JSONL line parsed as one record value: at most 127 nested levels, the
// last of a repeated member kept, members in ascending name order.
Result<json::Value> parse_jsonl_record(std::string_view text);

}  // namespace vostrel_core::records
