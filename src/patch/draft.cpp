/*
 * Drafts and previews a repair of one field in one JSONL record, tied to a finding in a staged
 * review. Drafting picks the record, checks the proposed value against the pinned policy, reads
 * the present value from the dataset line and saves a request file. Previewing reads such a file
 * back, passes it through verify_patch_request and hands the resulting target to
 * prepare_patch_preview. Both locate the finding twice, before and after their work, and give up
 * if the candidate or the record differs between the two passes. No step here writes to the
 * dataset.
 */
#include "patch/draft.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "patch/errors.hpp"
#include "patch/physical_line.hpp"
#include "patch/replacement.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/utf8.hpp"
#include "records/policy.hpp"
#include "review/errors.hpp"
#include "review/report.hpp"
#include "store/workspace_store.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::patch {
namespace {

// The returned pointer comes from the session, so the session must outlive the reference its
// callers make from it. A workspace that is not JSONL, has no adapter config or pins no policy
// gets the caller's own refusal text.
Result<const workspace::LoadedWorkspace*> load_keyed_workspace(workspace::Session& session, std::string_view refusal) {
    const workspace::LoadedWorkspace* loaded = TRY(session.workspace(workspace::DatasetCheck::on));
    if (!loaded->config.is_jsonl() || !loaded->config.adapter_config || !loaded->config.quality_policy_id())
        return argument(std::string(refusal));
    return loaded;
}

struct ReportFinding {
    std::string code;
    std::string field;
};

// The finding's code and the field its evidence names, from the report bytes.
Result<ReportFinding> report_finding(std::string_view bytes, std::string_view finding_id) {
    // Bytes that are not UTF-8 and bytes that do not parse as a report give the same message, so
    // callers cannot tell the two apart.
    if (!utf8::is_valid(bytes)) return argument("workspace review is invalid");
    auto report = review::ReviewReport::from_json(bytes);
    if (!report.ok()) return argument("workspace review is invalid");
    std::vector<review::IndexedFinding> indexed = TRY(report->indexed_findings());
    auto found = std::find_if(indexed.begin(), indexed.end(),
                              [&](const review::IndexedFinding& f) { return f.id == finding_id; });
    if (found == indexed.end())
        return core::raise(review::FindingNotFoundError("finding was not found in verified report"));
    std::optional<std::string> field = found->finding->evidence_string("field");
    if (!field) return argument("finding does not name a patchable field");
    // The code and field leave as owned strings because the parsed report is local and ends with
    // this call.
    return ReportFinding{found->finding->code, std::move(*field)};
}

// A keyed workspace pins its policy; the session loaded it with the descriptor.
Result<records::JsonlQualityPolicy> load_pinned_policy(workspace::Session& session) {
    // The policy is dereferenced without a test of its own. The draft and preview paths reach it
    // after load_keyed_workspace has refused a workspace with no policy id.
    return *TRY(session.pinned_policy());
}

Status require_policy_accepts(const records::JsonlQualityPolicy& policy, std::string_view field,
                              const JsonlPatchValue& after) {
    // A check that cannot be carried out passes its own error up through TRY; a plain false
    // becomes the refusal below.
    if (!TRY(policy.accepts_field_value(field, after.present, after.value)))
        return argument("proposed JSONL patch does not satisfy the pinned field policy");
    return {};
}

bool holds_location(const FindingLocationsArtifact& pass, const records::JsonlRecordLocation& target) {
    for (const records::JsonlRecordLocation& l : pass.record_locations())
        if (l.line == target.line && l.record_id == target.record_id && l.record_content_id == target.record_content_id)
            return true;
    return false;
}

bool same_candidate(const FindingLocationsArtifact& a, const FindingLocationsArtifact& b) {
    return a.candidate_state_id == b.candidate_state_id &&
           a.candidate_dataset_content_id == b.candidate_dataset_content_id;
}

// The current state of the field on the target's physical line.
Result<std::optional<json::Value>> field_before(const Path& dataset, std::uint64_t line, std::string_view field) {
    // The terminator is cut before validation and parsing: an eight-byte line made of {"a":1} and
    // a newline leaves seven bytes of content.
    std::string bytes = TRY(read_physical_line(dataset, line));
    std::string_view content = std::string_view(bytes).substr(0, bytes.size() - line_terminator(bytes).size());
    if (!utf8::is_valid(content)) return argument("JSONL patch target is not valid JSON");
    json::Value value = TRY(parse_target_line(content));
    if (!value.is_object()) return argument("JSONL patch target is not an object");
    const json::Value* member = value.find(field);
    // An absent member gives an empty optional, while a member set to null gives an optional
    // holding a null value. The request keeps this difference in its before state.
    if (!member) return std::optional<json::Value>();
    return std::optional<json::Value>(*member);
}

}  // namespace

