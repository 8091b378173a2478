// The content-addressed record state of a keyed JSONL file: the figures of
// its inspection and, when it has no findings, one fact per record cut into
// pages; its comparison with another state and the lookup of one record.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/record.hpp"
#include "records/diff.hpp"
#include "records/inspect.hpp"
#include "records/number.hpp"

namespace vostrel_core::records {

inline constexpr std::uint64_t kPageSize = 50000;
inline constexpr std::size_t kMaxPages = 5;
inline constexpr std::uint64_t kMaxStateBytes = 1048576;
inline constexpr std::uint64_t kMaxPageBytes = 16777216;
inline constexpr std::string_view kTypedIdAlgorithm = "vostrel-jsonl-record-id-v1";
inline constexpr std::string_view kRecordHashAlgorithm = "vostrel-jsonl-record-v1";

struct JsonlStateFieldSummary {
    std::string name;
    std::uint64_t present = 0;
    std::uint64_t nulls = 0;
    std::vector<std::string> types;
    bool operator==(const JsonlStateFieldSummary&) const = default;

    static constexpr std::string_view kJsonName = "JsonlStateFieldSummary";
    static constexpr auto json_fields() {
        using T = JsonlStateFieldSummary;
        return json::fields(json::field<&T::name>("name"), json::field<&T::present>("present"),
                            json::field<&T::nulls>("nulls"), json::field<&T::types>("types"));
    }
};

struct JsonlStateFinding {
    std::string code;
    std::uint64_t line = 0;
    std::string message;
    bool operator==(const JsonlStateFinding&) const = default;

    static constexpr std::string_view kJsonName = "JsonlStateFinding";
    static constexpr auto json_fields() {
        using T = JsonlStateFinding;
        return json::fields(json::field<&T::code>("code"), json::field<&T::line>("line"),
                            json::field<&T::message>("message"));
    }
};

// The letter case of a digest's hex text as it was read: bit k is set when
// digit k was an upper-case letter. Stored pages are read in either case and
// their identity covers the text as written, so the case is kept to write
// the same text back; facts built here are lower case (0).
using HexCase = std::uint64_t;

// Digest members written as prefix + 64 hex digits. The reader takes exactly
// that (either case) and refuses anything else without a useful message:
// JsonlRecordPage::from_json words refusals itself.
Status read_hex_digest(json::Reader& r, std::string_view prefix, Digest& out, HexCase& letter_case);
void write_hex_digest(json::Writer& w, std::string_view prefix, const Digest& digest, HexCase letter_case);

template <auto DigestMember, auto CaseMember, const std::string_view& Prefix>
constexpr auto hex_digest_field(std::string_view name) {
    using S = typename json::detail::MemberPointer<decltype(DigestMember)>::record;
    json::Field<S> f;
    f.name = name;
    f.read = [](json::Reader& r, S& s) -> Status { return read_hex_digest(r, Prefix, s.*DigestMember, s.*CaseMember); };
    f.write = [](json::Writer& w, const S& s) { write_hex_digest(w, Prefix, s.*DigestMember, s.*CaseMember); };
    f.present = [](const S&) { return true; };
    return f;
}

inline constexpr std::string_view kRecordIdPrefix = "rid_";
inline constexpr std::string_view kContentHashPrefix = "record_";

struct JsonlRecordPageFact {
    Digest record_id{};      // written "rid_" + 64 hex
    Digest content_hash{};   // written "record_" + 64 hex
    std::uint64_t line = 0;  // from 1
    HexCase record_id_case = 0;
    HexCase content_hash_case = 0;
    bool operator==(const JsonlRecordPageFact&) const = default;

    static constexpr std::string_view kJsonName = "JsonlRecordPageFact";
    static constexpr auto json_fields() {
        using T = JsonlRecordPageFact;
        return json::fields(
            hex_digest_field<&T::record_id, &T::record_id_case, kRecordIdPrefix>("record_id"),
            hex_digest_field<&T::content_hash, &T::content_hash_case, kContentHashPrefix>("content_hash"),
            json::field<&T::line>("line"));
    }
};

struct JsonlRecordPage {
    std::string namespace_ = "vostrel";
    std::uint8_t schema_version = 1;
    std::string adapter = "jsonl";
    std::uint64_t page_index = 0;
    std::vector<JsonlRecordPageFact> facts;
    std::string page_id;
    bool operator==(const JsonlRecordPage&) const = default;

