/*
 * Reads a review report from bounded JSON, checks it, writes it back, and gives each finding a
 * repeatable identity. A file goes through the size and UTF-8 checks, then the record codecs, then
 * the document-level checks in from_json. Evidence stays as text from start to finish: numbers
 * keep their literal, and arrays are one compact JSON string that is parsed again whenever it is
 * walked. For identities, a finding is rendered as canonical text with Python-style numbers and
 * sorted sample ids, hashed, ordered, and numbered among its duplicates. Any change to that
 * rendering changes the fingerprints, and with them the ids.
 */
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

std::string_view severity_text(Severity severity) { return json::enum_name(codec::kSeverityEnum, severity); }

std::optional<Severity> severity_from_text(std::string_view text) {
    // The index is cast straight to the enum, so kSeverityNames must list the names in the order
    // of the enumerators' values.
    if (auto index = json::find_name(codec::kSeverityNames, text)) return static_cast<Severity>(*index);
    return std::nullopt;
}

int severity_rank(Severity severity) {
    switch (severity) {
        case Severity::Error:
            return 0;
        case Severity::Warning:
            return 1;
        case Severity::Info:
            return 2;
    }
    // Reached only by a value outside the enumerators, which then sorts with the infos.
    return 2;
}

std::string_view status_text(ReviewStatus status) { return json::enum_name(codec::kStatusEnum, status); }

std::optional<ReviewStatus> status_from_text(std::string_view text) {
    // Same cast as for severities: "fail" is at index 2 and so becomes ReviewStatus::Fail. A new
    // status needs its name at the matching position.
    if (auto index = json::find_name(codec::kStatusNames, text)) return static_cast<ReviewStatus>(*index);
    return std::nullopt;
}

// ---------------------------------------------------------------- accessors

namespace {

// The map's transparent comparator lets a string_view be looked up without building a string. The
// pointer is null for a missing key and otherwise stays good only while that map entry exists.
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
    // The digit test works on the literal, not on its value: "42" passes, while "-1", "4.0" and
    // "1e3" give none even where the value is whole. The empty check is needed because all_of is
    // true for no characters.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return json::number_as_u64(text);
}

