// Accepted review reports as immutable store objects.
#pragma once

#include <string_view>

#include "platform/error.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::workspace {

// Stores the exact report bytes under their "review_" identity.
Status publish_accepted_review(const store::WorkspaceStore& store, std::string_view review_id,
                               std::string_view bytes);

}  // namespace vostrel_core::workspace
