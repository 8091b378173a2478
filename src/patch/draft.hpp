// The two read-only patch commands: a request drafted from a staged
// finding, and the preview of a request against fresh evidence.
#pragma once

#include <optional>
#include <string>

#include "patch/locate.hpp"
#include "patch/prepare.hpp"
#include "patch/request.hpp"
#include "platform/error.hpp"
#include "records/policy.hpp"

namespace vostrel_core::patch {

struct JsonlPatchDraftArtifact {
    std::uint8_t schema_version = 1;
    std::string request_content_id;
    std::string report_content_id;
    std::string finding_id;
    std::string candidate_state_id;
    std::string output;

    static constexpr std::string_view kJsonName = "JsonlPatchDraftArtifact";
    static constexpr auto json_fields() {
        using T = JsonlPatchDraftArtifact;
        return json::fields(
            json::field<&T::schema_version>("schema_version"),
            json::field<&T::request_content_id>("request_content_id"),
            json::field<&T::report_content_id>("report_content_id"), json::field<&T::finding_id>("finding_id"),
            json::field<&T::candidate_state_id>("candidate_state_id"), json::field<&T::output>("output"));
    }
};

// `after` absent removes the field. The selectors are exact identities.
Result<JsonlPatchDraftArtifact> draft_jsonl_patch(workspace::Session& session, const Path& report_path,
                                                  const std::string& finding_id, const std::string& change_id,
                                                  const std::string& changeset_id,
                                                  const std::optional<std::string>& record_id,
                                                  const std::optional<json::Value>& after, const Path& output);

Result<JsonlPatchPreviewArtifact> preview_jsonl_patch(workspace::Session& session, const Path& request_path,
                                                      const Path& report_path, const std::string& change_id,
                                                      const std::string& changeset_id);

// A request checked against its located finding and the report's bytes,
// before the target line is read.
struct VerifiedPatchRequest {
    PatchTarget target;
    records::JsonlRecordLocation record;  // the finding's sampled record the request names
    records::JsonlQualityPolicy policy;   // the pinned policy, which accepts the proposed value
};

Result<VerifiedPatchRequest> verify_patch_request(workspace::Session& session, const workspace::LoadedWorkspace& loaded,
                                                  const FindingLocationsArtifact& located,
                                                  const JsonlPatchRequest& request, const Path& report_path,
                                                  const std::string& change_id, const std::string& changeset_id);

}  // namespace vostrel_core::patch
