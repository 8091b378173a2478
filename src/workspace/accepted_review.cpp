/*
 * Publishes a review report to the store under its content id, once its size, the id's form and
 * the hash of its bytes have all been checked.
 */
#include "workspace/accepted_review.hpp"

#include "core/identity.hpp"
#include "review/report.hpp"
#include "store/revision.hpp"

namespace vostrel_core::workspace {

Status publish_accepted_review(const store::WorkspaceStore& store, std::string_view review_id,
                               std::string_view bytes) {
    if (bytes.size() > review::kMaxReportBytes)
        return make_error("workspace review exceeds " + std::to_string(review::kMaxReportBytes) + " bytes");
    TRY(store::validate_content_id(review_id, core::kReviewV1.prefix, "review ID"));
    // Recomputed from the bytes, so the caller's id cannot label other content.
    if (core::blake3_content_id(core::kReviewV1, bytes) != review_id)
        return make_error("review identity does not match its content");
    return store.publish_object(store::kReviews, review_id, bytes);
}

}  // namespace vostrel_core::workspace
