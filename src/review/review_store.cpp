/*
 * Stores review reports under the hash of their own bytes and checks that hash in both directions.
 * Publishing compares the caller's identity with the content before handing it to the workspace;
 * loading recomputes it before the bytes are parsed.
 */
#include "review/review_store.hpp"

#include "core/identity.hpp"
#include "platform/utf8.hpp"
#include "store/revision.hpp"

namespace vostrel_core::review {

Status publish_review(const store::WorkspaceStore& workspace, std::string_view report_bytes,
                      std::string_view identity) {
    if (report_bytes.size() > kMaxReportBytes)
        return make_error("workspace review exceeds " + std::to_string(kMaxReportBytes) + " bytes");
    // The form is checked before the hash, so a malformed ID gets its own message and not the
    // content mismatch one.
    TRY(store::validate_content_id(identity, core::kReviewV1.prefix, "review ID"));
    if (core::blake3_content_id(core::kReviewV1, report_bytes) != identity)
        return make_error("review identity does not match its content");
    return workspace.publish_object(store::kReviews, identity, report_bytes);
}

Result<ReviewReport> load_review(const store::WorkspaceStore& workspace, std::string_view identity) {
    std::string bytes = TRY(workspace.load_object_bytes(store::kReviews, identity));
    // Comes before the UTF-8 check and the parser, so an object whose bytes changed is reported as
    // an identity mismatch, not as a syntax error.
    TRY(store::require_identity(core::blake3_content_id(core::kReviewV1, bytes), identity,
                                "review object identity does not match its filename"));
    if (!utf8::is_valid(bytes)) return make_error(std::string(store::kReviews.label) + " is not valid UTF-8");
    return TRY_CTX(ReviewReport::from_json(bytes), "cannot load workspace accepted review");
}

}  // namespace vostrel_core::review