Result<JsonlPatchDraftArtifact> draft_jsonl_patch(workspace::Session& session, const Path& report_path,
                                                  const std::string& finding_id, const std::string& change_id,
                                                  const std::string& changeset_id,
                                                  const std::optional<std::string>& record_id,
                                                  const std::optional<json::Value>& after, const Path& output) {
    // An early refusal that spares the work below. A file that appears after this test is left to
    // the no_replace commit at the save.
    if (fs::stat(output).ok()) return argument("JSONL patch request output must name a new file");
    const workspace::LoadedWorkspace& loaded = *TRY(
        load_keyed_workspace(session, "JSONL patch drafting requires a keyed workspace with a pinned quality policy"));
    // This pass checks that the report belongs to the staged candidate, and it supplies the ids
    // the request is bound to. It asks for the first page at the largest limit, so only records on
    // that page can be chosen.
    FindingLocationsArtifact first =
        TRY(locate_changeset_finding(session, report_path, finding_id, change_id, changeset_id, 0, kMaxLocationPage));
    if (!is_patchable_quality_code(first.finding_code))
        return argument("finding is not eligible for a JSONL field patch");

    std::vector<records::JsonlRecordLocation> records = first.record_locations();
    std::optional<records::JsonlRecordLocation> target;
    if (!record_id) {
        // Without a record id the choice must be unambiguous. One located record is still refused
        // when the evidence is truncated, since the finding may cover records that were not
        // sampled.
        if (records.size() != 1 || first.evidence_truncated)
            return argument(
                "finding resolves to multiple or truncated records; pass --record with a sampled rid_... "
                "identity");
        target = records.front();
    } else {
        auto hit = std::find_if(records.begin(), records.end(),
                                [&](const records::JsonlRecordLocation& l) { return l.record_id == *record_id; });
        if (hit == records.end()) return argument("requested record is not sampled by the verified finding");
        target = *hit;
    }

    std::string report_bytes = TRY(load_direct_bounded_report(report_path));
    // The located artifact carries the finding's code but not its field, so the report is read
    // again for the field name.
    ReportFinding finding = TRY(report_finding(report_bytes, finding_id));
    records::JsonlQualityPolicy policy = TRY(load_pinned_policy(session));
    // The policy check that follows is given one field and one value, with no other records to
    // compare against, so fields declared unique are turned away first.
    if (policy.is_unique_field(finding.field))
        return argument("unique-field repairs are not supported by guarded patch apply");
    TRY(require_policy_accepts(policy, finding.field, JsonlPatchValue::from(after)));

    // Both branches above either set target or return, so it holds a record from here on. The
    // value comes from the dataset file itself, at the line the first pass reported.
    std::optional<json::Value> before =
        TRY(field_before(workspace::dataset_path(loaded.config), target->line, finding.field));
    JsonlPatchRequest request =
        TRY(JsonlPatchRequest::new_bound(first.report_content_id, first.candidate_state_id, finding_id,
                                         target->record_id, target->record_content_id, before, after));

    // The dataset was read between the two passes, so the finding is located again before anything
    // is saved. A changed state id, dataset content id or record location means the before value
    // may belong to other content, and no request is written.
    FindingLocationsArtifact second =
        TRY(locate_changeset_finding(session, report_path, finding_id, change_id, changeset_id, 0, kMaxLocationPage));
    if (!same_candidate(first, second) || !holds_location(second, *target))
        return unstaged("JSONL patch target changed while drafting the request");

    std::string bytes = request.to_json();
    // The bytes saved are the same ones hashed for request_content_id below, so that id describes
    // the file exactly as it was serialized.
    TRY(fs::save_file_atomically(output, bytes, "JSONL patch request",
                                 fs::WriteOptions{fs::Commit::no_replace, fs::FileMode::standard}));
    // The path is resolved after the save, once the output names an existing file, and the
    // artifact reports this resolved form.
    auto canonical = fs::canonicalize(output);
    if (!canonical.ok()) return std::move(canonical).error().context("cannot resolve JSONL patch request output");

    JsonlPatchDraftArtifact artifact;
    artifact.request_content_id = core::blake3_content_id(core::kPatchRequestV1, bytes);
    artifact.report_content_id = first.report_content_id;
    artifact.finding_id = finding_id;
    artifact.candidate_state_id = first.candidate_state_id;
    artifact.output =
        TRY(fs::path_text(*canonical, make_error("workspace JSONL patch request output is not valid UTF-8")));
    return artifact;
}

