/*
 * Checks how a review report becomes a remediation plan. The policy status picks the decision, and
 * unless the review passed, each finding becomes an action with a kind, an effective severity and
 * an id. Most tests build reports in memory through counted_finding and with_status. The last one
 * goes through files and ties the content ids to the exact bytes read and written.
 */
#include "review/remediation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/identity.hpp"
#include "platform/hash/blake3.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::review {
namespace {

using core::Severity;
using review::Finding;
using review::ReviewReport;
using review::ReviewStatus;

// Sample ids run s0, s1 and so on, so a test can name the ones it expects in a preview.
Finding counted_finding(std::string code, Severity severity, std::size_t samples = 0) {
    Finding f;
    f.code = std::move(code);
    f.severity = severity;
    f.message = "m";
    for (std::size_t i = 0; i < samples; ++i) f.sample_ids.push_back("s" + std::to_string(i));
    return f;
}

// The status is set directly and need not agree with the findings, which lets a passing report
// carry a warning.
ReviewReport with_status(ReviewStatus status, std::vector<Finding> findings) {
    ReviewReport r;
    r.namespace_ = "vostrel";
    r.policy.status = status;
    r.findings = std::move(findings);
    return r;
}

TEST(RemediationPlan, DecisionByStatus) {
    const std::pair<ReviewStatus, const char*> cases[] = {{ReviewStatus::Pass, "seal"},
                                                          {ReviewStatus::Warn, "inspect"},
                                                          {ReviewStatus::Fail, "fix"},
                                                          {ReviewStatus::Incomplete, "retry"}};
    for (auto [status, decision] : cases) {
        auto plan =
            build_remediation_plan(with_status(status, {counted_finding("X", Severity::Warning)}), "review_x").value();
        EXPECT_EQ(plan.decision, decision);
        // A passing review yields no actions even though it has a finding.
        EXPECT_EQ(plan.actions.size(), status == ReviewStatus::Pass ? 0u : 1u);
        EXPECT_EQ(plan.summary.actions, plan.actions.size());
    }
    EXPECT_TRUE(build_remediation_plan(with_status(ReviewStatus::Incomplete, {}), "r").value().actions.empty());
}

TEST(RemediationPlan, ActionsKindsSeveritiesAndOrder) {
    auto r = with_status(
        ReviewStatus::Fail,
        {counted_finding("SAMPLE_ADDED", Severity::Error, 7), counted_finding("ZZZ", Severity::Error),
         counted_finding("EXACT_DUPLICATE_GROUP", Severity::Warning, 2),
         counted_finding("sample_added", Severity::Info), counted_finding("SAMPLE_REMOVED", Severity::Info)});
    // The policy overrides the severity stored in the finding, here from error to info. Only exact
    // lower-case names count: "Error" and the number 3 are ignored, and those two findings keep
    // their own info severity.
    r.policy.effective_policy["SAMPLE_ADDED"] = "info";
    r.policy.effective_policy["SAMPLE_REMOVED"] = "Error";
    r.policy.effective_policy["sample_added"] = json::Value(3);
    auto plan = build_remediation_plan(r, "review_x").value();
    ASSERT_EQ(plan.actions.size(), 5u);
    std::vector<std::string> codes;
    for (const auto& a : plan.actions) codes.push_back(a.code);
    // Actions are sorted by effective severity and then by code in byte order, which puts upper
    // case before lower case.
    EXPECT_EQ(codes, (std::vector<std::string>{"ZZZ", "EXACT_DUPLICATE_GROUP", "SAMPLE_ADDED", "SAMPLE_REMOVED",
                                               "sample_added"}));
    // The totals use the effective severity: two findings were created as errors, but SAMPLE_ADDED
    // now counts as info.
    EXPECT_EQ(plan.summary.errors, 1u);
    EXPECT_EQ(plan.summary.warnings, 1u);
    EXPECT_EQ(plan.summary.info, 3u);
    const auto& zzz = plan.actions[0];
    // A code with no kind of its own falls back to inspect. Codes are case-sensitive, so
    // sample_added ends up there as well.
    EXPECT_EQ(zzz.kind, "inspect");
    EXPECT_EQ(plan.actions[1].kind, "deduplicate");
    EXPECT_EQ(plan.actions[1].risk, "high");
    const auto& added = plan.actions[2];
    EXPECT_EQ(added.effective_severity, "info");
    EXPECT_EQ(added.kind, "review_membership");
    EXPECT_EQ(added.sample_count, 7u);
    // The preview stops at five ids while sample_count keeps the full seven.
    EXPECT_EQ(added.sample_ids_preview, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
    EXPECT_EQ(plan.actions[4].kind, "inspect");

    // The action identity depends only on the finding identity and the kind.
    std::string payload = std::string("vostrel-remediation-action-v1") + '\0' + added.finding_id + '\0' + added.kind;
    EXPECT_EQ(added.id, "act_" + blake3::to_hex(blake3::hash(payload)).substr(0, 20));
}

TEST(RemediationPlan, ActionLimit) {
    Finding f = counted_finding("X", Severity::Info);
    // The limit is inclusive. The status must not be Pass, which would give no actions at all.
    auto r = with_status(ReviewStatus::Warn, std::vector<Finding>(kMaxActions, f));
    EXPECT_EQ(build_remediation_plan(r, "r").value().actions.size(), kMaxActions);
    r.findings.push_back(f);
    // One finding too many fails the whole plan; the list is not cut short.
    EXPECT_EQ(build_remediation_plan(r, "r").error().render(), "remediation plan exceeds 50000 actions");
}

TEST(RemediationPlan, WritesIdenticalPlansFromReportFile) {
    testing::TempDir dir;
    auto r = with_status(ReviewStatus::Warn, {counted_finding("LABEL_CHANGED", Severity::Info, 1)});
    std::string text = review::to_report_text(r);
    auto report_path = dir.path() / "latest.review.json";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read. Binary mode keeps the bytes equal to text, over which the expected report id is
    // computed.
    std::ofstream(report_path, std::ios::binary) << text;
    auto out = dir.path() / "latest.plan.json";
    auto first = create_remediation_plan(report_path, out).value();
    auto second = create_remediation_plan(report_path, out).value();
    // The second run writes to the same path and must give the same id, so nothing that varies
    // between runs may enter the plan.
    EXPECT_EQ(first.content_id, second.content_id);
    EXPECT_EQ(first.report_content_id, core::blake3_content_id(core::kReviewV1, text));
    EXPECT_EQ(first.decision, "inspect");
    EXPECT_EQ(first.actions, 1u);
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(first.content_id, core::blake3_content_id(core::kRemediationPlanV1, bytes));
    // With start position 0, rfind can match only at the beginning, so this tests a prefix and
    // fixes the order of the first keys.
    EXPECT_EQ(bytes.rfind("{\n  \"namespace\": \"vostrel\",\n  \"schema_version\": 1,\n  \"report_content_id\"", 0),
              0u);
    EXPECT_EQ(json::to_compact(to_value(first)).find("{\"actions\":1,\"content_id\""), 0u);

    // The byte 0xff cannot occur in UTF-8.
    EXPECT_EQ(create_remediation_plan_from_payload("\xff", out).error().render(), "report is not valid UTF-8");
    EXPECT_TRUE(create_remediation_plan(dir.path() / "missing", out)
                    .error()
                    .render()
                    .starts_with("cannot inspect workspace review: "));
}

}  // namespace
}  // namespace vostrel_core::review
