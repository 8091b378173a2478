// The review report: the one document every review writes, its bounded
// reader, canonical evidence, finding fingerprints and stable identities.
#pragma once

#include <array>
#include <cstdint>
#include <concepts>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/json/int128.hpp"
#include "platform/json/record.hpp"
#include "core/severity.hpp"

namespace vostrel_core::review {

using core::Severity;

inline constexpr std::uint64_t kMaxReportBytes = 268435456;
// "report is too large (max N bytes)".
std::string report_too_large_text();
inline constexpr std::size_t kMaxReportString = 1048576;
inline constexpr std::size_t kMaxReportEntries = 250000;

using Int128 = __int128;

std::string_view severity_text(Severity severity);
std::optional<Severity> severity_from_text(std::string_view text);
// error 0, warning 1, info 2.
int severity_rank(Severity severity);

enum class ReviewStatus { Pass, Warn, Fail, Incomplete };
std::string_view status_text(ReviewStatus status);
std::optional<ReviewStatus> status_from_text(std::string_view text);

// An evidence scalar: null, a boolean, a number (its exact text) or a string.
using EvidenceScalar = json::Value;

// An evidence value: a scalar, or a flat array of scalars held as its compact
// JSON text, so a long array costs its text rather than a value per element.
class EvidenceValue {
public:
    EvidenceValue() = default;  // null
    // From a scalar or a flat array of scalars, the only values the reader
    // and the report builder make.
    EvidenceValue(const json::Value& value);
    template <class T>
        requires(std::constructible_from<json::Value, T> && !std::same_as<std::remove_cvref_t<T>, json::Value> &&
                 !std::same_as<std::remove_cvref_t<T>, EvidenceValue>)
    EvidenceValue(T&& value) : EvidenceValue(json::Value(std::forward<T>(value))) {}

    // Builds an array element by element, appending each scalar's text.
    static EvidenceValue empty_array();
    void push_back(const EvidenceScalar& scalar);
    // Gives back the spare room growth left in the text.
    void shrink_to_fit();

    json::Type type() const { return type_; }
    bool is_null() const { return type_ == json::Type::null; }
    bool is_bool() const { return type_ == json::Type::boolean; }
    bool is_number() const { return type_ == json::Type::number; }
    bool is_string() const { return type_ == json::Type::string; }
    bool is_array() const { return type_ == json::Type::array; }

    // Unchecked accessors: the type must match.
    bool as_bool() const { return flag_; }
    const std::string& as_number_text() const { return text_; }
    const std::string& as_string() const { return text_; }
    // Arrays: the element count and the compact text.
    std::size_t array_size() const { return size_; }
    const std::string& array_text() const { return text_; }

    // Calls visit on the elements of an array in order, at most max of them.
    Status for_each_element(const std::function<Status(const EvidenceScalar&)>& visit,
                            std::size_t max = std::numeric_limits<std::size_t>::max()) const;
    // A scalar as a value (null for an array).
    EvidenceScalar as_scalar() const;

    bool operator==(const EvidenceValue&) const = default;

private:
    json::Type type_ = json::Type::null;
    bool flag_ = false;
    std::string text_;  // the number text, the string, or the array's compact JSON
    std::size_t size_ = 0;
};
// Keys in ascending byte order.
using EvidenceMap = std::map<std::string, EvidenceValue, std::less<>>;

// ---------------------------------------------------------------- reader codecs

// The bounds of the report's texts, lists and maps, and the codecs over them.
namespace codec {
extern const json::Limit kReportString;
extern const json::Limit kEvidenceString;
extern const json::ListLimit kReportArray;
extern const json::ListLimit kEvidenceArray;
extern const json::MapLimit kReportObject;

inline constexpr std::string_view kSeverityNames[] = {"error", "warning", "info"};
inline constexpr std::string_view kStatusNames[] = {"pass", "warn", "fail", "incomplete"};
inline constexpr json::EnumNames kSeverityEnum{kSeverityNames, "enum Severity"};
inline constexpr json::EnumNames kStatusEnum{kStatusNames, "enum ReviewStatus"};

using BoundedString = json::BoundedText<kReportString>;
using BoundedStringVec = json::ListOf<BoundedString, kReportArray>;
using OptionalBoundedString = json::OptionalOf<BoundedString>;
// A scalar or a bounded list of scalars.
struct Evidence {
    static Status read(json::Reader& r, EvidenceValue& out);
    static void write(json::Writer& w, const EvidenceValue& v);
};
using BoundedMap = json::MapOf<Evidence, kReportObject>;
using I128 = json::Int128Of<Int128, json::Int128Refusal::at_enclosing_end>;
using SeverityCodec = json::EnumOf<Severity, kSeverityEnum>;
using StatusCodec = json::EnumOf<ReviewStatus, kStatusEnum>;
template <class T>
using BoundedVec = json::ListOf<json::Codec<T>, kReportArray>;
}  // namespace codec

struct SampleRecord {
    std::optional<std::int64_t> channels;
    std::string content_hash;
    std::optional<std::string> decode_error;
    std::optional<std::int64_t> height;
    std::string label;
    std::string logical_path;
    std::optional<std::string> media_format;
    Int128 mtime_ns = 0;
    std::optional<std::string> perceptual_hash;
    std::string relative_path;
    Int128 size = 0;
    std::string snapshot;
    std::string split;
    std::optional<std::int64_t> width;
    bool operator==(const SampleRecord&) const = default;
    static constexpr std::string_view kJsonName = "SampleRecord";
    static constexpr auto json_fields();
};

struct SampleMatch {
    std::string baseline_id;
    std::string candidate_id;
    std::string confidence;
    std::optional<std::int64_t> distance;
    std::string method;
    bool operator==(const SampleMatch&) const = default;
    static constexpr std::string_view kJsonName = "SampleMatch";
    static constexpr auto json_fields();
};

struct DistributionDelta {
    Int128 after_count = 0;
    double after_proportion = 0;
    Int128 before_count = 0;
    double before_proportion = 0;
    std::string dimension;
    std::string key;
    std::optional<double> percentage_delta;
    bool operator==(const DistributionDelta&) const = default;
    static constexpr std::string_view kJsonName = "DistributionDelta";
    static constexpr auto json_fields();
};

struct Finding {
    std::string code;
    EvidenceMap evidence;
    std::optional<std::string> id;
    std::string message;
    std::vector<std::string> sample_ids;
    Severity severity = Severity::Info;

