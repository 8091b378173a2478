// Markers of the repository integration.
#pragma once

#include "platform/error.hpp"

namespace vostrel_core::repository_integration {

// Marks a failure as a clash between the repository integration and state already present, with
// fixed texts and no details.
class RepositoryConflictError final : public Marker {
public:
    std::string text() const override { return "repository integration conflicts with existing state"; }
    std::string debug() const override { return "RepositoryConflictError"; }
};

}  // namespace vostrel_core::repository_integration