Result<JsonlPatchPreviewArtifact> preview_jsonl_patch(workspace::Session& session, const Path& request_path,
                                                      const Path& report_path, const std::string& change_id,
                                                      const std::string& changeset_id) {
    // The request is parsed before the workspace is loaded, because its finding_id decides what
    // the first pass looks up. A malformed request therefore fails first.
    JsonlPatchRequest request = TRY(JsonlPatchRequest::from_path(request_path));
    const workspace::LoadedWorkspace& loaded = *TRY(
        load_keyed_workspace(session, "JSONL patch preview requires a keyed workspace with a pinned quality policy"));
    FindingLocationsArtifact first = TRY(locate_changeset_finding(session, report_path, request.finding_id, change_id,
                                                                  changeset_id, 0, kMaxLocationPage));
    VerifiedPatchRequest verified =
        TRY(verify_patch_request(session, loaded, first, request, report_path, change_id, changeset_id));
    const PatchTarget& patch_target = verified.target;
    // This points into verified, which must stay alive and unmoved until the second pass has
    // compared the location.
    const records::JsonlRecordLocation* target = &verified.record;
    JsonlPatchPreviewArtifact preview = TRY(prepare_patch_preview(request, patch_target));

    FindingLocationsArtifact second = TRY(locate_changeset_finding(session, report_path, request.finding_id, change_id,
                                                                   changeset_id, 0, kMaxLocationPage));
    if (!same_candidate(first, second) || !holds_location(second, *target))
        return unstaged("JSONL patch target changed during preview");
    return preview;
}

// Binding is checked first, then the record, the report bytes and the policy. The workspace is
// taken as given: callers must already have established that it is keyed and pins a policy, and
// that first was located for this request's finding.
Result<VerifiedPatchRequest> verify_patch_request(workspace::Session& session, const workspace::LoadedWorkspace& loaded,
                                                  const FindingLocationsArtifact& first,
                                                  const JsonlPatchRequest& request, const Path& report_path,
                                                  const std::string& change_id, const std::string& changeset_id) {
    if (first.report_content_id != request.report_content_id || first.candidate_state_id != request.candidate_state_id)
        return unstaged("JSONL patch request is not bound to the verified staged review");
    if (!is_patchable_quality_code(first.finding_code))
        return argument("finding is not eligible for JSONL field patch preview");

    std::vector<records::JsonlRecordLocation> records = first.record_locations();
    auto target = std::find_if(records.begin(), records.end(),
                               [&](const records::JsonlRecordLocation& l) { return l.record_id == request.record_id; });
    if (target == records.end()) return argument("JSONL patch record is not sampled by the verified finding");
    // A matching id with different content means the request was drawn up for another version of
    // the record, so its before value cannot be relied on.
    if (target->record_content_id != request.record_content_id)
        return argument("JSONL patch record content does not match the verified finding");

    std::string report_bytes = TRY(load_direct_bounded_report(report_path));
    // The file was read once while locating and is read again here. Comparing content ids ensures
    // that the field name comes from the same bytes the finding was verified in.
    if (core::blake3_content_id(core::kReviewV1, report_bytes) != first.report_content_id)
        return unstaged("JSONL patch report changed during verification");
    ReportFinding finding = TRY(report_finding(report_bytes, request.finding_id));
    if (finding.code != first.finding_code) return unstaged("JSONL patch finding changed during verification");

    records::JsonlQualityPolicy policy = TRY(load_pinned_policy(session));
    TRY(require_policy_accepts(policy, finding.field, request.after));

    // These initializers are positional and must follow the member order of PatchTarget. Several
    // neighbours are strings, so swapping two of them would still compile.
    PatchTarget patch_target{workspace::dataset_path(loaded.config),
                             loaded.config.id_field(),
                             first.finding_code,
                             finding.field,
                             target->line,
                             change_id,
                             changeset_id,
                             first.candidate_dataset_content_id};
    // target is an iterator into the local records vector, so the location itself is copied into
    // the result.
    return VerifiedPatchRequest{std::move(patch_target), *target, std::move(policy)};
}

}  // namespace vostrel_core::patch
