/*
 * Answers queries on a finished review report with JSON documents: a filtered page of findings, a
 * single finding by ID, or a short summary trimmed towards a character budget. Each query first
 * asks the report for its indexed findings, which pair an ID with a pointer to the finding, and
 * passes on an error from that step. Items are then rendered in full by finding_payload or
 * shortened by compact_finding_payload. Both show the severity recorded on the finding next to the
 * one the policy gives it.
 */
#include "review/report_query.hpp"

#include <algorithm>
#include <set>

#include "platform/utf8.hpp"

namespace vostrel_core::review {

namespace {

std::string_view status_of(const ReviewReport& r) { return review::status_text(r.policy.status); }

// Numbers print as their lexeme; anything else as read.
Result<json::Value> convert_scalar(const review::EvidenceScalar& v) {
    if (v.is_number()) return review::canonical_number_value(v.as_number_text());
    return v;
}

// Arrays stay text: their written form, numbers in their lexeme.
Result<json::Value> convert_evidence(const review::EvidenceValue& v) {
    if (!v.is_array()) return convert_scalar(v.as_scalar());
    return json::Value::raw_text(TRY(review::canonical_evidence(v)));
}

// Sorts a copy because the report is const and keeps its own order.
std::vector<std::string> sorted_copy(const std::vector<std::string>& ids) {
    std::vector<std::string> out = ids;
    std::sort(out.begin(), out.end());
    return out;
}

// Unicode scalar values of valid UTF-8: every byte that is not a
// continuation byte starts one.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes have 10 as their top two bits. The letter é takes two bytes, C3 A9, and
    // only the first is counted.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

// Goes into the page and single-finding documents; compact_summary builds its own variant with
// shortened baseline and candidate texts.
json::Value report_descriptor(const ReviewReport& r) {
    json::Object o;
    o.push_back("baseline", r.baseline);
    o.push_back("candidate", r.candidate);
    o.push_back("complete", r.complete);
    o.push_back("schema_version", static_cast<unsigned>(r.schema_version));
    o.push_back("status", status_of(r));
    return json::Value(std::move(o));
}

// The policy map can also hold entries that are not text, such as the numeric thresholds, so an
// entry counts only if it is a string. Otherwise the finding's own severity applies.
std::string effective_severity(const ReviewReport& r, const review::Finding& f) {
    auto it = r.policy.effective_policy.find(f.code);
    if (it != r.policy.effective_policy.end() && it->second.is_string()) return it->second.as_string();
    return std::string(review::severity_text(f.severity));
}

// One evidence value that cannot be converted fails the whole payload, and with it the page that
// list_findings is building.
Result<json::Value> finding_payload(const ReviewReport& r, const IndexedFinding& indexed) {
    const review::Finding& f = *indexed.finding;
    json::Object evidence;
    for (const auto& [k, v] : f.evidence) evidence.push_back(k, TRY(convert_evidence(v)));
    json::Object o;
    o.push_back("code", f.code);
    o.push_back("effective_severity", effective_severity(r, f));
    o.push_back("evidence", json::Value(std::move(evidence)));
    o.push_back("id", indexed.id);
    o.push_back("message", f.message);
    o.push_back("sample_ids", text_array(sorted_copy(f.sample_ids)));
    o.push_back("severity", review::severity_text(f.severity));
    return json::Value(std::move(o));
}

// A finding must pass both filters, and within a filter any listed value will do. An empty filter
// lets everything through.
Result<json::Value> list_findings(const ReviewReport& r, const std::vector<Severity>& severities,
                                  const std::vector<std::string>& codes, std::int64_t offset, std::int64_t limit) {
    if (offset < 0) return make_error("offset must be non-negative");
    if (limit < 1 || limit > kMaxPageLimit)
        return make_error("limit must be between 1 and " + std::to_string(kMaxPageLimit));
    // Sets drop repeated filter values, so the filters echoed in the result list each value once.
    std::set<Severity> severity_set(severities.begin(), severities.end());
    std::set<std::string, std::less<>> code_set(codes.begin(), codes.end());

    auto indexed = TRY(r.indexed_findings());
    std::vector<const IndexedFinding*> kept;
    for (const auto& item : indexed) {
        const auto& f = *item.finding;
        // Compares the severity recorded on the finding, not the effective one: a finding recorded
        // as info that the policy treats as an error is not returned for error.
        if (!severity_set.empty() && !severity_set.contains(f.severity)) continue;
        if (!code_set.empty() && !code_set.contains(f.code)) continue;
        // These pointers lead into indexed, which has to stay untouched until the page is built.
        kept.push_back(&item);
    }
    const auto total = static_cast<std::uint64_t>(kept.size());
    // An offset past the end is clamped and gives an empty page, not an error. With 12 findings
    // kept, offset 10 and limit 5, start is 10 and end is 12, so two are returned and has_more is
    // false.
    const auto start = std::min(static_cast<std::uint64_t>(offset), total);
    const auto end = std::min(start + static_cast<std::uint64_t>(limit), total);
    json::Array page;
    for (auto i = start; i < end; ++i) page.push_back(TRY(finding_payload(r, *kept[i])));

    std::vector<Severity> ranked(severity_set.begin(), severity_set.end());
    // The set is ordered by enum value; the echoed list follows severity_rank instead.
    std::sort(ranked.begin(), ranked.end(),
              [](Severity a, Severity b) { return review::severity_rank(a) < review::severity_rank(b); });
    json::Array severity_texts;
    for (Severity s : ranked) severity_texts.emplace_back(review::severity_text(s));
    json::Array code_texts;
    for (const auto& c : code_set) code_texts.emplace_back(c);

    json::Object filters;
    filters.push_back("codes", json::Value(std::move(code_texts)));
    filters.push_back("severities", json::Value(std::move(severity_texts)));
    json::Object page_info;
    page_info.push_back("has_more", start + static_cast<std::uint64_t>(limit) < total);
    page_info.push_back("limit", limit);
    // Echoes the offset as requested, before clamping.
    page_info.push_back("offset", offset);
    page_info.push_back("returned", static_cast<std::uint64_t>(page.size()));
    page_info.push_back("total", total);

    json::Object doc;
    doc.push_back("agent_api_version", 1);
    doc.push_back("filters", json::Value(std::move(filters)));
    doc.push_back("findings", json::Value(std::move(page)));
    doc.push_back("kind", "finding_page");
    doc.push_back("page", json::Value(std::move(page_info)));
    doc.push_back("report", report_descriptor(r));
    return json::Value(std::move(doc));
}

Result<json::Value> get_finding(const ReviewReport& r, std::string_view finding_id) {
    auto indexed = TRY(r.indexed_findings());
    for (const auto& item : indexed) {
        if (item.id != finding_id) continue;
        json::Object doc;
        doc.push_back("agent_api_version", 1);
        doc.push_back("finding", TRY(finding_payload(r, item)));
        doc.push_back("kind", "finding");
        doc.push_back("report", report_descriptor(r));
        return json::Value(std::move(doc));
    }
    // An unknown ID gets its own error type, unlike the plain message errors used for bad
    // arguments.
    return Error::marker(FindingNotFoundError("finding " + json::quoted(finding_id) + " was not found"));
}

// ---------------------------------------------------------------- compact summary

std::string compact_text(std::string_view text) {
    // Text within the limit comes back unchanged. Longer text keeps one character less than the
    // limit and gains an ellipsis, so it ends up exactly at the limit: with a limit of 5, "abcdef"
    // would become "abcd…".
    if (char_count(text) <= kCompactTextChars) return std::string(text);
    std::size_t chars = 0, i = 0;
    for (; i < text.size(); ++i) {
        // Stopping only at a byte that starts a character means the cut never splits one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == kCompactTextChars - 1) break;
            ++chars;
        }
    }
    std::string out(text.substr(0, i));
    // The ellipsis in UTF-8: three bytes, but one character.
    out += "\xE2\x80\xA6";
    return out;
}

json::Value evidence_scalar_value(const review::EvidenceScalar& scalar) {
    if (scalar.is_number()) {
        // Identities were computed first, so every number has a lexeme.
        auto v = review::canonical_number_value(scalar.as_number_text());
        // If conversion fails, the number is passed on as it was read, since this function has no
        // way to report an error.
        return v ? std::move(*v) : scalar;
    }
    if (scalar.is_string()) return compact_text(scalar.as_string());
    return scalar;
}

namespace {

constexpr std::size_t kCompactSamples = 5;
constexpr std::size_t kCompactEvidence = 8;
constexpr std::size_t kCompactArrayItems = 5;
constexpr std::size_t kCompactCodes = 50;

// Arrays become an object with the first few items and the full size, so a reader can tell that
// something was left out: 12 items give 5 in "items", a total of 12 and truncated true.
json::Value compact_evidence_value(const review::EvidenceValue& v) {
    if (!v.is_array()) return evidence_scalar_value(v.as_scalar());
    json::Array head;
    (void)v.for_each_element(
        [&](const review::EvidenceScalar& e) -> Status {
            head.push_back(evidence_scalar_value(e));
            return {};
        },
        kCompactArrayItems);
    json::Object o;
    o.push_back("items", json::Value(std::move(head)));
    o.push_back("total", static_cast<std::uint64_t>(v.array_size()));
    o.push_back("truncated", v.array_size() > kCompactArrayItems);
    return json::Value(std::move(o));
}

}  // namespace

json::Value compact_finding_payload(const ReviewReport& r, const IndexedFinding& indexed) {
    const review::Finding& f = *indexed.finding;
    // Sorting before the cut means the IDs shown do not depend on their order in the report.
    auto ids = sorted_copy(f.sample_ids);
    json::Array head_ids;
    for (std::size_t i = 0; i < ids.size() && i < kCompactSamples; ++i) head_ids.emplace_back(compact_text(ids[i]));
    json::Object evidence;
    std::size_t taken = 0;
    for (const auto& [k, v] : f.evidence) {
        // The counter is compared before it grows, so eight entries pass and the ninth ends the
        // loop.
        if (taken++ == kCompactEvidence) break;
        evidence.set(compact_text(k), compact_evidence_value(v));
    }
    json::Object o;
    o.push_back("code", compact_text(f.code));
    o.push_back("effective_severity", effective_severity(r, f));
    o.push_back("evidence", json::Value(std::move(evidence)));
    o.push_back("evidence_total", static_cast<std::uint64_t>(f.evidence.size()));
    o.push_back("evidence_truncated", f.evidence.size() > kCompactEvidence);
    o.push_back("id", indexed.id);
    o.push_back("message", compact_text(f.message));
    // Flags and totals are taken from the original data, not from the shortened copies.
    o.push_back("message_truncated", char_count(f.message) > kCompactTextChars);
    o.push_back("sample_ids", json::Value(std::move(head_ids)));
    o.push_back("sample_ids_total", static_cast<std::uint64_t>(ids.size()));
    o.push_back("sample_ids_truncated", ids.size() > kCompactSamples);
    o.push_back("severity", review::severity_text(f.severity));
    return json::Value(std::move(o));
}

// Keeps the most frequent codes. The input arrives in code order and the sort is stable, so on
// equal counts the code that sorts first wins. The returned map is ordered by code again; rank
// decides only which codes survive.
std::map<std::string, std::uint64_t> compact_code_counts(const std::map<std::string, std::uint64_t>& counts) {
    std::vector<std::pair<std::string_view, std::uint64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::map<std::string, std::uint64_t> out;
    // Two long codes can shorten to the same text; their counts are added, so 3 and 2 become 5.
    for (std::size_t i = 0; i < ranked.size() && i < kCompactCodes; ++i)
        out[compact_text(ranked[i].first)] += ranked[i].second;
    return out;
}

Result<json::Value> compact_summary(const ReviewReport& r, std::int64_t limit) {
    // Zero is allowed here, unlike in list_findings, and gives the counts without any findings.
    if (limit < 0 || limit > kMaxSummaryLimit)
        return make_error("limit must be between 0 and " + std::to_string(kMaxSummaryLimit));
    auto indexed = TRY(r.indexed_findings());

    // Indexed by severity_rank: slot 0 is error, 1 is warning and 2 is info, as read back below. A
    // further rank would need a larger array.
    std::uint64_t by_severity[3] = {0, 0, 0};
    std::map<std::string, std::uint64_t> by_code;
    for (const auto& item : indexed) {
        ++by_severity[review::severity_rank(item.finding->severity)];
        ++by_code[item.finding->code];
    }
    auto code_counts = compact_code_counts(by_code);
    // Counts and total cover all findings, whatever the limit; the limit affects only the list.
    const auto total = static_cast<std::uint64_t>(indexed.size());
    const auto shown = std::min(static_cast<std::uint64_t>(limit), total);

    json::Array findings;
    for (std::uint64_t i = 0; i < shown; ++i) findings.push_back(compact_finding_payload(r, indexed[i]));

    json::Object by_code_obj;
    for (const auto& [code, n] : code_counts) by_code_obj.push_back(code, n);
    json::Object severities;
    severities.push_back("error", by_severity[0]);
    severities.push_back("info", by_severity[2]);
    severities.push_back("warning", by_severity[1]);
    json::Object counts;
    counts.push_back("by_code", json::Value(std::move(by_code_obj)));
    counts.push_back("by_severity", json::Value(std::move(severities)));
    counts.push_back("total", total);
    json::Object rep;
    rep.push_back("baseline", compact_text(r.baseline));
    rep.push_back("candidate", compact_text(r.candidate));
    rep.push_back("complete", r.complete);
    rep.push_back("schema_version", static_cast<unsigned>(r.schema_version));
    rep.push_back("status", status_of(r));

    json::Object doc;
    doc.push_back("agent_api_version", 1);
    doc.push_back("budget_truncated", false);
    doc.push_back("code_kinds_total", static_cast<std::uint64_t>(by_code.size()));
    // Also true when shortened codes were merged, since that leaves fewer entries as well.
    doc.push_back("code_kinds_truncated", code_counts.size() < by_code.size());
    doc.push_back("counts", json::Value(std::move(counts)));
    doc.push_back("findings", json::Value(std::move(findings)));
    doc.push_back("kind", "compact_summary");
    doc.push_back("report", json::Value(std::move(rep)));
    // Reflects only the limit at this point; the budget loop below can still turn it true.
    doc.push_back("truncated", static_cast<std::uint64_t>(limit) < total);
    json::Value summary(std::move(doc));

    auto& obj = summary.as_object();
    // Drops findings from the end, one at a time, until the document fits, so the earliest ones
    // stay longest. The text is written out again each round because its length depends on
    // everything left in it. Once no finding remains, the loop ends without another measurement,
    // and the counts are never trimmed.
    while (!obj.find("findings")->as_array().empty()) {
        // The budget is in characters, not bytes, so accented text is not charged extra.
        if (char_count(json::to_compact(summary, json::KeyOrder::sorted)) <= kSummaryBudgetChars) break;
        obj.find("findings")->as_array().pop_back();
        obj.set("truncated", true);
        obj.set("budget_truncated", true);
    }
    return summary;
}

}  // namespace vostrel_core::review
