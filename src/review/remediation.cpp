/*
 * Turns a review report into a remediation plan and stores that plan as JSON. Report bytes are
 * checked for size and UTF-8, parsed, and identified by a hash of the exact bytes. Each finding
 * then becomes one action, its advice looked up by finding code and its severity taken from the
 * policy or the finding. The sorted plan is serialised once, and the same bytes are hashed and
 * written to the output. Callers that hold a path enter through a bounded file read and join the
 * same route, so both entries give the same plan for the same bytes.
 */
#include "review/remediation.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::review {

namespace {

// Advice shared by the findings of one or more codes. The views refer to string literals, so they
// stay valid for the whole run.
struct ActionRule {
    std::string_view kind;
    std::string_view risk;
    std::string_view instruction;
};

// Ties a finding code to its advice. Codes with the same advice copy one of the named rules below.
struct CodeRule {
    std::string_view code;
    ActionRule rule;
};

constexpr ActionRule kMembership{
    "review_membership", "medium",
    "Confirm the membership change is intended; restore or remove the sample if it is not."};
constexpr ActionRule kPlacement{"review_placement", "medium",
                                "Confirm the new label or split is intended; otherwise restore the prior placement."};
constexpr ActionRule kContent{
    "review_content", "medium",
    "Confirm the content replacement or re-encode is intended; otherwise restore the prior sample."};
constexpr ActionRule kSimilarity{
    "inspect_similarity", "medium",
    "Inspect the related samples and keep, remove, or relabel them according to dataset intent."};
constexpr ActionRule kDeduplicate{"deduplicate", "high",
                                  "Choose the canonical sample, remove or relocate duplicates, then run check."};
constexpr ActionRule kDistribution{
    "inspect_distribution", "low",
    "Inspect the affected distribution and accept or correct the underlying sample changes."};
constexpr ActionRule kRecordIdentity{
    "repair_record_identity", "high",
    "Assign a valid string or numeric ID in the configured ID field, then stage and run check."};
// Fallback for a code that the table does not list, so an unknown code still yields an action.
constexpr ActionRule kGeneric{"inspect", "medium",
                              "Inspect the finding evidence, make the smallest intended correction, then run check."};

// Searched from the top, so the first entry for a code wins. The kind also goes into the action's
// identity: renaming one changes the ids of its actions, while a new risk or instruction text
// leaves them as they are.
constexpr CodeRule kRules[] = {
    {"SAMPLE_ADDED", kMembership},
    {"SAMPLE_REMOVED", kMembership},
    {"LABEL_CHANGED", kPlacement},
    {"SPLIT_CHANGED", kPlacement},
    {"SAMPLE_MOVED", kPlacement},
    {"CONTENT_CHANGED", kContent},
    {"PROBABLE_REENCODE", kContent},
    {"INVALID_LAYOUT",
     {"normalize_layout", "medium", "Move the sample into the expected split and label layout, then run check."}},
    {"IMAGE_DECODE_FAILED",
     {"repair_media", "medium", "Replace the unreadable media from a trusted source or remove it, then run check."}},
    {"AMBIGUOUS_MATCH", kSimilarity},
    {"NEAR_DUPLICATE_GROUP", kSimilarity},
    {"CROSS_SPLIT_NEAR_LEAKAGE", kSimilarity},
    {"EXACT_DUPLICATE_GROUP", kDeduplicate},
    {"CROSS_SPLIT_EXACT_LEAKAGE", kDeduplicate},
    {"LABEL_DISTRIBUTION_CHANGED", kDistribution},
    {"MEDIA_DISTRIBUTION_CHANGED", kDistribution},
    {"JSONL_MISSING_ID", kRecordIdentity},
    {"JSONL_NULL_ID", kRecordIdentity},
    {"JSONL_INVALID_ID", kRecordIdentity},
    {"JSONL_DUPLICATE_ID",
     {"deduplicate_record_identity", "high",
      "Resolve duplicate logical record IDs without merging values implicitly, then stage and run check."}},
    {"JSONL_INVALID_RECORD",
     {"repair_record_encoding", "medium",
      "Repair or remove malformed, non-object, or non-UTF-8 JSONL records, then stage and run check."}},
    {"JSONL_POLICY_NULL",
     {"replace_null_value", "medium", "Replace disallowed nulls in sampled changed records, then restage and check."}},
    {"JSONL_POLICY_TYPE",
     {"correct_field_type", "high",
      "Convert sampled changed records to an allowed field type without lossy coercion, then restage and check."}},
    {"JSONL_POLICY_ENUM",
     {"select_allowed_value", "high",
      "Choose an allowed value for each sampled changed record from the pinned policy, then restage and check."}},
    {"JSONL_POLICY_RANGE",
     {"correct_numeric_range", "high",
      "Correct out-of-range numeric values using domain evidence, then restage and check."}},
    {"JSONL_POLICY_UNIQUE",
     {"resolve_duplicate_value", "high",
      "Resolve duplicate scalar values without changing logical record IDs, then restage and check."}},
    {"JSONL_POLICY_PATTERN",
     {"correct_string_format", "medium",
      "Correct string formatting to match the pinned policy, then restage and check."}},
    {"JSONL_POLICY_REQUIRED",
     {"supply_required_field", "medium",
      "Add the required field to each sampled changed record, then restage and check."}},
};

// Returns a reference into the static tables. The loop variable must stay a reference too, since a
// copy would be gone when the caller reads the rule.
const ActionRule& rule_for(std::string_view code) {
    for (const auto& r : kRules)
        if (r.code == code) return r.rule;
    return kGeneric;
}

// The effective policy's text for the code when it names one of the three
// severities, else the finding's own: the severity an action is counted and
// ranked by.
std::string action_severity(const review::ReviewReport& r, const review::Finding& f) {
    // A finding that is "info" by itself but whose code the policy maps to "error" is counted and
    // ranked as an error. A policy value of another type or text is passed over without an error.
    auto it = r.policy.effective_policy.find(f.code);
    if (it != r.policy.effective_policy.end() && it->second.is_string()) {
        const std::string& s = it->second.as_string();
        if (s == "error" || s == "warning" || s == "info") return s;
    }
    return std::string(review::severity_text(f.severity));
}

// Lower sorts first. Any text other than "error" and "warning" ranks with "info".
int rank(std::string_view severity) { return severity == "error" ? 0 : severity == "warning" ? 1 : 2; }

// Hashes a tag, the finding id and the kind, so the same finding and kind give the same id in
// every run. The first 20 hex digits, 80 bits of the hash, follow the prefix.
std::string action_id(std::string_view finding_id, std::string_view kind) {
    blake3::Hasher h;
    h.update(core::kRemediationActionV1.tag);
    h.update(finding_id);
    // The zero byte marks where the finding id ends: without it "ab" + "c" and "a" + "bc" would
    // hash alike. The explicit length 1 is needed because a view made from the bare literal would
    // stop at the zero and be empty.
    h.update(std::string_view("\0", 1));
    h.update(kind);
    return std::string(core::kRemediationActionV1.prefix) + "_" + blake3::to_hex(h.finalize()).substr(0, 20);
}

}  // namespace

