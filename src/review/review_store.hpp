// Accepted review reports as workspace store objects, kept byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "review/report.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::review {

// Publishes the report bytes unchanged under identity, which must be the
// "review_" identity over exactly these bytes.
Status publish_review(const store::WorkspaceStore& workspace, std::string_view report_bytes, std::string_view identity);
// Reads the object, requires its bytes to hash to identity, then reads the report.
Result<ReviewReport> load_review(const store::WorkspaceStore& workspace, std::string_view identity);

}  // namespace vostrel_core::review
