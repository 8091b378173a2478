/*
 * Resolves a finding in a staged review to the records or physical lines it speaks of, one page at
 * a time. The report file is not taken at its word: the review is derived again from the staged
 * changeset and must equal the file byte for byte before a finding is looked up. Sampled record
 * ids are then resolved in the candidate, while structural findings are matched to the issues
 * captured in its state. The outer entry point loads the changeset context and checks the live
 * dataset once more after the lookup; the inner one works on a context its caller already holds.
 */
#include "patch/locate.hpp"

#include <algorithm>
#include <array>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "patch/errors.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/utf8.hpp"
#include "records/jsonl_review.hpp"
#include "review/errors.hpp"
#include "review/report.hpp"
#include "workspace/changeset_context.hpp"
#include "workspace/changeset_review.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::patch {
namespace {

// The array size is part of the type. Raising it without adding an entry would leave an empty view
// at the end, and is_patchable_quality_code would then accept an empty code.
constexpr std::array<std::string_view, 6> kPatchableCodes = {
    "JSONL_POLICY_NULL",  "JSONL_POLICY_TYPE",    "JSONL_POLICY_ENUM",
    "JSONL_POLICY_RANGE", "JSONL_POLICY_PATTERN", "JSONL_POLICY_REQUIRED",
};

// Maps one review finding code to the issue codes in the candidate state that it gathers. Rows
// with fewer than three issues are filled up with empty views.
struct StructuralCodes {
    std::string_view finding;
    std::array<std::string_view, 3> issues;
};
constexpr StructuralCodes kStructuralCodes[] = {
    {"JSONL_NULL_ID", {"NULL_ID"}},
    {"JSONL_MISSING_ID", {"MISSING_ID"}},
    {"JSONL_INVALID_ID", {"INVALID_ID"}},
    {"JSONL_DUPLICATE_ID", {"DUPLICATE_ID"}},
    {"JSONL_INVALID_RECORD", {"NON_OBJECT_RECORD", "INVALID_UTF8", "INVALID_JSON"}},
};

// The result points into the static table, so it stays valid after the call; null means the code
// is not a structural one.
const StructuralCodes* structural_codes(std::string_view code) {
    for (const auto& row : kStructuralCodes)
        if (row.finding == code) return &row;
    return nullptr;
}

bool collects(const StructuralCodes& row, std::string_view issue) {
    // The empty test keeps an issue with no code from matching the unused slots of a short row.
    return std::find(row.issues.begin(), row.issues.end(), issue) != row.issues.end() && !issue.empty();
}

struct Collected {
    std::vector<FindingLocation> locations;
    bool truncated = false;
};

// Sample ids take precedence: a finding that has them is located by record, and the structural
// table is consulted only when there are none.
Result<Collected> collect_locations(const review::Finding& finding, const records::JsonlRecordStateBundle& candidate) {
    Collected out;
    if (!finding.sample_ids.empty()) {
        std::vector<std::string> ids = finding.sample_ids;
        // Sorting a copy gives the locations an order that does not depend on the report's sample
        // order, which keeps page offsets stable between calls.
        std::sort(ids.begin(), ids.end());
        for (const std::string& id : ids) {
            std::optional<records::JsonlRecordLocation> hit = TRY(candidate.locate_record(id));
            // One unresolved id fails the whole lookup instead of shortening the list, so a caller
            // does not receive partial evidence without notice.
            if (!hit) return unstaged("finding evidence does not resolve in the staged candidate");
            out.locations.emplace_back(std::move(*hit));
        }
        std::optional<std::uint64_t> count = finding.evidence_usize("count");
        // Either sign is enough. With 5 sample ids and a count of 12 the evidence is truncated
        // even when the flag is missing; with a count of 5, or none, the flag alone decides.
        out.truncated = finding.evidence_bool("samples_truncated") == true ||
                        (count && *count > static_cast<std::uint64_t>(ids.size()));
        return out;
    }
    if (const StructuralCodes* row = structural_codes(finding.code)) {
        for (const records::JsonlStateFinding& item : candidate.state().finding_items)
            if (collects(*row, item.code))
                out.locations.emplace_back(records::JsonlStructuralLocation{item.line, item.code});
        if (out.locations.empty()) return argument("finding has no captured structural locations");
        // This flag covers the state's whole list of issues, not just the codes gathered here, so
        // it can be true even if every issue for this finding was captured.
        out.truncated = candidate.state().findings_truncated;
        return out;
    }
    return argument("finding does not contain locatable record evidence");
}

}  // namespace