    // Exact-key lookups; none when absent or of another kind.
    std::optional<std::string> evidence_string(std::string_view key) const;
    std::optional<bool> evidence_bool(std::string_view key) const;
    // Only numbers written with decimal digits alone that fit 64 bits.
    std::optional<std::uint64_t> evidence_usize(std::string_view key) const;

    bool operator==(const Finding&) const = default;
    static constexpr std::string_view kJsonName = "Finding";
    static constexpr auto json_fields();
};

struct PolicyResult {
    EvidenceMap effective_policy;
    std::vector<std::string> failures;
    ReviewStatus status = ReviewStatus::Pass;
    std::vector<std::string> warnings;
    bool operator==(const PolicyResult&) const = default;
    static constexpr std::string_view kJsonName = "PolicyResult";
    static constexpr auto json_fields();
};

struct IndexedFinding;

struct ReviewReport {
    std::string namespace_;
    std::string baseline;
    std::string candidate;
    bool complete = false;
    std::vector<DistributionDelta> distributions;
    std::vector<Finding> findings;
    std::vector<SampleMatch> matches;
    EvidenceMap metadata;
    PolicyResult policy;
    std::vector<SampleRecord> samples;
    std::uint8_t schema_version = 1;

    // The only gate through which a report is read.
    static Result<ReviewReport> from_json(std::string_view text);

    std::optional<std::string> metadata_string(std::string_view key) const;

    // The findings with their "fnd_" identities, in canonical order.
    Result<std::vector<IndexedFinding>> indexed_findings() const;

