// Markers of the repository integration.
#pragma once

#include "core/errors.hpp"

namespace vostrel_core::agent {

class RepositoryConflictError final : public Marker {
public:
    std::string text() const override { return "repository integration conflicts with existing state"; }
};

}  // namespace vostrel_core::agent