// Structural locations are dropped because they carry no record id. A purely structural finding
// therefore gives an empty list.
std::vector<records::JsonlRecordLocation> FindingLocationsArtifact::record_locations() const {
    std::vector<records::JsonlRecordLocation> out;
    for (const FindingLocation& location : locations)
        if (auto* record = std::get_if<records::JsonlRecordLocation>(&location)) out.push_back(*record);
    return out;
}

json::Value FindingLocationsArtifact::to_value() const {
    json::Object o;
    o.push_back("report_content_id", report_content_id);
    o.push_back("finding_id", finding_id);
    o.push_back("finding_code", finding_code);
    o.push_back("change_id", change_id);
    o.push_back("changeset_id", changeset_id);
    o.push_back("candidate_state_id", candidate_state_id);
    o.push_back("candidate_dataset_content_id", candidate_dataset_content_id);
    o.push_back("evidence_truncated", evidence_truncated);
    o.push_back("page", json::to_value(page));
    json::Array items;
    // The visitor serializes whichever alternative the location holds. No tag is added here, so
    // readers must tell records and structural issues apart by their fields.
    for (const FindingLocation& location : locations)
        items.push_back(std::visit([](const auto& l) { return json::to_value(l); }, location));
    o.push_back("locations", std::move(items));
    return json::Value(std::move(o));
}

bool is_patchable_quality_code(std::string_view code) {
    return std::find(kPatchableCodes.begin(), kPatchableCodes.end(), code) != kPatchableCodes.end();
}

Result<std::string> load_direct_bounded_report(const Path& path) {
    // A symbolic link as the last path component is refused, and the size limit bounds how much is
    // read.
    auto bytes =
        fs::load_bounded(path, kMaxReportBytes, {.final_link = fs::FinalLink::refuse},
                         {.inspect = "cannot inspect open workspace review", .read = "cannot read workspace review"});
    if (bytes.ok()) return bytes;
    const fs::LoadFailure failure = fs::load_failure(bytes.error());
    // Any failure to open is the same refusal as a file of another type.
    if (failure.step == fs::LoadStep::open || failure.kind == fs::LoadFailureKind::not_regular)
        return argument("workspace review must be a direct regular file");
    if (failure.kind == fs::LoadFailureKind::too_large)
        return argument("workspace review exceeds " + std::to_string(kMaxReportBytes) + " bytes");
    // Failures not translated above keep the loader's own error and text.
    return bytes;
}

Result<FindingLocationsArtifact> locate_changeset_finding(workspace::Session& session, const Path& report_path,
                                                          const std::string& finding_id, const std::string& change_id,
                                                          const std::string& changeset_id, std::int64_t offset,
                                                          std::int64_t limit) {
    if (offset < 0 || limit < 1 || limit > kMaxLocationPage)
        return argument("offset must be non-negative and limit must be between 1 and " +
                        std::to_string(kMaxLocationPage));
    const workspace::LoadedWorkspace& loaded = *TRY(session.workspace(workspace::DatasetCheck::on));
    if (!loaded.config.is_jsonl()) return argument("finding location requires a keyed JSONL workspace");
    workspace::RecordChangesetContext context =
        TRY(workspace::load_record_changeset_context(session, change_id, changeset_id));
    FindingLocationsArtifact artifact =
        TRY(locate_finding_in(session, loaded, context, report_path, finding_id, offset, limit));

    // The context is loaded afresh, using the ids the first load settled on, and its candidate is
    // checked against the live dataset. Evidence is returned only if the candidate is still live
    // after the lookup.
    workspace::RecordChangesetContext again = TRY(workspace::load_record_changeset_context(
        session, context.declaration.change_id, context.changeset.changeset_id));
    TRY(workspace::ensure_live_record_candidate(loaded.config, again.candidate.state(), "returning finding evidence"));
    return artifact;
}

