#include "review/report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "core/identity.hpp"
#include "platform/json/number.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/hash/sha256.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::review {

// ---------------------------------------------------------------- enums

std::string_view severity_text(Severity severity) {
    switch (severity) {
        case Severity::Error: return "error";
        case Severity::Warning: return "warning";
        case Severity::Info: return "info";
    }
    return "info";
}

std::optional<Severity> severity_from_text(std::string_view text) {
    if (text == "error") return Severity::Error;
    if (text == "warning") return Severity::Warning;
    if (text == "info") return Severity::Info;
    return std::nullopt;
}

int severity_rank(Severity severity) {
    switch (severity) {
        case Severity::Error: return 0;
        case Severity::Warning: return 1;
        case Severity::Info: return 2;
    }
    return 2;
}

std::string_view status_text(ReviewStatus status) {
    switch (status) {
        case ReviewStatus::Pass: return "pass";
        case ReviewStatus::Warn: return "warn";
        case ReviewStatus::Fail: return "fail";
        case ReviewStatus::Incomplete: return "incomplete";
    }
    return "incomplete";
}

std::optional<ReviewStatus> status_from_text(std::string_view text) {
    if (text == "pass") return ReviewStatus::Pass;
    if (text == "warn") return ReviewStatus::Warn;
    if (text == "fail") return ReviewStatus::Fail;
    if (text == "incomplete") return ReviewStatus::Incomplete;
    return std::nullopt;
}

// ---------------------------------------------------------------- accessors

namespace {

const EvidenceValue* lookup(const EvidenceMap& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> Finding::evidence_string(std::string_view key) const {
    auto* v = lookup(evidence, key);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

std::optional<bool> Finding::evidence_bool(std::string_view key) const {
    auto* v = lookup(evidence, key);
    if (v && v->is_bool()) return v->as_bool();
    return std::nullopt;
}

std::optional<std::uint64_t> Finding::evidence_usize(std::string_view key) const {
    auto* v = lookup(evidence, key);
    if (!v || !v->is_number()) return std::nullopt;
    const std::string& text = v->as_number_text();
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return json::number_as_u64(text);
}

std::optional<std::string> ReviewReport::metadata_string(std::string_view key) const {
    auto* v = lookup(metadata, key);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

// ---------------------------------------------------------------- reader

namespace {

const std::string kReportStringTooLong =
    "report string exceeds " + std::to_string(kMaxReportString) + " UTF-8 bytes";
const std::string kEvidenceStringTooLong =
    "evidence string exceeds " + std::to_string(kMaxReportString) + " UTF-8 bytes";
const std::string kReportArrayTooLong = "report array exceeds " + std::to_string(kMaxReportEntries) + " entries";
const std::string kEvidenceArrayTooLong = "evidence array exceeds " + std::to_string(kMaxReportEntries) + " entries";
const std::string kReportObjectTooLong = "report object exceeds " + std::to_string(kMaxReportEntries) + " entries";

constexpr std::string_view kSeverityNames[] = {"error", "warning", "info"};
constexpr std::string_view kStatusNames[] = {"pass", "warn", "fail", "incomplete"};

// A string at the cursor; refused past the text bound.
Status read_bounded_text(json::Reader& r, std::string& out, const std::string& too_long) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '"') return r.invalid_type("a string");
    r.eat();
    std::string scratch;
    auto s = TRY(r.parse_string(scratch));
    if (s.size() > kMaxReportString) return r.custom(too_long);
    out.assign(s);
    return {};
}

// Walks an array, calling element(r) for each entry up to the entry bound.
template <class F>
Status read_bounded_array(json::Reader& r, const std::string& too_many, F&& element) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '[') return r.invalid_type("a sequence");
    TRY(r.enter());
    r.eat();
    Status body = [&]() -> Status {
        bool first = true;
        std::size_t count = 0;
        while (TRY(r.next_element(first))) {
            if (++count > kMaxReportEntries) return r.custom(too_many);
            TRY(element(r));
        }
        return {};
    }();
    r.leave();
    Status closing = r.end_array();
    if (!body) return r.fix(std::move(body).error());
    return closing;
}

Status read_evidence_scalar(json::Reader& r, EvidenceScalar& out) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    switch (*p) {
        case 'n':
            r.eat();
            TRY(r.parse_ident("ull"));
            out = nullptr;
            return {};
        case 't':
        case 'f': {
            bool b = false;
            TRY(json::Codec<bool>::read(r, b));
            out = b;
            return {};
        }
        case '"': {
            std::string s;
            TRY(read_bounded_text(r, s, kEvidenceStringTooLong));
            out = std::move(s);
            return {};
        }
        case '[': return r.custom("nested evidence arrays are not supported");
        case '{': return r.custom("evidence objects are not supported");
        default:
            if (*p == '-' || (*p >= '0' && *p <= '9')) {
                out = json::Value::number_text(std::string(TRY(r.parse_number_text())));
                return {};
            }
            return r.peek_error("expected value");
    }
}