std::string_view decision_for(review::ReviewStatus status) {
    switch (status) {
        case review::ReviewStatus::Pass:
            return "seal";
        case review::ReviewStatus::Warn:
            return "inspect";
        case review::ReviewStatus::Fail:
            return "fix";
        case review::ReviewStatus::Incomplete:
            return "retry";
    }
    // A status outside the enumerators is treated like Incomplete.
    return "retry";
}

// Builds the plan in memory without touching files. The identity is stored as given and not
// checked against the report, so the caller must pass the one computed from the report's bytes.
Result<RemediationPlan> build_remediation_plan(const review::ReviewReport& r, std::string report_content_id) {
    RemediationPlan plan;
    plan.report_content_id = std::move(report_content_id);
    plan.report_status = std::string(review::status_text(r.policy.status));
    plan.decision = std::string(decision_for(r.policy.status));
    // A passing report gets an empty action list and zero counts, even if it holds findings.
    if (r.policy.status == review::ReviewStatus::Pass) return plan;

    auto indexed = TRY(r.indexed_findings());
    // Checked before any action is built: 50000 findings are accepted, 50001 fail the whole plan
    // rather than shorten it.
    if (indexed.size() > kMaxActions)
        return make_error("remediation plan exceeds " + std::to_string(kMaxActions) + " actions");
    plan.actions.reserve(indexed.size());
    for (const auto& item : indexed) {
        // The finding is reached through a pointer in the index entry; its fields are copied into
        // the action, so the plan does not depend on the report afterwards.
        const review::Finding& f = *item.finding;
        const ActionRule& rule = rule_for(f.code);
        RemediationAction a;
        a.effective_severity = action_severity(r, f);
        // Each action raises exactly one of the three counters, so they add up to the number of
        // actions.
        if (a.effective_severity == "error")
            ++plan.summary.errors;
        else if (a.effective_severity == "warning")
            ++plan.summary.warnings;
        else
            ++plan.summary.info;
        a.kind = std::string(rule.kind);
        a.risk = std::string(rule.risk);
        a.instruction = std::string(rule.instruction);
        a.id = action_id(item.id, a.kind);
        a.finding_id = item.id;
        a.code = f.code;
        a.sample_count = f.sample_ids.size();
        // Keeps at most the first five ids, while sample_count holds the full number: 12 samples
        // give a count of 12 and 5 ids, 3 samples give 3 and 3. The min keeps the end iterator
        // inside a shorter list.
        a.sample_ids_preview.assign(
            f.sample_ids.begin(),
            f.sample_ids.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, f.sample_ids.size())));
        a.mode = "agent_decision";
        a.verify_with = "check";
        plan.actions.push_back(std::move(a));
    }
    // Errors first, then warnings, then the rest; within a severity by code, then by finding id.
    // The order is part of the stored bytes, so changing it changes the plan's content id.
    std::stable_sort(plan.actions.begin(), plan.actions.end(),
                     [](const RemediationAction& x, const RemediationAction& y) {
                         int rx = rank(x.effective_severity), ry = rank(y.effective_severity);
                         if (rx != ry) return rx < ry;
                         if (int c = x.code.compare(y.code)) return c < 0;
                         return x.finding_id < y.finding_id;
                     });
    plan.summary.actions = plan.actions.size();
    return plan;
}