Result<FindingLocationsArtifact> locate_finding_in(workspace::Session& session,
                                                   const workspace::LoadedWorkspace& loaded,
                                                   const workspace::RecordChangesetContext& context,
                                                   const Path& report_path, const std::string& finding_id,
                                                   std::int64_t offset, std::int64_t limit) {
    // The range test is repeated because this function can be called directly. The unsigned casts
    // below depend on it: a negative offset would turn into a huge one.
    if (offset < 0 || limit < 1 || limit > kMaxLocationPage)
        return argument("offset must be non-negative and limit must be between 1 and " +
                        std::to_string(kMaxLocationPage));
    const records::JsonlRecordState& candidate = context.candidate.state();
    TRY(workspace::ensure_live_record_candidate(loaded.config, candidate, "locating finding evidence"));
    std::optional<workspace::RecordQualityGate> gate = TRY(workspace::evaluate_record_quality(session, context));

    std::string bytes = TRY(load_direct_bounded_report(report_path));
    if (!utf8::is_valid(bytes)) return argument("workspace review is invalid");
    auto report = review::ReviewReport::from_json(bytes);
    if (!report.ok()) return argument("workspace review is invalid");
    // policy and evaluation point into gate and are null when it has nothing to offer, so gate
    // must outlive the derivation below.
    const records::JsonlQualityPolicy* policy = gate ? &gate->policy : nullptr;
    TRY(workspace::validate_record_report_binding(*report, context, policy));
    const records::JsonlQualityEvaluation* evaluation = gate && gate->evaluation ? &*gate->evaluation : nullptr;
    std::string derived =
        TRY(records::jsonl_review_payload(context.base, context.candidate, policy, evaluation,
                                          workspace::change_metadata(context.declaration, context.changeset)));
    // The comparison covers the raw bytes, so a report with the same meaning but different spacing
    // or key order is refused too.
    if (derived != bytes) return unstaged("workspace review is not the deterministic review for the staged candidate");

    std::vector<review::IndexedFinding> indexed = TRY(report->indexed_findings());
    auto found = std::find_if(indexed.begin(), indexed.end(),
                              [&](const review::IndexedFinding& f) { return f.id == finding_id; });
    if (found == indexed.end())
        return core::raise(review::FindingNotFoundError("finding was not found in verified report"));
    Collected collected = TRY(collect_locations(*found->finding, context.candidate));

    const std::uint64_t total = collected.locations.size();
    const std::uint64_t off = static_cast<std::uint64_t>(offset), lim = static_cast<std::uint64_t>(limit);
    // Clamping start to total keeps both iterators in range. With 7 locations, offset 5 and limit
    // 3 give start 5 and end 7, so 2 items; offset 10 gives start 7 and end 7, an empty page and
    // no error.
    const std::uint64_t start = std::min(off, total);
    const std::uint64_t end = std::min(start + lim, total);

    FindingLocationsArtifact artifact;
    artifact.locations.assign(std::make_move_iterator(collected.locations.begin() + start),
                              std::make_move_iterator(collected.locations.begin() + end));
    // The page repeats the requested offset, not the clamped one. Its last value says whether more
    // follows: 5 + 3 < 7 is false, while offset 0 with limit 3 gives 3 < 7, true.
    artifact.page = FindingLocationPage{off, lim, end - start, total, start + lim < total};

    // The id is taken from the bytes that passed the comparison above, so callers can use it to
    // detect a later change to the report file.
    artifact.report_content_id = core::blake3_content_id(core::kReviewV1, bytes);
    artifact.finding_id = found->id;
    artifact.finding_code = found->finding->code;
    artifact.change_id = context.declaration.change_id;
    artifact.changeset_id = context.changeset.changeset_id;
    artifact.candidate_state_id = candidate.record_state_id;
    artifact.candidate_dataset_content_id = candidate.dataset_content_id;
    artifact.evidence_truncated = collected.truncated;
    return artifact;
}

}  // namespace vostrel_core::patch
