// Markers of the repository integration.
#pragma once

#include "core/errors.hpp"

namespace vostrel_core::agent {

class RepositoryConflictError final : public Marker {
public:
    std::string text() const override { return "repository integration conflicts with existing state"; }
};

inline Error repository_conflict() { return Error::marker(RepositoryConflictError{}); }

}  // namespace vostrel_core::agent