template <class E>
Status read_named(json::Reader& r, std::span<const std::string_view> names, std::string_view type_name, E& out) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '"' && *p != '{') return r.invalid_type(type_name);
    std::size_t index = 0;
    TRY(json::read_enum_index(r, names, index));
    out = static_cast<E>(index);
    return {};
}

}  // namespace

namespace codec {

Status BoundedString::read(json::Reader& r, std::string& out) { return read_bounded_text(r, out, kReportStringTooLong); }

Status BoundedStringVec::read(json::Reader& r, std::vector<std::string>& out) {
    return read_bounded_array(r, kReportArrayTooLong, [&](json::Reader& rr) -> Status {
        return read_bounded_text(rr, out.emplace_back(), kReportStringTooLong);
    });
}

void BoundedStringVec::write(json::Writer& w, const std::vector<std::string>& v) {
    w.begin_array();
    for (const auto& s : v) w.string(s);
    w.end_array();
}

Status OptionalBoundedString::read(json::Reader& r, std::optional<std::string>& out) {
    if (r.peek_nonspace() == 'n') {
        r.eat();
        TRY(r.parse_ident("ull"));
        out.reset();
        return {};
    }
    return read_bounded_text(r, out.emplace(), kReportStringTooLong);
}

void OptionalBoundedString::write(json::Writer& w, const std::optional<std::string>& v) {
    if (v)
        w.string(*v);
    else
        w.null();
}

Status Evidence::read(json::Reader& r, EvidenceValue& out) {
    auto p = r.peek_nonspace();
    if (p != '[') return read_evidence_scalar(r, out);
    json::Array items;
    TRY(read_bounded_array(r, kEvidenceArrayTooLong,
                           [&](json::Reader& rr) -> Status { return read_evidence_scalar(rr, items.emplace_back()); }));
    out = json::Value(std::move(items));
    return {};
}

Status BoundedMap::read(json::Reader& r, EvidenceMap& out) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '{') return r.invalid_type("a map");
    TRY(r.enter());
    r.eat();
    Status body = [&]() -> Status {
        bool first = true;
        std::string scratch;
        std::string_view key;
        std::size_t count = 0;
        while (TRY(r.next_key(first, scratch, key))) {
            if (key.size() > kMaxReportString) return r.custom(kReportStringTooLong);
            if (++count > kMaxReportEntries) return r.custom(kReportObjectTooLong);
            if (out.contains(key)) return r.custom("duplicate map key " + json_quoted(key));
            std::string k(key);
            TRY(r.object_colon());
            EvidenceValue value;
            TRY(Evidence::read(r, value));
            out.emplace(std::move(k), std::move(value));
        }
        return {};
    }();
    r.leave();
    Status closing = r.end_object();
    if (!body) return r.fix(std::move(body).error());
    return closing;
}

void BoundedMap::write(json::Writer& w, const EvidenceMap& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
        w.key(k);
        w.value(e);
    }
    w.end_object();
}

Status I128::read(json::Reader& r, Int128& out) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '-' && (*p < '0' || *p > '9')) return r.invalid_type("i128");
    std::size_t start = r.index();
    std::string_view text = TRY(r.parse_number_text());
    if (!json::is_integer_text(text)) {
        // Re-read as serde classifies it for the message.
        json::Reader again(r.text());
        while (again.index() < start) again.eat();
        auto n = TRY(again.parse_number());
        return r.custom("invalid type: " + json::unexpected_number(n) + ", expected i128");
    }
    bool negative = text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    unsigned __int128 magnitude = 0;
    const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 127) - (negative ? 0 : 1);
    for (char c : digits) {
        unsigned d = static_cast<unsigned>(c - '0');
        if (magnitude > (limit - d) / 10) return r.custom("number out of range");
        magnitude = magnitude * 10 + d;
    }
    out = negative ? static_cast<Int128>(-magnitude) : static_cast<Int128>(magnitude);
    return {};
}

