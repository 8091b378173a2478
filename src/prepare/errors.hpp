// Markers of dataset preparation.
#pragma once

#include "core/errors.hpp"

namespace vostrel_core::prepare {

class PrepareNotAuthorizedError final : public Marker {
public:
    std::string text() const override { return "accepted preparation plan identity does not match"; }
};

class StalePrepareInputError final : public Marker {
public:
    std::string text() const override { return "preparation source or recipe changed after planning"; }
};

class PrepareInvalidDataError final : public core::MessageMarker {
public:
    using core::MessageMarker::MessageMarker;
};

}  // namespace vostrel_core::prepare
