/*
 * Builds, reads and checks the request to patch one field, and supplies the ID checks that the
 * transaction code reuses. A request is made either from its parts by new_bound or from a document
 * by from_json, with from_path adding a bounded file read in front. Both routes end in validate,
 * so a request they return has passed it. The first check that fails decides the message, and
 * failures come back as argument errors.
 */
#include "patch/request.hpp"

#include "core/errors.hpp"
#include "patch/errors.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::patch {
namespace {

// Empty text passes, so a caller must check the length itself, as both ID checks below do.
bool all_hex(std::string_view text) {
    for (char c : text)
        if (hex::value(c) < 0) return false;
    return true;
}

}  // namespace

// A given JSON null becomes {true, null} and stays distinct from an absent field, {false, null}.
JsonlPatchValue JsonlPatchValue::from(const std::optional<json::Value>& value) {
    if (!value) return JsonlPatchValue{false, json::Value()};
    return JsonlPatchValue{true, *value};
}

Status JsonlPatchValue::validate(std::string_view label) const {
    // Absence has a single valid form. If {false, 5} were let through, it would compare unequal to
    // {false, null} although both mean that the field is absent.
    if (!present && !value.is_null())
        return argument("JSONL patch " + std::string(label) + " value must be null when present is false");
    if (present && (value.is_array() || value.is_object()))
        return argument("JSONL patch " + std::string(label) + " value must be a scalar or null");
    return {};
}

Result<JsonlPatchRequest> JsonlPatchRequest::new_bound(std::string report_content_id, std::string candidate_state_id,
                                                       std::string finding_id, std::string record_id,
                                                       std::string record_content_id,
                                                       const std::optional<json::Value>& before,
                                                       const std::optional<json::Value>& after) {
    // The values are placed by position and must follow the member order in the struct. The five
    // IDs are all strings, so two swapped ones would still compile.
    JsonlPatchRequest request{"vostrel",
                              std::string(kPatchRequestKind),
                              1,
                              std::move(report_content_id),
                              std::move(candidate_state_id),
                              std::move(finding_id),
                              std::move(record_id),
                              std::move(record_content_id),
                              JsonlPatchValue::from(before),
                              JsonlPatchValue::from(after)};
    TRY(request.validate());
    return request;
}

Status JsonlPatchRequest::validate() const {
    if (namespace_ != "vostrel" || kind != kPatchRequestKind || schema_version != 1)
        return argument("unsupported JSONL patch request identity or schema");
    TRY(validate_digest(report_content_id, "review_", "report content ID"));
    TRY(validate_digest(candidate_state_id, "recordstate_", "candidate state ID"));
    TRY(validate_digest(record_id, "rid_", "record ID"));
    TRY(validate_digest(record_content_id, "record_", "record content ID"));
    TRY(validate_finding_id(finding_id));
    TRY(before.validate("before"));
    TRY(after.validate("after"));
    // Absent to null counts as a change because the present flags differ, while null to null is
    // refused.
    if (before == after) return argument("JSONL patch before and after states are identical");
    return {};
}

std::string JsonlPatchRequest::to_json() const { return json::encode_pretty(*this); }

Result<JsonlPatchRequest> JsonlPatchRequest::from_path(const Path& path) {
    DirectFile file = TRY(open_direct_regular(path, "JSONL patch request"));
    const std::string too_large = "JSONL patch request exceeds " + std::to_string(kMaxPatchRequestBytes) + " bytes";
    // A file of exactly 1048576 bytes is accepted and one byte more is refused before any reading.
    // The read below gets the same bound, and its too_large failure is reported with the same
    // text.
    if (static_cast<std::uint64_t>(file.st.st_size) > kMaxPatchRequestBytes) return argument(too_large);
    auto bytes = fs::read_regular(file.fd, file.st, kMaxPatchRequestBytes, fs::LinkCount::any, {});
    (void)file.fd.close();
    if (!bytes.ok()) {
        if (fs::load_failure(bytes.error()).kind == fs::LoadFailureKind::too_large) return argument(too_large);
        return argument("cannot read JSONL patch request");
    }
    return from_json(*bytes);
}

Result<JsonlPatchRequest> JsonlPatchRequest::from_json(std::string_view bytes) {
    // Checked before decoding so that bad encoding gets its own message rather than a JSON error.
    if (!utf8::is_valid(bytes)) return argument("JSONL patch request is not valid UTF-8");
    auto request = json::decode<JsonlPatchRequest>(bytes);
    if (!request.ok()) return argument("JSONL patch request is invalid: " + request.error().render());
    TRY(request->validate());
    return std::move(request).value();
}

Status validate_digest(std::string_view value, std::string_view prefix, std::string_view label) {
    if (!value.starts_with(prefix)) return argument(std::string(label) + " has an invalid prefix");
    std::string_view rest = value.substr(prefix.size());
    if (rest.size() != 64 || !all_hex(rest)) return argument(std::string(label) + " is invalid");
    return {};
}

Status validate_finding_id(std::string_view value) {
    if (!value.starts_with("fnd_")) return argument("finding ID has an invalid prefix");
    std::string_view rest = value.substr(4);
    std::size_t underscore = rest.rfind('_');
    // The rest must be 20 + 1 + 4 = 25 characters with its last underscore at index 20. Without an
    // underscore rfind gives npos, which fails the first test, and the substr calls run only once
    // the lengths they need are proven.
    bool valid = underscore == 20 && all_hex(rest.substr(0, 20)) && rest.size() == 25;
    if (valid)
        for (char c : rest.substr(21))
            if (c < '0' || c > '9') valid = false;
    if (!valid) return argument("finding ID is invalid");
    return {};
}

Result<DirectFile> open_direct_regular(const Path& path, std::string_view label) {
    auto file = fs::open_regular(path, {.final_link = fs::FinalLink::refuse}, {});
    if (file.ok()) return file;
    const fs::LoadFailure failure = fs::load_failure(file.error());
    // Tested before the step, so a file of the wrong kind gets this message whichever step noticed
    // it.
    if (failure.kind == fs::LoadFailureKind::not_regular)
        return argument(std::string(label) + " must be a direct regular file");
    if (failure.step == fs::LoadStep::open) return argument("cannot open " + std::string(label));
    return argument("cannot inspect " + std::string(label));
}

}  // namespace vostrel_core::patch