    bool operator==(const ReviewReport&) const = default;
    static constexpr std::string_view kJsonName = "ReviewReport";
    static constexpr auto json_fields();
};

struct IndexedFinding {
    std::string id;
    const Finding* finding;
};

// ---------------------------------------------------------------- field tables

constexpr auto SampleRecord::json_fields() {
    using S = SampleRecord;
    return json::fields(
        json::field<&S::channels>("channels", json::Absent::null),
        json::field<&S::content_hash, codec::BoundedString>("content_hash"),
        json::nullable(json::field<&S::decode_error, codec::OptionalBoundedString>("decode_error")),
        json::field<&S::height>("height", json::Absent::null), json::field<&S::label, codec::BoundedString>("label"),
        json::field<&S::logical_path, codec::BoundedString>("logical_path"),
        json::nullable(json::field<&S::media_format, codec::OptionalBoundedString>("media_format")),
        json::field<&S::mtime_ns, codec::I128>("mtime_ns"),
        json::nullable(json::field<&S::perceptual_hash, codec::OptionalBoundedString>("perceptual_hash")),
        json::field<&S::relative_path, codec::BoundedString>("relative_path"),
        json::field<&S::size, codec::I128>("size"), json::field<&S::snapshot, codec::BoundedString>("snapshot"),
        json::field<&S::split, codec::BoundedString>("split"), json::field<&S::width>("width", json::Absent::null));
}

constexpr auto SampleMatch::json_fields() {
    using S = SampleMatch;
    return json::fields(json::field<&S::baseline_id, codec::BoundedString>("baseline_id"),
                        json::field<&S::candidate_id, codec::BoundedString>("candidate_id"),
                        json::field<&S::confidence, codec::BoundedString>("confidence"),
                        json::field<&S::distance>("distance", json::Absent::null),
                        json::field<&S::method, codec::BoundedString>("method"));
}

constexpr auto DistributionDelta::json_fields() {
    using S = DistributionDelta;
    return json::fields(json::field<&S::after_count, codec::I128>("after_count"),
                        json::field<&S::after_proportion>("after_proportion"),
                        json::field<&S::before_count, codec::I128>("before_count"),
                        json::field<&S::before_proportion>("before_proportion"),
                        json::field<&S::dimension, codec::BoundedString>("dimension"),
                        json::field<&S::key, codec::BoundedString>("key"),
                        json::field<&S::percentage_delta>("percentage_delta", json::Absent::null));
}

constexpr auto Finding::json_fields() {
    using S = Finding;
    return json::fields(json::field<&S::code, codec::BoundedString>("code"),
                        json::field<&S::evidence, codec::BoundedMap>("evidence"),
                        json::field<&S::id, codec::OptionalBoundedString>("id"),
                        json::field<&S::message, codec::BoundedString>("message"),
                        json::field<&S::sample_ids, codec::BoundedStringVec>("sample_ids"),
                        json::field<&S::severity, codec::SeverityCodec>("severity"));
}

constexpr auto PolicyResult::json_fields() {
    using S = PolicyResult;
    return json::fields(json::field<&S::effective_policy, codec::BoundedMap>("effective_policy"),
                        json::field<&S::failures, codec::BoundedStringVec>("failures"),
                        json::field<&S::status, codec::StatusCodec>("status"),
                        json::field<&S::warnings, codec::BoundedStringVec>("warnings"));
}

constexpr auto ReviewReport::json_fields() {
    using S = ReviewReport;
    return json::fields(json::field<&S::namespace_, codec::BoundedString>("namespace"),
                        json::field<&S::baseline, codec::BoundedString>("baseline"),
                        json::field<&S::candidate, codec::BoundedString>("candidate"),
                        json::field<&S::complete>("complete"),
                        json::field<&S::distributions, codec::BoundedVec<DistributionDelta>>("distributions"),
                        json::field<&S::findings, codec::BoundedVec<Finding>>("findings"),
                        json::field<&S::matches, codec::BoundedVec<SampleMatch>>("matches"),
                        json::field<&S::metadata, codec::BoundedMap>("metadata"), json::field<&S::policy>("policy"),
                        json::field<&S::samples, codec::BoundedVec<SampleRecord>>("samples"),
                        json::field<&S::schema_version>("schema_version"));
}

// Reads one report document: the records, bounds and member-name rules,
// without the document-level checks of from_json.
Result<ReviewReport> read_report_document(std::string_view text);

// Reads and validates a report file (following symbolic links).
Result<ReviewReport> load_report(const std::filesystem::path& path);

// ---------------------------------------------------------------- writing

// Generic JSON values of the records; objects are written with their keys
// sorted, so member order here does not matter.
json::Value to_value(const SampleRecord& sample);
json::Value to_value(const SampleMatch& match);
json::Value to_value(const DistributionDelta& delta);
json::Value to_value(const Finding& finding);
json::Value to_value(const PolicyResult& policy);
json::Value to_value(const ReviewReport& report);
json::Value to_value(const EvidenceMap& map);
// An array of the texts, in their order.
json::Value text_array(const std::vector<std::string>& items);

// Pretty text with two-space indentation, keys in byte order at every depth,
// no final newline.
std::string to_report_text(const json::Value& report);
inline std::string to_report_text(const ReviewReport& report) { return to_report_text(to_value(report)); }

// ---------------------------------------------------------------- canonical evidence

// Python's float repr of a report number; integer literals stay as written.
Result<std::string> python_number_lexeme(std::string_view number_text);
// The exponent rewritten as a sign and at least two digits; none when the
// text has no exponent.
Result<std::optional<std::string>> normalized_exponent(std::string_view text);
Result<std::string> canonical_scalar(const EvidenceScalar& scalar);
Result<std::string> canonical_evidence(const EvidenceValue& value);
// The lexeme as a number that prints unchanged.
Result<json::Value> canonical_number_value(std::string_view number_text);
// The canonical finding text the fingerprint hashes.
Result<std::string> canonical_finding_text(const Finding& finding);
// 64 lowercase hexadecimal digits of SHA-256 over the tag and the text.
Result<std::string> finding_fingerprint(const Finding& finding);

}  // namespace vostrel_core::review