std::optional<std::string> ReviewReport::metadata_string(std::string_view key) const {
    auto* v = lookup(metadata, key);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

// ---------------------------------------------------------------- evidence values

EvidenceValue::EvidenceValue(const json::Value& value) {
    // Scalars fill only the member their type uses, and a number keeps its literal text so no
    // digits are lost. An array is flattened to compact JSON with its element count kept beside
    // it, since counting later would mean parsing.
    if (!value.is_array()) {
        type_ = value.type();
        if (value.is_bool()) flag_ = value.as_bool();
        if (value.is_number()) text_ = value.as_number_text();
        if (value.is_string()) text_ = value.as_string();
        return;
    }
    type_ = json::Type::array;
    text_ = json::to_compact(value);
    size_ = value.as_array().size();
}

EvidenceValue EvidenceValue::empty_array() {
    EvidenceValue out;
    out.type_ = json::Type::array;
    // The text must be a complete array from the start, because push_back expects a closing
    // bracket to remove.
    out.text_ = "[]";
    return out;
}

void EvidenceValue::push_back(const EvidenceScalar& scalar) {
    // Reopens the array by dropping its "]", then closes it again. Pushing 1 and then "a" takes
    // the text from [] to [1] to [1,"a"]. This must be called only on an array value: a null has
    // empty text and nothing to pop.
    text_.pop_back();
    // size_ decides the comma, so it has to stay in step with the text.
    if (size_ != 0) text_ += ',';
    json::StringSink sink(text_);
    json::Writer(sink).value(scalar);
    text_ += ']';
    ++size_;
}

// Parses the stored text afresh on each call and hands every element over as a temporary value, so
// memory use doesn't grow with the array. An error from visit ends the walk and is returned.
Status EvidenceValue::for_each_element(const std::function<Status(const EvidenceScalar&)>& visit,
                                       std::size_t max) const {
    if (!is_array()) return make_error("evidence value is not an array");
    json::Reader r(text_);
    // Steps over the opening bracket, which next_element expects to be consumed already.
    r.peek_nonspace();
    r.eat();
    bool first = true;
    // The limit is tested before next_element, so nothing more is parsed once max elements were
    // visited, and a max of 0 visits none.
    for (std::size_t seen = 0; seen < max && TRY(r.next_element(first)); ++seen) {
        EvidenceScalar element = TRY(r.read_value());
        TRY(visit(element));
    }
    return {};
}

void EvidenceValue::shrink_to_fit() { text_.shrink_to_fit(); }

EvidenceScalar EvidenceValue::as_scalar() const {
    switch (type_) {
        case json::Type::boolean:
            return flag_;
        case json::Type::number:
            // Rebuilt from the literal, so a number passes through unchanged, without a detour
            // through double.
            return json::Value::number_text(text_);
        case json::Type::string:
            return text_;
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------- reader

namespace codec {

const json::Limit kReportString{kMaxReportString,
                                "report string exceeds " + std::to_string(kMaxReportString) + " UTF-8 bytes"};
const json::Limit kEvidenceString{kMaxReportString,
                                  "evidence string exceeds " + std::to_string(kMaxReportString) + " UTF-8 bytes"};
const json::ListLimit kReportArray{
    {kMaxReportEntries, "report array exceeds " + std::to_string(kMaxReportEntries) + " entries"}};
const json::ListLimit kEvidenceArray{
    {kMaxReportEntries, "evidence array exceeds " + std::to_string(kMaxReportEntries) + " entries"}};
// Copies kReportString, so it must stay below that definition: constants in one source file are
// initialized from top to bottom.
const json::MapLimit kReportObject{
    {kMaxReportEntries, "report object exceeds " + std::to_string(kMaxReportEntries) + " entries"},
    kReportString,
    true};

namespace {

// Chooses the kind of scalar from the first byte that isn't white space, which is only peeked at,
// so the parser it hands over to still sees it. Used both for a lone value and for each array
// element.
struct Scalar {
    static Status read(json::Reader& r, EvidenceScalar& out) {
        auto p = r.peek_nonspace();
        if (!p) return r.peek_error("EOF while parsing a value");
        switch (*p) {
            case 'n':
                r.eat();
                // The "n" was consumed above, so only the rest of the word is left to match.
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
                TRY(json::read_text(r, s, kEvidenceString));
                out = std::move(s);
                return {};
            }
            // EvidenceValue can hold just a flat array, so a second level is refused here with its
            // own message.
            case '[':
                return r.custom("nested evidence arrays are not supported");
            case '{':
                return r.custom("evidence objects are not supported");
            default:
                if (*p == '-' || (*p >= '0' && *p <= '9')) {
                    // Keeps the literal as written; turning it into a double is left to
                    // python_number_lexeme.
                    out = json::Value::number_text(std::string(TRY(r.parse_number_text())));
                    return {};
                }
                return r.peek_error("expected value");
        }
    }
};

}  // namespace

namespace {

// Appends each scalar to the array's text as it is read.
struct ScalarAppender {
    // The scalar is read completely before it is appended, so a failed element leaves the array
    // text well formed.
    static Status read(json::Reader& r, EvidenceValue& array) {
        EvidenceScalar scalar;
        TRY(Scalar::read(r, scalar));
        array.push_back(scalar);
        return {};
    }
};

// ListOf over a single growing value instead of a vector of elements.
struct AppendTarget {
    // Borrowed: points at the caller's value, which must outlive the read.
    EvidenceValue* array;
    // Returns the same array every time, so the list codec's "new element" is really the whole
    // value, and ScalarAppender adds to it.
    EvidenceValue& emplace_back() { return *array; }
};

}  // namespace

Status Evidence::read(json::Reader& r, EvidenceValue& out) {
    // At the end of input the peek is empty and also differs from "[", so Scalar::read gets to
    // report the error.
    if (r.peek_nonspace() != '[') {
        EvidenceScalar scalar;
        TRY(Scalar::read(r, scalar));
        out = EvidenceValue(scalar);
        return {};
    }
    out = EvidenceValue::empty_array();
    AppendTarget target{&out};
    TRY((json::ListOf<ScalarAppender, kEvidenceArray>::read(r, target)));
    out.shrink_to_fit();
    return {};
}

void Evidence::write(json::Writer& w, const EvidenceValue& v) {
    // Scalars go out directly; array elements are parsed and passed through the writer one by one
    // rather than pasted in as stored text.
    if (!v.is_array()) return w.value(v.as_scalar());
    w.begin_array();
    (void)v.for_each_element([&](const EvidenceScalar& e) -> Status {
        w.value(e);
        return {};
    });
    w.end_array();
}

}  // namespace codec

namespace {

// The report itself is one object; the positional form is for nested records.
struct ReportObject {
    static Status read(json::Reader& r, ReviewReport& out) {
        auto p = r.peek_nonspace();
        // Refused only at the top level. Nested records use their codec directly and keep the
        // positional form. Empty input falls through to the codec, which reports it.
        if (p == '[') return r.invalid_type("struct " + std::string(ReviewReport::kJsonName));
        return json::Codec<ReviewReport>::read(r, out);
    }
};

}  // namespace

Result<ReviewReport> read_report_document(std::string_view text) {
    return json::decode<ReviewReport, ReportObject>(text);
}

std::string report_too_large_text() {
    return "report is too large (max " + std::to_string(kMaxReportBytes) + " bytes)";
}

Result<ReviewReport> ReviewReport::from_json(std::string_view text) {
    // Checked before parsing, so an oversized text costs no parsing work.
    if (text.size() > kMaxReportBytes) return make_error(report_too_large_text());
    auto report = TRY_CTX(read_report_document(text), "invalid report JSON");
    if (report.namespace_ != "vostrel") return make_error("unsupported report namespace " + report.namespace_);
    if (report.schema_version != 1)
        return make_error("unsupported report schema " + std::to_string(report.schema_version));
    // A null distance is accepted; a single negative one rejects the whole report.
    for (const auto& m : report.matches)
        if (m.distance && *m.distance < 0) return make_error("match.distance must be non-negative");
    // Both proportions must be finite, and so must percentage_delta when it is present.
    for (const auto& d : report.distributions)
        if (!std::isfinite(d.before_proportion) || !std::isfinite(d.after_proportion) ||
            (d.percentage_delta && !std::isfinite(*d.percentage_delta)))
            return make_error("distribution numbers must be finite");
    return report;
}

Result<ReviewReport> load_report(const std::filesystem::path& path) {
    // The size bound applies while loading and again in from_json, with the same message, so
    // callers that pass text directly are held to it too.
    auto bytes = TRY(fs::load_bounded(path, kMaxReportBytes, {},
                                      {.open = "cannot inspect report",
                                       .inspect = "cannot inspect report",
                                       .read = "cannot read report",
                                       .too_large = report_too_large_text()}));
    if (!utf8::is_valid(bytes)) return make_error("report is not valid UTF-8");
    return ReviewReport::from_json(bytes);
}

// ---------------------------------------------------------------- writing

json::Value to_value(const EvidenceMap& map) { return json::to_value<EvidenceMap, codec::BoundedMap>(map); }
json::Value to_value(const SampleRecord& s) { return json::to_value(s); }
json::Value to_value(const SampleMatch& m) { return json::to_value(m); }
json::Value to_value(const DistributionDelta& d) { return json::to_value(d); }
json::Value to_value(const Finding& f) { return json::to_value(f); }
json::Value to_value(const PolicyResult& p) { return json::to_value(p); }
json::Value to_value(const ReviewReport& r) { return json::to_value(r); }

json::Value text_array(const std::vector<std::string>& items) {
    json::Array out;
    out.reserve(items.size());
    for (const auto& s : items) out.emplace_back(s);
    return json::Value(std::move(out));
}

std::string to_report_text(const json::Value& report) { return json::to_pretty(report, json::KeyOrder::sorted); }

// ---------------------------------------------------------------- canonical evidence

Result<std::optional<std::string>> normalized_exponent(std::string_view text) {
    // Rewrites only the exponent and leaves the mantissa alone: "1e16" becomes "1e+16", "1.5E-7"
    // becomes "1.5e-07", and "1e100" becomes "1e+100". Text without an exponent gives an empty
    // optional, which is not an error.
    std::size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos) return std::optional<std::string>{};
    std::string_view rest = text.substr(e + 1);
    bool negative = false;
    // The sign is removed by hand because from_chars does not accept a leading plus.
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    std::int32_t magnitude = 0;
    if (rest.empty()) return make_error("invalid number exponent");
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
    // The digits must run to the end of the text and fit 32 bits. The negative test catches a
    // second sign, as in "e--5", which from_chars would read as -5.
    if (ec != std::errc() || end != rest.data() + rest.size() || magnitude < 0)
        return make_error("invalid number exponent");
    char digits[16];
    // Pads to two digits but never cuts: the largest 32-bit value has ten, which fits the buffer.
    std::snprintf(digits, sizeof digits, "%02d", static_cast<int>(magnitude));
    std::string out(text.substr(0, e));
    out += 'e';
    out += negative ? '-' : '+';
    out += digits;
    return std::optional<std::string>(std::move(out));
}

Result<std::string> python_number_lexeme(std::string_view number_text) {
    // Integers skip the double entirely, since a long one would lose digits there; Python integers
    // have no such limit.
    if (number_text.find_first_of(".eE") == std::string_view::npos) return std::string(number_text);
    if (!json::is_number_text(number_text)) return make_error("evidence number is out of range");
    auto value = json::number_as_double(number_text);
    if (!value || !std::isfinite(*value)) return make_error("evidence numbers must be finite");
    auto shortest = json::format_double(*value);
    if (!shortest) return make_error("evidence numbers must be finite");
    std::string text = std::move(*shortest);
    // The exponent was just found, so the optional is sure to hold a value and can be
    // dereferenced.
    if (text.find('e') != std::string::npos) return std::move(*TRY(normalized_exponent(text)));
    double magnitude = std::fabs(*value);
    // Python's repr uses plain decimals from 0.0001 up to, but not including, 1e16. Zero has to
    // leave here too: the code below looks for a nonzero digit and would find none.
    if (magnitude == 0 || (magnitude >= 0.0001 && magnitude < 1e16)) return text;
    // A small magnitude written as 0.000ddd: rewrite as d[.dd]e-XX.
    std::string_view body = text;
    std::string sign;
    if (!body.empty() && body[0] == '-') {
        sign = "-";
        body.remove_prefix(1);
    }
    body.remove_prefix(2);  // "0."
    // For -0.0000125 the sign is set aside and the body is "0000125": four zeros, then digits
    // "125". The exponent is -4 - 1 = -5, giving "-1.25e-5", which normalized_exponent pads to
    // "-1.25e-05".
    std::size_t zeros = body.find_first_not_of('0');
    std::string_view digits = body.substr(zeros);
    std::string sci = sign;
    sci += digits[0];
    // A single digit takes no point, so 0.00001 becomes "1e-05" and not "1.e-05".
    if (digits.size() > 1) {
        sci += '.';
        sci.append(digits.substr(1));
    }
    sci += 'e';
    sci += std::to_string(-static_cast<long>(zeros) - 1);
    return std::move(*TRY(normalized_exponent(sci)));
}

namespace {

// Evidence as Python's json.dumps writes it, numbers in their repr.
Status write_canonical_scalar(json::Writer& w, const EvidenceScalar& scalar) {
    switch (scalar.type()) {
        case json::Type::null:
            w.null();
            return {};
        case json::Type::boolean:
            w.boolean(scalar.as_bool());
            return {};
        case json::Type::number:
            // Only numbers are rewritten, so literals of the same double, such as 1.50 and 1.5e0,
            // give the same canonical text and hash.
            w.number_text(TRY(python_number_lexeme(scalar.as_number_text())));
            return {};
        case json::Type::string:
            w.string(scalar.as_string());
            return {};
        default:
            return make_error("evidence value is not a scalar");
    }
}

Status write_canonical_evidence(json::Writer& w, const EvidenceValue& value) {
    if (!value.is_array()) return write_canonical_scalar(w, value.as_scalar());
    w.begin_array();
    // An element that fails leaves the array unclosed in the writer; the caller drops that text
    // with the error.
    TRY(value.for_each_element([&](const EvidenceScalar& e) { return write_canonical_scalar(w, e); }));
    w.end_array();
    return {};
}

template <class Write>
Result<std::string> written(Write write) {
    // Local to the call, so when the write fails the partial text is discarded and only the error
    // gets out.
    std::string out;
    json::StringSink sink(out);
    json::Writer w(sink);
    TRY(write(w));
    return out;
}

}  // namespace

Result<std::string> canonical_scalar(const EvidenceScalar& scalar) {
    return written([&](json::Writer& w) { return write_canonical_scalar(w, scalar); });
}

Result<std::string> canonical_evidence(const EvidenceValue& value) {
    return written([&](json::Writer& w) { return write_canonical_evidence(w, value); });
}

Result<json::Value> canonical_number_value(std::string_view number_text) {
    return json::Value::number_text(TRY(python_number_lexeme(number_text)));
}

namespace {

// Works on a copy because the finding is const and the report keeps its own order. Duplicates
// stay, so they count toward the fingerprint.
std::vector<std::string> sorted_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> out = ids;
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::string> canonical_text_with(const Finding& f, const std::vector<std::string>& sorted) {
    return written([&](json::Writer& w) -> Status {
        // The keys are written by hand in byte order, and the evidence map iterates in that order
        // too; moving one would change the fingerprints. The finding's own id is left out, so
        // filling it in does not alter the hash.
        w.begin_object();
        w.key("code");
        w.string(f.code);
        w.key("evidence");
        w.begin_object();
        for (const auto& [key, value] : f.evidence) {
            w.key(key);
            TRY(write_canonical_evidence(w, value));
        }
        w.end_object();
        w.key("message");
        w.string(f.message);
        w.key("sample_ids");
        w.begin_array();
        for (const auto& id : sorted) w.string(id);
        w.end_array();
        w.key("severity");
        w.string(severity_text(f.severity));
        w.end_object();
        return {};
    });
}

// Takes the ids already sorted, so indexed_findings can use one sorted copy for both hashing and
// ordering. The tag is hashed ahead of the text, so the digest differs from a plain SHA-256 of the
// canonical text.
Result<std::string> fingerprint_with(const Finding& f, const std::vector<std::string>& sorted) {
    std::string text = TRY(canonical_text_with(f, sorted));
    sha256::Hasher hasher;
    hasher.update(core::kFindingV1.tag);
    hasher.update(text);
    return hasher.finalize_hex();
}

}  // namespace

Result<std::string> canonical_finding_text(const Finding& finding) {
    return canonical_text_with(finding, sorted_ids(finding.sample_ids));
}

Result<std::string> finding_fingerprint(const Finding& finding) {
    return fingerprint_with(finding, sorted_ids(finding.sample_ids));
}

Result<std::vector<IndexedFinding>> ReviewReport::indexed_findings() const {
    // Holds the costly parts of the ordering so that the comparator doesn't compute them again for
    // each comparison. The finding is pointed to, not copied.
    struct Prepared {
        std::string fingerprint;
        std::vector<std::string> sorted_ids;
        const Finding* finding;
    };
    std::vector<Prepared> prepared;
    prepared.reserve(findings.size());
    for (const auto& f : findings) {
        auto ids = sorted_ids(f.sample_ids);
        // One finding that can't be rendered, for example because of a non-finite number, fails
        // the whole call.
        auto fp = TRY(fingerprint_with(f, ids));
        prepared.push_back(Prepared{std::move(fp), std::move(ids), &f});
    }
    // Orders by severity, code, sorted sample ids and message. The fingerprint comes last and
    // separates findings that differ only in evidence; full ties keep their report order.
    std::stable_sort(prepared.begin(), prepared.end(), [](const Prepared& a, const Prepared& b) {
        int ra = severity_rank(a.finding->severity), rb = severity_rank(b.finding->severity);
        if (ra != rb) return ra < rb;
        if (int c = a.finding->code.compare(b.finding->code)) return c < 0;
        if (a.sorted_ids != b.sorted_ids) return a.sorted_ids < b.sorted_ids;
        if (int c = a.finding->message.compare(b.finding->message)) return c < 0;
        return a.fingerprint < b.fingerprint;
    });
    // The keys are views into the fingerprints held by prepared, so the map is filled only after
    // sorting, and prepared must not change while it is in use.
    std::unordered_map<std::string_view, std::uint32_t> counters;
    counters.reserve(prepared.size());
    std::vector<IndexedFinding> out;
    out.reserve(prepared.size());
    for (const auto& p : prepared) {
        // A new key starts at zero, so the first finding with a fingerprint gets _0001 and an
        // identical second one _0002. Counting follows the sorted order, not the report's.
        std::uint32_t n = ++counters[p.fingerprint];
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%04u", n);
        std::string id(core::kFindingV1.prefix);
        id += '_';
        // The id shows the first 20 of the 64 digits, while the counter above uses the whole
        // fingerprint.
        id.append(p.fingerprint, 0, 20);
        id += suffix;
        // The pointer leads into this report's findings, so the result is usable only while the
        // report lives and that vector is not changed.
        out.push_back(IndexedFinding{std::move(id), p.finding});
    }
    return out;
}

}  // namespace vostrel_core::review
