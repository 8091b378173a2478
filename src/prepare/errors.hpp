// Markers of dataset preparation, and the shorthand of its argument errors.
#pragma once

#include <string>
#include <utility>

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

// An argument error with this message.
inline Error invalid(std::string message) { return core::raise(core::InvalidArgumentError(std::move(message))); }

}  // namespace vostrel_core::prepare