    // Fills the fixed members, validates, sets page_id and checks the size limit.
    static Result<JsonlRecordPage> create(std::uint64_t page_index, std::vector<JsonlRecordPageFact> facts);
    static Result<JsonlRecordPage> from_json(std::string_view text);
    // The stored form: pretty JSON, no final newline.
    Result<std::string> to_json() const;
    Status validate_fields() const;
    std::string compute_id() const;

    static constexpr std::string_view kJsonName = "JsonlRecordPage";
    static constexpr auto json_fields() {
        using T = JsonlRecordPage;
        return json::fields(json::field<&T::namespace_>("namespace"), json::field<&T::schema_version>("schema_version"),
                            json::field<&T::adapter>("adapter"), json::field<&T::page_index>("page_index"),
                            json::field<&T::facts>("facts"), json::field<&T::page_id>("page_id"));
    }
};

struct JsonlRecordState {
    std::string namespace_ = "vostrel";
    std::uint8_t schema_version = 1;
    std::string adapter = "jsonl";
    std::string id_field;
    std::string dataset_content_id;
    std::uint64_t bytes = 0;
    std::uint64_t physical_lines = 0;
    std::uint64_t records = 0;
    std::uint64_t blank_lines = 0;
    std::uint64_t invalid_records = 0;
    std::uint64_t missing_ids = 0;
    std::uint64_t null_ids = 0;
    std::uint64_t invalid_ids = 0;
    std::uint64_t duplicate_ids = 0;
    std::uint64_t field_count = 0;
    std::vector<JsonlStateFieldSummary> fields;
    bool fields_truncated = false;
    std::uint64_t findings = 0;
    std::vector<JsonlStateFinding> finding_items;
    bool findings_truncated = false;
    std::string typed_id_algorithm{kTypedIdAlgorithm};
    std::string record_hash_algorithm{kRecordHashAlgorithm};
    std::uint64_t page_size = kPageSize;
    std::vector<std::string> page_ids;
    std::uint64_t indexed_records = 0;
    std::string record_state_id;
    bool operator==(const JsonlRecordState&) const = default;

    static Result<JsonlRecordState> from_json(std::string_view text);
    Result<std::string> to_json() const;
    Status validate_fields() const;
    std::string compute_id() const;

    static constexpr std::string_view kJsonName = "JsonlRecordState";
    static constexpr auto json_fields() {
        using T = JsonlRecordState;
        return json::fields(
            json::field<&T::namespace_>("namespace"), json::field<&T::schema_version>("schema_version"),
            json::field<&T::adapter>("adapter"), json::field<&T::id_field>("id_field"),
            json::field<&T::dataset_content_id>("dataset_content_id"), json::field<&T::bytes>("bytes"),
            json::field<&T::physical_lines>("physical_lines"), json::field<&T::records>("records"),
            json::field<&T::blank_lines>("blank_lines"), json::field<&T::invalid_records>("invalid_records"),
            json::field<&T::missing_ids>("missing_ids"), json::field<&T::null_ids>("null_ids"),
            json::field<&T::invalid_ids>("invalid_ids"), json::field<&T::duplicate_ids>("duplicate_ids"),
            json::field<&T::field_count>("field_count"), json::field<&T::fields>("fields"),
            json::field<&T::fields_truncated>("fields_truncated"), json::field<&T::findings>("findings"),
            json::field<&T::finding_items>("finding_items"), json::field<&T::findings_truncated>("findings_truncated"),
            json::field<&T::typed_id_algorithm>("typed_id_algorithm"),
            json::field<&T::record_hash_algorithm>("record_hash_algorithm"), json::field<&T::page_size>("page_size"),
            json::field<&T::page_ids>("page_ids"), json::field<&T::indexed_records>("indexed_records"),
            json::field<&T::record_state_id>("record_state_id"));
    }
};

// Where a record is in the dataset file.
struct JsonlRecordLocation {
    std::uint64_t line = 0;
    std::string record_id;
    std::string record_content_id;