void I128::write(json::Writer& w, const Int128& v) { w.number_text(int128_text(v)); }

Status SeverityCodec::read(json::Reader& r, Severity& out) {
    return read_named(r, kSeverityNames, "enum Severity", out);
}
void SeverityCodec::write(json::Writer& w, const Severity& v) { w.string(severity_text(v)); }

Status StatusCodec::read(json::Reader& r, ReviewStatus& out) {
    return read_named(r, kStatusNames, "enum ReviewStatus", out);
}
void StatusCodec::write(json::Writer& w, const ReviewStatus& v) { w.string(status_text(v)); }

template <class T>
Status BoundedVec<T>::read(json::Reader& r, std::vector<T>& out) {
    return read_bounded_array(r, kReportArrayTooLong,
                              [&](json::Reader& rr) -> Status { return json::Codec<T>::read(rr, out.emplace_back()); });
}

template struct BoundedVec<SampleRecord>;
template struct BoundedVec<SampleMatch>;
template struct BoundedVec<DistributionDelta>;
template struct BoundedVec<Finding>;

}  // namespace codec

Result<ReviewReport> read_report_document(std::string_view text) { return json::decode<ReviewReport>(text); }

std::string report_too_large_text() {
    return "report is too large (max " + std::to_string(kMaxReportBytes) + " bytes)";
}

Result<ReviewReport> ReviewReport::from_json(std::string_view text) {
    if (text.size() > kMaxReportBytes) return make_error(report_too_large_text());
    auto report = TRY_CTX(read_report_document(text), "invalid report JSON");
    if (report.namespace_ != "vostrel") return make_error("unsupported report namespace " + report.namespace_);
    if (report.schema_version != 1)
        return make_error("unsupported report schema " + std::to_string(report.schema_version));
    for (const auto& m : report.matches)
        if (m.distance && *m.distance < 0) return make_error("match.distance must be non-negative");
    for (const auto& d : report.distributions)
        if (!std::isfinite(d.before_proportion) || !std::isfinite(d.after_proportion) ||
            (d.percentage_delta && !std::isfinite(*d.percentage_delta)))
            return make_error("distribution numbers must be finite");
    return report;
}

Result<ReviewReport> load_report(const std::filesystem::path& path) {
    auto bytes = TRY(fs::load_bounded(path, kMaxReportBytes, {},
                                      {.open = "cannot inspect report",
                                       .inspect = "cannot inspect report",
                                       .read = "cannot read report",
                                       .too_large = report_too_large_text()}));
    if (!utf8::is_valid(bytes)) return make_error("report is not valid UTF-8");
    return ReviewReport::from_json(bytes);
}

// ---------------------------------------------------------------- writing

