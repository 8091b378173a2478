// Arms of the review family: review, findings, finding and explain.
#include "main/arms/arms.hpp"
#include "main/envelope.hpp"
#include "review/report.hpp"
#include "review/report_query.hpp"
#include "review/review.hpp"
#include "review/matching.hpp"
#include "review/report_builder.hpp"

namespace vostrel_core::main::arms {

namespace {

// The query's own failures are argument errors of the command.
ArmResult query_result(Result<json::Value> result) {
    if (!result.ok()) return run_error("INVALID_ARGUMENT", std::move(result).error());
    return std::move(result).value();
}

}  // namespace

// Both next actions use artifact.output, the path as create_review returned it, and not c.output.
ArmResult run_review(const Review& c) {
    review::ReviewArtifact artifact =
        TRY(review::create_review(c.before, c.after, c.output, c.threads, c.phash_threshold));
    const std::vector<NextAction> next = {
        {"explain", {artifact.output, "--limit", "10"}, {}, {}},
        {"findings", {artifact.output, "--limit", "50"}, {}, {}},
    };
    return review_envelope("review_created", artifact.to_value(), next);
}

// Failures take two routes: a report that cannot be loaded leaves through TRY, while a filter or
// page that list_findings refuses becomes INVALID_ARGUMENT in query_result.
ArmResult run_findings(const Findings& c) {
    auto report = TRY(review::load_report(c.report));
    return query_result(review::list_findings(report, c.severity, c.code, c.offset, c.limit));
}

ArmResult run_finding(const Finding& c) {
    auto loaded = review::load_report(c.report);
    // The load error is classified in the Report family right here, while an error of get_finding
    // below goes out through TRY as it is. Folding the load into a TRY would lose that difference.
    if (!loaded.ok()) return classify(Family::Report, std::move(loaded).error());
    return TRY(review::get_finding(*loaded, c.finding_id));
}

// Splits its failures as run_findings does: loading fails through TRY, and a limit that
// compact_summary refuses becomes INVALID_ARGUMENT.
ArmResult run_explain(const Explain& c) {
    auto report = TRY(review::load_report(c.report));
    return query_result(review::compact_summary(report, c.limit));
}

}  // namespace vostrel_core::main::arms
