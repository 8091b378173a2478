// Patch preparation: the one exact line replacement a request describes,
// proven against the live line, and the patch identity that authorises it.
#pragma once

#include <cstdint>
#include <string>

#include "patch/request.hpp"
#include "platform/error.hpp"

namespace vostrel_core::patch {

inline constexpr std::size_t kMaxPatchFieldBytes = 1024;

struct JsonlPatchPreviewArtifact {
    std::uint8_t schema_version = 1;
    std::string patch_id;
    std::string report_content_id;
    std::string finding_id;
    std::string finding_code;
    std::string field;
    std::string change_id;
    std::string changeset_id;
    std::string record_id;
    std::string source_state_id;
    std::string source_dataset_content_id;
    std::string source_record_content_id;
    std::string predicted_record_content_id;
    std::uint64_t line = 0;

    static constexpr std::string_view kJsonName = "JsonlPatchPreviewArtifact";
    static constexpr auto json_fields() {
        using T = JsonlPatchPreviewArtifact;
        return json::fields(
            json::field<&T::schema_version>("schema_version"), json::field<&T::patch_id>("patch_id"),
            json::field<&T::report_content_id>("report_content_id"), json::field<&T::finding_id>("finding_id"),
            json::field<&T::finding_code>("finding_code"), json::field<&T::field>("field"),
            json::field<&T::change_id>("change_id"), json::field<&T::changeset_id>("changeset_id"),
            json::field<&T::record_id>("record_id"), json::field<&T::source_state_id>("source_state_id"),
            json::field<&T::source_dataset_content_id>("source_dataset_content_id"),
            json::field<&T::source_record_content_id>("source_record_content_id"),
            json::field<&T::predicted_record_content_id>("predicted_record_content_id"), json::field<&T::line>("line"));
    }
};

struct PreparedJsonlPatch {
    JsonlPatchPreviewArtifact preview;
    std::string source_line;       // as read, terminator included
    std::string replacement_line;  // compact repaired record + the same terminator
};

// What preparation is asked to prove and carry along.
struct PatchTarget {
    Path dataset_path;
    std::string id_field;
    std::string finding_code;
    std::string field;
    std::uint64_t line = 0;
    std::string change_id;
    std::string changeset_id;
    std::string source_dataset_content_id;
};

Result<PreparedJsonlPatch> prepare_jsonl_patch(const JsonlPatchRequest& request, const PatchTarget& target);
// The same from the target's physical line (terminator included) as a pass
// over the dataset met it; `target.dataset_path` is not read.
Result<PreparedJsonlPatch> prepare_jsonl_patch_line(const JsonlPatchRequest& request, const PatchTarget& target,
                                                    std::string source_line);
Result<JsonlPatchPreviewArtifact> prepare_patch_preview(const JsonlPatchRequest& request, const PatchTarget& target);

// "patch_" over the request, finding code, field, line and predicted record.
std::string patch_identity(const JsonlPatchRequest& request, std::string_view finding_code, std::string_view field,
                           std::uint64_t line, std::string_view predicted_record_content_id);

// The line's object, parsed with number texts kept and members in byte
// order; argument errors for text that is not UTF-8, not one JSON value, or
// an object that names a member twice (re-serialising it would drop a value).
Result<json::Value> parse_target_line(std::string_view content);

}  // namespace vostrel_core::patch