std::string int128_text(Int128 value) {
    if (value == 0) return "0";
    bool negative = value < 0;
    // Work on the unsigned magnitude so the minimum value does not overflow.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value)
                                           : static_cast<unsigned __int128>(value);
    std::string digits;
    while (magnitude > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

namespace {

json::Value optional_int(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value int128_value(Int128 v) { return json::Value::number_text(int128_text(v)); }

json::Value text_array(const std::vector<std::string>& items) {
    json::Array out;
    out.reserve(items.size());
    for (const auto& s : items) out.emplace_back(s);
    return json::Value(std::move(out));
}

template <class T>
json::Value record_array(const std::vector<T>& items) {
    json::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(to_value(item));
    return json::Value(std::move(out));
}

}  // namespace

json::Value to_value(const EvidenceMap& map) {
    json::Object o;
    for (const auto& [k, v] : map) o.push_back(k, v);
    return json::Value(std::move(o));
}

json::Value to_value(const SampleRecord& s) {
    json::Object o;
    o.push_back("channels", optional_int(s.channels));
    o.push_back("content_hash", s.content_hash);
    o.push_back("decode_error", optional_text(s.decode_error));
    o.push_back("height", optional_int(s.height));
    o.push_back("label", s.label);
    o.push_back("logical_path", s.logical_path);
    o.push_back("media_format", optional_text(s.media_format));
    o.push_back("mtime_ns", int128_value(s.mtime_ns));
    o.push_back("perceptual_hash", optional_text(s.perceptual_hash));
    o.push_back("relative_path", s.relative_path);
    o.push_back("size", int128_value(s.size));
    o.push_back("snapshot", s.snapshot);
    o.push_back("split", s.split);
    o.push_back("width", optional_int(s.width));
    return json::Value(std::move(o));
}

json::Value to_value(const SampleMatch& m) {
    json::Object o;
    o.push_back("baseline_id", m.baseline_id);
    o.push_back("candidate_id", m.candidate_id);
    o.push_back("confidence", m.confidence);
    o.push_back("distance", optional_int(m.distance));
    o.push_back("method", m.method);
    return json::Value(std::move(o));
}

json::Value to_value(const DistributionDelta& d) {
    json::Object o;
    o.push_back("after_count", int128_value(d.after_count));
    o.push_back("after_proportion", d.after_proportion);
    o.push_back("before_count", int128_value(d.before_count));
    o.push_back("before_proportion", d.before_proportion);
    o.push_back("dimension", d.dimension);
    o.push_back("key", d.key);
    o.push_back("percentage_delta", d.percentage_delta ? json::Value(*d.percentage_delta) : json::Value());
    return json::Value(std::move(o));
}

json::Value to_value(const Finding& f) {
    json::Object o;
    o.push_back("code", f.code);
    o.push_back("evidence", to_value(f.evidence));
    if (f.id) o.push_back("id", *f.id);
    o.push_back("message", f.message);
    o.push_back("sample_ids", text_array(f.sample_ids));
    o.push_back("severity", severity_text(f.severity));
    return json::Value(std::move(o));
}

json::Value to_value(const PolicyResult& p) {
    json::Object o;
    o.push_back("effective_policy", to_value(p.effective_policy));
    o.push_back("failures", text_array(p.failures));
    o.push_back("status", status_text(p.status));
    o.push_back("warnings", text_array(p.warnings));
    return json::Value(std::move(o));
}

json::Value to_value(const ReviewReport& r) {
    json::Object o;
    o.push_back("baseline", r.baseline);
    o.push_back("candidate", r.candidate);
    o.push_back("complete", r.complete);
    o.push_back("distributions", record_array(r.distributions));
    o.push_back("findings", record_array(r.findings));
    o.push_back("matches", record_array(r.matches));
    o.push_back("metadata", to_value(r.metadata));
    o.push_back("namespace", r.namespace_);
    o.push_back("policy", to_value(r.policy));
    o.push_back("samples", record_array(r.samples));
    o.push_back("schema_version", static_cast<unsigned>(r.schema_version));
    return json::Value(std::move(o));
}

std::string to_report_text(const json::Value& report) {
    return json::to_pretty(report, json::KeyOrder::sorted);
}

// ---------------------------------------------------------------- canonical evidence

std::string json_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    json::StringSink sink(out);
    json::escape_string(text, sink);
    out.push_back('"');
    return out;
}

Result<std::optional<std::string>> normalized_exponent(std::string_view text) {
    std::size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos) return std::optional<std::string>{};
    std::string_view rest = text.substr(e + 1);
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    std::int32_t magnitude = 0;
    if (rest.empty()) return make_error("invalid number exponent");
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
    if (ec != std::errc() || end != rest.data() + rest.size() || magnitude < 0)
        return make_error("invalid number exponent");
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02d", static_cast<int>(magnitude));
    std::string out(text.substr(0, e));
    out += 'e';
    out += negative ? '-' : '+';
    out += digits;
    return std::optional<std::string>(std::move(out));
}

Result<std::string> python_number_lexeme(std::string_view number_text) {
    if (number_text.find_first_of(".eE") == std::string_view::npos) return std::string(number_text);
    if (!json::is_number_text(number_text)) return make_error("evidence number is out of range");
    auto value = json::number_as_double(number_text);
    if (!value || !std::isfinite(*value)) return make_error("evidence numbers must be finite");
    auto shortest = json::format_double(*value);
    if (!shortest) return make_error("evidence numbers must be finite");
    std::string text = std::move(*shortest);
    if (text.find('e') != std::string::npos) return std::move(*TRY(normalized_exponent(text)));
    double magnitude = std::fabs(*value);
    if (magnitude == 0 || (magnitude >= 0.0001 && magnitude < 1e16)) return text;
    // A small magnitude written as 0.000ddd: rewrite as d[.dd]e-XX.
    std::string_view body = text;
    std::string sign;
    if (!body.empty() && body[0] == '-') {
        sign = "-";
        body.remove_prefix(1);
    }
    body.remove_prefix(2);  // "0."
    std::size_t zeros = body.find_first_not_of('0');
    std::string_view digits = body.substr(zeros);
    std::string sci = sign;
    sci += digits[0];
    if (digits.size() > 1) {
        sci += '.';
        sci.append(digits.substr(1));
    }
    sci += 'e';
    sci += std::to_string(-static_cast<long>(zeros) - 1);
    return std::move(*TRY(normalized_exponent(sci)));
}

Result<std::string> canonical_scalar(const EvidenceScalar& scalar) {
    switch (scalar.type()) {
        case json::Type::null: return std::string("null");
        case json::Type::boolean: return std::string(scalar.as_bool() ? "true" : "false");
        case json::Type::number: return python_number_lexeme(scalar.as_number_text());
        case json::Type::string: return json_quoted(scalar.as_string());
        default: return make_error("evidence value is not a scalar");
    }
}

Result<std::string> canonical_evidence(const EvidenceValue& value) {
    if (!value.is_array()) return canonical_scalar(value);
    std::string out = "[";
    bool first = true;
    for (const auto& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        out += TRY(canonical_scalar(element));
    }
    out += ']';
    return out;
}

Result<json::Value> canonical_number_value(std::string_view number_text) {
    return json::Value::number_text(TRY(python_number_lexeme(number_text)));
}

namespace {

std::vector<std::string> sorted_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out = ids;
    std::sort(out.begin(), out.end());
    return out;
}

std::string canonical_text_with(const Finding& f, const std::vector<std::string>& sorted, Status& status) {
    std::string out = "{\"code\":";
    out += json_quoted(f.code);
    out += ",\"evidence\":{";
    bool first = true;
    for (const auto& [key, value] : f.evidence) {
        if (!first) out += ',';
        first = false;
        out += json_quoted(key);
        out += ':';
        auto rendered = canonical_evidence(value);
        if (!rendered) {
            status = std::move(rendered).error();
            return {};
        }
        out += *rendered;
    }
    out += "},\"message\":";
    out += json_quoted(f.message);
    out += ",\"sample_ids\":[";
    first = true;
    for (const auto& id : sorted) {
        if (!first) out += ',';
        first = false;
        out += json_quoted(id);
    }
    out += "],\"severity\":";
    out += json_quoted(severity_text(f.severity));
    out += '}';
    return out;
}

Result<std::string> fingerprint_with(const Finding& f, const std::vector<std::string>& sorted) {
    Status status;
    std::string text = canonical_text_with(f, sorted, status);
    if (!status) return std::move(status).error();
    sha256::Hasher hasher;
    hasher.update(core::kFindingV1.tag);
    hasher.update(text);
    return hasher.finalize_hex();
}

}  // namespace

