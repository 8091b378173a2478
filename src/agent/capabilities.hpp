// The capabilities document: what this build offers, as fixed data plus the
// contract identity and the platform's command names.
#pragma once

#include "platform/json/value.hpp"

namespace vostrel_core::agent {

// `backend` is the engine identifier every envelope carries.
json::Value capabilities_document(std::string_view backend);

}  // namespace vostrel_core::agent