// The order of the push_back calls is the order of members in the file. Moving, renaming or adding
// one changes the bytes, and with them the content id of every plan.
std::string plan_text(const RemediationPlan& plan) {
    json::Object summary;
    summary.push_back("actions", plan.summary.actions);
    summary.push_back("errors", plan.summary.errors);
    summary.push_back("warnings", plan.summary.warnings);
    summary.push_back("info", plan.summary.info);
    json::Array actions;
    actions.reserve(plan.actions.size());
    for (const auto& a : plan.actions) {
        json::Object o;
        o.push_back("id", a.id);
        o.push_back("finding_id", a.finding_id);
        o.push_back("code", a.code);
        o.push_back("effective_severity", a.effective_severity);
        o.push_back("kind", a.kind);
        o.push_back("mode", a.mode);
        o.push_back("risk", a.risk);
        o.push_back("instruction", a.instruction);
        o.push_back("sample_count", a.sample_count);
        o.push_back("sample_ids_preview", text_array(a.sample_ids_preview));
        o.push_back("verify_with", a.verify_with);
        actions.emplace_back(std::move(o));
    }
    json::Object doc;
    doc.push_back("namespace", plan.namespace_);
    doc.push_back("schema_version", plan.schema_version);
    doc.push_back("report_content_id", plan.report_content_id);
    doc.push_back("report_status", plan.report_status);
    doc.push_back("decision", plan.decision);
    doc.push_back("summary", json::Value(std::move(summary)));
    doc.push_back("actions", json::Value(std::move(actions)));
    // Insertion order has to be asked for here; it is what carries the order of the calls above
    // into the text.
    return json::to_pretty(json::Value(std::move(doc)), json::KeyOrder::insertion);
}

Result<RemediationPlanArtifact> create_remediation_plan(const std::filesystem::path& report_path,
                                                        const std::filesystem::path& output) {
    // The size limit is given to the read itself, so an oversized file is refused there, with the
    // same message that the payload function uses.
    auto bytes = TRY(fs::load_bounded(report_path, review::kMaxReportBytes, {},
                                      {.open = "cannot inspect workspace review",
                                       .inspect = "cannot inspect workspace review",
                                       .read = "cannot read workspace review",
                                       .too_large = review::report_too_large_text()}));
    return create_remediation_plan_from_payload(bytes, output);
}

Result<RemediationPlanArtifact> create_remediation_plan_from_payload(std::string_view report_bytes,
                                                                     const std::filesystem::path& output) {
    // Repeated here because callers can pass bytes that never went through the bounded read. The
    // cheap size test comes before the UTF-8 scan and the parse, which both work through the text.
    if (report_bytes.size() > review::kMaxReportBytes) return make_error(review::report_too_large_text());
    if (!utf8::is_valid(report_bytes)) return make_error("report is not valid UTF-8");
    auto parsed = TRY(review::ReviewReport::from_json(report_bytes));
    // Hashes the bytes as received, not a rewritten form, so two reports that differ only in
    // whitespace get different ids.
    auto report_id = core::blake3_content_id(core::kReviewV1, report_bytes);
    auto plan = TRY(build_remediation_plan(parsed, report_id));
    // Serialised once and kept: the content id below describes exactly the bytes that are saved.
    std::string bytes = plan_text(plan);
    RemediationPlanArtifact artifact;
    artifact.content_id = core::blake3_content_id(core::kRemediationPlanV1, bytes);
    TRY(core::output_refusal_as_argument(fs::save_file_atomically(output, bytes, "remediation plan")));
    // The path is resolved after the save, when the output file exists. An error at this step is
    // returned although the plan has already been written.
    auto canonical = TRY_CTX(fs::canonicalize(output), "cannot resolve remediation plan");
    artifact.actions = plan.actions.size();
    artifact.decision = plan.decision;
    artifact.output = fs::path_text_lossy(canonical);
    artifact.report_content_id = plan.report_content_id;
    return artifact;
}

// Here "actions" is a count, whereas in the plan file it is the list itself. Members are pushed in
// alphabetical order, unlike those of the plan.
json::Value to_value(const RemediationPlanArtifact& a) {
    json::Object o;
    o.push_back("actions", a.actions);
    o.push_back("content_id", a.content_id);
    o.push_back("decision", a.decision);
    o.push_back("output", a.output);
    o.push_back("report_content_id", a.report_content_id);
    o.push_back("schema_version", a.schema_version);
    return json::Value(std::move(o));
}

}  // namespace vostrel_core::review