Result<std::string> canonical_finding_text(const Finding& finding) {
    Status status;
    std::string text = canonical_text_with(finding, sorted_ids(finding.sample_ids), status);
    if (!status) return std::move(status).error();
    return text;
}

Result<std::string> finding_fingerprint(const Finding& finding) {
    return fingerprint_with(finding, sorted_ids(finding.sample_ids));
}

Result<std::vector<IndexedFinding>> ReviewReport::indexed_findings() const {
    struct Prepared {
        std::string fingerprint;
        std::vector<std::string> sorted_ids;
        const Finding* finding;
    };
    std::vector<Prepared> prepared;
    prepared.reserve(findings.size());
    for (const auto& f : findings) {
        auto ids = sorted_ids(f.sample_ids);
        auto fp = TRY(fingerprint_with(f, ids));
        prepared.push_back(Prepared{std::move(fp), std::move(ids), &f});
    }
    std::stable_sort(prepared.begin(), prepared.end(), [](const Prepared& a, const Prepared& b) {
        int ra = severity_rank(a.finding->severity), rb = severity_rank(b.finding->severity);
        if (ra != rb) return ra < rb;
        if (int c = a.finding->code.compare(b.finding->code)) return c < 0;
        if (a.sorted_ids != b.sorted_ids) return a.sorted_ids < b.sorted_ids;
        if (int c = a.finding->message.compare(b.finding->message)) return c < 0;
        return a.fingerprint < b.fingerprint;
    });
    std::unordered_map<std::string_view, std::uint32_t> counters;
    counters.reserve(prepared.size());
    std::vector<IndexedFinding> out;
    out.reserve(prepared.size());
    for (const auto& p : prepared) {
        std::uint32_t n = ++counters[p.fingerprint];
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%04u", n);
        std::string id(core::kFindingV1.prefix);
        id += '_';
        id.append(p.fingerprint, 0, 20);
        id += suffix;
        out.push_back(IndexedFinding{std::move(id), p.finding});
    }
    return out;
}

}  // namespace vostrel_core::review
