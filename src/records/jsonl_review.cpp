/*
 * Builds the review report that compares two JSONL record states, and writes it to disk. Problem
 * counters of the candidate, the record diff against the base and the groups of a quality
 * evaluation each become findings of one common JSON shape. These are sorted, reduced to a pass or
 * fail status and rendered with metadata as report text, which is checked against the report
 * schema before it is returned. The saving step starts from that text, parses it again for the
 * status and finding count, and saves the same bytes, so the artifact it returns describes what
 * was written.
 */
#include "records/jsonl_review.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "core/identity.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"
#include "review/report.hpp"

namespace vostrel_core::records {

namespace {

constexpr std::string_view kReportLabel = "JSONL workspace review";
constexpr std::string_view kQualityMessage = "record values violate the pinned JSONL quality policy";

json::Value count_evidence(std::uint64_t count) {
    json::Object evidence;
    evidence.push_back("count", count);
    return json::Value(std::move(evidence));
}

// Ties a finding code and message to the counter that triggers it. The pointer to member lets one
// loop read a different counter of the same state for each row.
struct StructuralRow {
    std::string_view code;
    std::uint64_t JsonlRecordState::* counter;
    std::string_view message;
};

// Row order does not reach the report, because findings are sorted later: with nonzero null,
// invalid and duplicate ID counts, the report lists JSONL_DUPLICATE_ID, JSONL_INVALID_ID,
// JSONL_NULL_ID.
constexpr std::array<StructuralRow, 5> kStructuralRows{{
    {"JSONL_INVALID_RECORD", &JsonlRecordState::invalid_records, "JSONL contains invalid or non-object records"},
    {"JSONL_MISSING_ID", &JsonlRecordState::missing_ids, "records are missing the configured ID field"},
    {"JSONL_NULL_ID", &JsonlRecordState::null_ids, "record IDs contain null values"},
    {"JSONL_INVALID_ID", &JsonlRecordState::invalid_ids, "record IDs must be strings or numbers"},
    {"JSONL_DUPLICATE_ID", &JsonlRecordState::duplicate_ids, "record IDs are not unique"},
}};

// The kind is used twice: as the member name of a count in the diff summary, and as the `kind`
// value of the listed change items. Both must match for a row to get its count and its samples.
struct ChangeRow {
    std::string_view kind;
    std::string_view code;
    std::string_view message;
};

constexpr std::array<ChangeRow, 4> kChangeRows{{
    {"added", "RECORD_ADDED", "records were added"},
    {"removed", "RECORD_REMOVED", "records were removed"},
    {"modified", "RECORD_MODIFIED", "record content changed"},
    {"moved", "RECORD_MOVED", "records moved to different physical lines"},
}};

// Adds one info finding per kind of change with a nonzero count. The diff is turned into a JSON
// value and read by member name, so the names here must follow its serialized form. A failed diff,
// or one without a summary object, is an error that ends the whole review.
Status append_change_findings(const JsonlRecordStateBundle& base, const JsonlRecordStateBundle& candidate,
                              json::Array& findings) {
    const json::Value diff = json::to_value(TRY(diff_jsonl_record_states(base, candidate)));
    const json::Value* summary = diff.find("summary");
    if (!summary || !summary->is_object()) return make_error("record diff summary is invalid");

    // Groups the record IDs of the change items by kind, in diff order; items without a string
    // kind and a string ID are passed over. The transparent comparison lets the lookup below use a
    // string_view key.
    std::map<std::string, std::vector<std::string>, std::less<>> listed;
    if (const json::Value* items = diff.find("change_items"); items && items->is_array())
        for (const json::Value& item : items->as_array()) {
            const json::Value* kind = item.find("kind");
            const json::Value* id = item.find("record_id");
            if (kind && kind->is_string() && id && id->is_string())
                listed[kind->as_string()].push_back(id->as_string());
        }

    for (const ChangeRow& row : kChangeRows) {
        const json::Value* value = summary->find(row.kind);
        std::optional<std::uint64_t> count = value ? value->as_u64() : std::nullopt;
        // A kind that is absent from the summary, has no unsigned count or counts zero yields no
        // finding.
        if (!count || *count == 0) continue;
        std::vector<std::string> samples;
        // Moving the samples out is fine because each kind occurs in just one row. The count comes
        // from the summary and not from the number of samples, so the two need not agree.
        if (auto it = listed.find(row.kind); it != listed.end()) samples = std::move(it->second);
        findings.push_back(finding(std::string(row.code), "info", std::string(row.message), std::move(samples),
                                   count_evidence(*count)));
    }
    // The diff gives a flag here and not a number, so the evidence count is fixed at 1 and there
    // are no samples.
    if (const json::Value* bytes_only = diff.find("byte_only_changed");
        bytes_only && bytes_only->is_bool() && bytes_only->as_bool())
        findings.push_back(finding("RECORD_BYTES_ONLY_CHANGED", "info",
                                   "JSONL bytes changed while canonical records remained equivalent", {},
                                   count_evidence(1)));
    return {};
}

// Every group gets error severity, so a single one is enough to fail the review. The message is
// the same for all groups; the rule and field in the evidence tell them apart.
json::Value quality_finding(const JsonlQualityFinding& group) {
    json::Object evidence;
    evidence.push_back("field", group.field);
    evidence.push_back("gated_violations", group.gated_violations);
    evidence.push_back("rule", group.rule);
    evidence.push_back("samples_truncated", group.samples_truncated);
    evidence.push_back("total_violations", group.total_violations);
    return finding(group.code, "error", std::string(kQualityMessage), group.samples, json::Value(std::move(evidence)));
}

// The returned view points into the object's own string or at the fallback, so it must not outlive
// either of them.
std::string_view text_member(const json::Value& object, std::string_view key, std::string_view fallback) {
    const json::Value* v = object.find(key);
    return v && v->is_string() ? std::string_view(v->as_string()) : fallback;
}

// Lower ranks sort first. A missing severity counts as info, and an unknown one shares rank 2 with
// it.
int severity_rank(const json::Value& finding) {
    std::string_view severity = text_member(finding, "severity", "info");
    if (severity == "error") return 0;
    if (severity == "warning") return 1;
    return 2;
}

json::Value metadata_object(const JsonlRecordState& base, const JsonlRecordState& candidate,
                            const JsonlQualityPolicy* policy, const JsonlQualityEvaluation* evaluation,
                            const review::MetadataPairs& pairs) {
    json::Object m;
    m.set("base_state_id", base.record_state_id);
    m.set("baseline_dataset_content_id", base.dataset_content_id);
    m.set("candidate_dataset_content_id", candidate.dataset_content_id);
    m.set("candidate_state_id", candidate.record_state_id);
    m.set("coverage", "records_all_v1");
    m.set("id_field", base.id_field);
    m.set("review_engine", kJsonlReviewEngine);
    // Without a policy the quality keys are left out altogether. With a policy but a null
    // evaluation, the metadata records that the evaluation was skipped, so a report without
    // quality findings is not mistaken for one whose rules were checked.
    if (policy) {
        m.set("quality_policy_id", policy->policy_id);
        m.set("quality_gate_mode", gate_mode_text(policy->mode));
        m.set("quality_evaluation", evaluation ? "complete" : "skipped_structural_failure");
    }
    // The caller's pairs are applied last, after the built-in keys.
    for (const auto& [key, value] : pairs) m.set(key, value);
    return json::Value(std::move(m));
}

}  // namespace

// The common shape of all findings in the report. Sorting and the policy result look up `code` and
// `severity` by name, so both must stay strings here. Members are appended in ascending name
// order.
json::Value finding(std::string code, std::string severity, std::string message, std::vector<std::string> sample_ids,
                    json::Value evidence) {
    json::Array samples;
    samples.reserve(sample_ids.size());
    for (std::string& id : sample_ids) samples.emplace_back(std::move(id));
    json::Object f;
    f.push_back("code", std::move(code));
    f.push_back("evidence", std::move(evidence));
    f.push_back("message", std::move(message));
    f.push_back("sample_ids", std::move(samples));
    f.push_back("severity", std::move(severity));
    return json::Value(std::move(f));
}

// Collects findings, sorts them, derives the policy result and renders the report. Policy and
// evaluation may each be null.
Result<std::string> jsonl_review_payload(const JsonlRecordStateBundle& base, const JsonlRecordStateBundle& candidate,
                                         const JsonlQualityPolicy* policy, const JsonlQualityEvaluation* evaluation,
                                         const review::MetadataPairs& metadata) {
    const JsonlRecordState& before = base.state();
    const JsonlRecordState& after = candidate.state();

    json::Array findings;
    // Only the candidate's counters are reported; problems in the base show up just through the
    // missing change findings below.
    for (const StructuralRow& row : kStructuralRows)
        if (std::uint64_t count = after.*row.counter; count != 0)
            findings.push_back(
                finding(std::string(row.code), "error", std::string(row.message), {}, count_evidence(count)));
    // Records are compared only when neither state has findings. If the base has 2 and the
    // candidate none, the diff is not run and no RECORD_ finding appears.
    if (before.findings == 0 && after.findings == 0) TRY(append_change_findings(base, candidate, findings));
    if (evaluation)
        for (const JsonlQualityFinding& group : evaluation->findings) findings.push_back(quality_finding(group));

    // Errors come first, then codes in ascending order. The stable sort keeps quality groups that
    // share a code in the order of the evaluation.
    std::stable_sort(findings.begin(), findings.end(), [](const json::Value& a, const json::Value& b) {
        int ra = severity_rank(a), rb = severity_rank(b);
        if (ra != rb) return ra < rb;
        return text_member(a, "code", "") < text_member(b, "code", "");
    });

    // The set drops repeated codes and orders them: three quality groups with one code give three
    // findings but one failure.
    std::set<std::string, std::less<>> failures;
    json::Object effective;
    for (const json::Value& f : findings) {
        const json::Value* code = f.find("code");
        const json::Value* severity = f.find("severity");
        if (severity && severity->is_string() && severity->as_string() == "error" && code && code->is_string())
            failures.insert(code->as_string());
        if (code && code->is_string()) effective.set(code->as_string(), severity ? *severity : json::Value());
    }
    // Copies the codes, so `failures` can still be tested for the status below.
    json::Array failure_list(failures.begin(), failures.end());

    json::Object policy_result;
    policy_result.push_back("effective_policy", json::Value(std::move(effective)));
    policy_result.push_back("failures", json::Value(std::move(failure_list)));
    // Only error findings fail a review. Changes are info, so a candidate with 500 added records
    // and no errors still passes.
    policy_result.push_back("status", failures.empty() ? "pass" : "fail");
    policy_result.push_back("warnings", json::Value::array());

    json::Object report;
    report.push_back("baseline", "recordstate:" + before.record_state_id);
    report.push_back("candidate", "recordstate:" + after.record_state_id);
    report.push_back("complete", true);
    report.push_back("distributions", json::Value::array());
    // Moves the findings away, so the loop that fills the failures and the effective policy has to
    // run before this.
    report.push_back("findings", json::Value(std::move(findings)));
    report.push_back("matches", json::Value::array());
    report.push_back("metadata", metadata_object(before, after, policy, evaluation, metadata));
    report.push_back("namespace", "vostrel");
    report.push_back("policy", json::Value(std::move(policy_result)));
    report.push_back("samples", json::Value::array());
    report.push_back("schema_version", 1);

    std::string bytes = review::to_report_text(json::Value(std::move(report)));
    if (!utf8::is_valid(bytes)) return make_error("generated JSONL review is not valid UTF-8");
    // Reads the finished text back as a report, so a mismatch with the schema surfaces here and
    // not when a consumer loads it. The parsed report is dropped and the text is returned
    // unchanged.
    if (auto validated = review::ReviewReport::from_json(bytes); !validated.ok())
        return std::move(validated).error().context("generated JSONL review failed schema validation");
    return bytes;
}

Result<review::ReviewArtifact> create_jsonl_review(const JsonlRecordStateBundle& base,
                                                   const JsonlRecordStateBundle& candidate,
                                                   const JsonlQualityPolicy* policy,
                                                   const JsonlQualityEvaluation* evaluation,
                                                   const review::MetadataPairs& metadata,
                                                   const std::filesystem::path& output) {
    std::string bytes = TRY(jsonl_review_payload(base, candidate, policy, evaluation, metadata));
    // Must stay alive to the end of the function, because the status and findings pointers below
    // refer into it.
    const json::Value report = TRY(json::parse(bytes));
    const json::Value* policy_result = report.find("policy");
    const json::Value* status = policy_result ? policy_result->find("status") : nullptr;
    // Checked before the save, so a report without a usable status leaves no output file behind.
    if (!status || !status->is_string()) return make_error("generated JSONL review status is invalid");
    const json::Value* findings = report.find("findings");

    TRY(fs::save_file_atomically(output, bytes, kReportLabel));
    // Resolved after the save, when the output exists. If this fails, the caller gets an error
    // although the report has already been written.
    const std::filesystem::path written =
        TRY_CTX(fs::canonicalize(output), "cannot resolve " + std::string(kReportLabel));

    review::ReviewArtifact artifact;
    artifact.bytes = bytes.size();
    // Computed over exactly the bytes that were saved, so changing anything in the rendered text,
    // even member order, changes the ID.
    artifact.content_id = core::blake3_content_id(core::kReviewV1, bytes);
    artifact.findings = findings && findings->is_array() ? findings->as_array().size() : 0;
    artifact.output = fs::path_text_lossy(written);
    artifact.report_schema_version = 1;
    artifact.status = status->as_string();
    return artifact;
}

}  // namespace vostrel_core::records
