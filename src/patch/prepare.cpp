/*
 * Turns a patch request into one exact line replacement without writing to the dataset. The target
 * line is either read from the dataset or handed over by a caller that already has it, and both
 * ways meet in prepare_jsonl_patch_line. There the live record must match the request's record ID,
 * content ID and before state, in that order, before the one field is changed. The edited record
 * yields the predicted content ID, which goes into the patch ID, and the text that takes the old
 * line's place.
 */
#include "patch/prepare.hpp"

#include <algorithm>
#include <vector>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "patch/errors.hpp"
#include "patch/physical_line.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "records/lines.hpp"
#include "records/number.hpp"

namespace vostrel_core::patch {
namespace {

// The identity payload: the request and what binds it to one result.
struct PatchIdentityPayload {
    std::uint8_t schema_version = 1;
    JsonlPatchRequest request;
    std::string finding_code;
    std::string field;
    std::uint64_t line = 0;
    std::string predicted_record_content_id;

    static constexpr std::string_view kJsonName = "PatchIdentityPayload";
    // The encoded form of these fields is what patch_identity hashes, so renaming, adding or
    // dropping one changes the patch IDs of unchanged requests.
    static constexpr auto json_fields() {
        using T = PatchIdentityPayload;
        return json::fields(json::field<&T::schema_version>("schema_version"), json::field<&T::request>("request"),
                            json::field<&T::finding_code>("finding_code"), json::field<&T::field>("field"),
                            json::field<&T::line>("line"),
                            json::field<&T::predicted_record_content_id>("predicted_record_content_id"));
    }
};

// An absent before state demands that the record has no such member at all. A member holding JSON
// null counts as present and has to be matched by a null value.
bool before_state_holds(const json::Object& record, std::string_view field, const JsonlPatchValue& before) {
    const json::Value* live = record.find(field);
    if (!before.present) return live == nullptr;
    return live && *live == before.value;
}

// An absent after state removes the member instead of writing null, the mirror of
// before_state_holds.
void apply_after_state(json::Object& record, const std::string& field, const JsonlPatchValue& after) {
    if (after.present) {
        record.set(field, after.value);
        return;
    }
    auto& members = record.members();
    std::erase_if(members, [&](const json::Member& m) { return m.key == field; });
}

// Keeps members in byte order after an insertion.
void sort_members(json::Object& record) {
    std::stable_sort(record.members().begin(), record.members().end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
}

}  // namespace

Result<json::Value> parse_target_line(std::string_view content) {
    if (!utf8::is_valid(content)) return argument("JSONL patch target is not valid UTF-8");
    auto value = json::parse_data(content);
    if (!value.ok()) return argument("JSONL patch target is not valid JSON");
    // Other JSON values skip the duplicate check and are returned as they are;
    // prepare_jsonl_patch_line refuses them as not being records.
    if (value->is_object() && !json::reject_duplicate_json_members(content).ok())
        return argument("JSONL patch target repeats a member name");
    return std::move(value).value();
}

std::string patch_identity(const JsonlPatchRequest& request, std::string_view finding_code, std::string_view field,
                           std::uint64_t line, std::string_view predicted_record_content_id) {
    PatchIdentityPayload payload{
        1, request, std::string(finding_code), std::string(field), line, std::string(predicted_record_content_id)};
    // The payload is encoded straight into the hasher. Since it holds the line and the predicted
    // content ID, the same request aimed at another line gets another patch ID.
    core::ContentIdHasher hasher(core::kFieldPatchV1);
    json::UpdateSink sink(hasher);
    json::encode(sink, payload, json::Layout::compact);
    return hasher.content_id();
}

namespace {

// Both entry points run this: prepare_jsonl_patch before it opens the file, and
// prepare_jsonl_patch_line for callers that bring their own line. The ID field is off limits
// because the record is found again by its ID after the patch.
Status check_target(const PatchTarget& target) {
    if (target.field == target.id_field) return argument("JSONL patch cannot modify the ID field");
    if (target.field.empty() || target.field.size() > kMaxPatchFieldBytes)
        return argument("JSONL patch field is invalid");
    if (target.line == 0) return argument("JSONL patch line must be positive");
    return {};
}

}  // namespace

Result<PreparedJsonlPatch> prepare_jsonl_patch(const JsonlPatchRequest& request, const PatchTarget& target) {
    TRY(check_target(target));

    DirectFile file = TRY(open_direct_regular(target.dataset_path, "JSONL patch source"));
    auto read = read_line_number(file.fd, target.line);
    (void)file.fd.close();
    if (auto* failure = std::get_if<LineReadError>(&read)) {
        if (failure->kind == LineReadFailure::io)
            return std::move(failure->error).context("cannot read JSONL patch source");
        return argument("JSONL patch target line is too large");
    }
    std::optional<std::string> source_line = std::get<0>(std::move(read));
    if (!source_line) return argument("JSONL patch line does not exist in the verified source");
    return prepare_jsonl_patch_line(request, target, std::move(*source_line));
}

Result<PreparedJsonlPatch> prepare_jsonl_patch_line(const JsonlPatchRequest& request, const PatchTarget& target,
                                                    std::string source_line) {
    TRY(check_target(target));
    // The terminator and content are views into source_line, so the string must stay unmoved and
    // unmodified until the terminator has been appended to the replacement.
    std::string_view terminator = line_terminator(source_line);
    std::string_view content = std::string_view(source_line).substr(0, source_line.size() - terminator.size());
    json::Value record = TRY(parse_target_line(content));
    if (!record.is_object()) return argument("JSONL patch target is not an object record");

    const json::Value* id = record.find(target.id_field);
    // A missing ID field and an ID value that gives no digest both end up as nullopt and share one
    // error.
    std::optional<records::Digest> id_digest = id ? records::jsonl_record_id_digest(*id) : std::nullopt;
    if (!id_digest) return argument("JSONL patch target has an invalid record ID");
    if (records::record_id_text(*id_digest) != request.record_id)
        return argument("JSONL patch record ID does not match the verified target");
    // The digest has to be taken before the edit below, which changes this same record in place.
    std::string source_content = records::record_content_text(records::canonical_record_digest(record));
    if (source_content != request.record_content_id)
        return argument("JSONL patch record content does not match the verified target");
    // Matching content does not prove the request consistent: its stated before value can still
    // differ from what the record holds.
    if (!before_state_holds(record.as_object(), target.field, request.before))
        return argument("JSONL patch before state does not match the verified target");

    apply_after_state(record.as_object(), target.field, request.after);
    sort_members(record.as_object());
    std::string predicted = records::record_content_text(records::canonical_record_digest(record));

    PreparedJsonlPatch prepared;
    JsonlPatchPreviewArtifact& p = prepared.preview;
    // The identity reads `predicted` here, before the string is moved into the preview further
    // down.
    p.patch_id = patch_identity(request, target.finding_code, target.field, target.line, predicted);
    p.report_content_id = request.report_content_id;
    p.finding_id = request.finding_id;
    p.finding_code = target.finding_code;
    p.field = target.field;
    p.change_id = target.change_id;
    p.changeset_id = target.changeset_id;
    p.record_id = request.record_id;
    p.source_state_id = request.candidate_state_id;
    p.source_dataset_content_id = target.source_dataset_content_id;
    p.source_record_content_id = std::move(source_content);
    p.predicted_record_content_id = std::move(predicted);
    p.line = target.line;

    std::string replacement = json::to_compact(record, json::KeyOrder::sorted);
    // The limit applies to the text without its terminator. A result of exactly kMaxLineBytes
    // passes and may grow by two bytes when CR LF is appended, which matches
    // kMaxPhysicalLineBytes.
    if (replacement.size() > records::kMaxLineBytes) return argument("JSONL patch result line is too large");
    // A last line that had no line feed gets none here either, so the file's ending stays as it
    // was.
    replacement.append(terminator);
    prepared.replacement_line = std::move(replacement);
    prepared.source_line = std::move(source_line);
    return prepared;
}

// Runs the full preparation, including the read of the live line, and drops the two line texts.
Result<JsonlPatchPreviewArtifact> prepare_patch_preview(const JsonlPatchRequest& request, const PatchTarget& target) {
    PreparedJsonlPatch prepared = TRY(prepare_jsonl_patch(request, target));
    return std::move(prepared.preview);
}

}  // namespace vostrel_core::patch