    static constexpr std::string_view kJsonName = "JsonlRecordLocation";
    static constexpr auto json_fields() {
        using T = JsonlRecordLocation;
        return json::fields(json::field<&T::line>("line"), json::field<&T::record_id>("record_id"),
                            json::field<&T::record_content_id>("record_content_id"));
    }
};

// Where a structural finding of the state is.
struct JsonlStructuralLocation {
    std::uint64_t line = 0;
    std::string issue_code;

    static constexpr std::string_view kJsonName = "JsonlStructuralLocation";
    static constexpr auto json_fields() {
        using T = JsonlStructuralLocation;
        return json::fields(json::field<&T::line>("line"), json::field<&T::issue_code>("issue_code"));
    }
};

// A state with its verified pages, in page order.
class JsonlRecordStateBundle {
public:
    // Checks that the pages are the state's, in order and in number.
    static Result<JsonlRecordStateBundle> create(JsonlRecordState state, std::vector<JsonlRecordPage> pages);

    const JsonlRecordState& state() const { return state_; }
    const std::vector<JsonlRecordPage>& pages() const { return pages_; }

    // The record map of a state without findings; an argument error otherwise.
    Result<RecordMap> record_map() const;
    // The first fact whose record_id equals the text; none when absent.
    Result<std::optional<JsonlRecordLocation>> locate_record(std::string_view record_id) const;

private:
    JsonlRecordStateBundle(JsonlRecordState state, std::vector<JsonlRecordPage> pages)
        : state_(std::move(state)), pages_(std::move(pages)) {}
    JsonlRecordState state_;
    std::vector<JsonlRecordPage> pages_;
};

// A state freshly built from a file, already joined with its pages.
class BuiltJsonlRecordState {
public:
    explicit BuiltJsonlRecordState(JsonlRecordStateBundle bundle) : bundle_(std::move(bundle)) {}
    const JsonlRecordState& state() const { return bundle_.state(); }
    const std::vector<JsonlRecordPage>& pages() const { return bundle_.pages(); }
    const JsonlRecordStateBundle& view() const { return bundle_; }
    // A copy as a bundle, for publication and comparison.
    JsonlRecordStateBundle bundle() const { return bundle_; }

private:
    JsonlRecordStateBundle bundle_;
};

// Inspects the file (record cap 250000, no byte limit) and builds its state.
Result<BuiltJsonlRecordState> build_jsonl_record_state(const fs::Path& path, std::string_view id_field);
// Builds the state of an inspection the caller holds; indexes the file
// again only when the inspection kept no records and has no findings.
// Pages are built on `workers` threads (0 for one per core); the state is
// the same at every count.
Result<BuiltJsonlRecordState> build_jsonl_record_state_from_inspection(const JsonlInspection& inspection,
                                                                       std::string_view id_field,
                                                                       std::size_t workers = 0);

// 32 bytes from prefix + 64 hex digits (either case); errors name the label.
Result<Digest> parse_digest(std::string_view text, std::string_view prefix, std::string_view label);
// The case of the hex digits of a text parse_digest accepts.
HexCase hex_case_of(std::string_view text, std::string_view prefix);
// prefix + the hex digits of digest, in letter_case.
std::string hex_digest_text(std::string_view prefix, const Digest& digest, HexCase letter_case = 0);

// The record diff from base to candidate.
Result<JsonlRecordDiff> diff_jsonl_record_states(const JsonlRecordStateBundle& base,
                                                 const JsonlRecordStateBundle& candidate);

using ChangedRecordIds = std::set<Digest>;

// Candidate records that the base lacks or holds with other content.
Result<ChangedRecordIds> changed_record_ids(const JsonlRecordStateBundle& base,
                                            const JsonlRecordStateBundle& candidate);

}  // namespace vostrel_core::records
