// Markers of dataset preparation.
#pragma once

#include "lib.hpp"

namespace vostrel_core::prepare {

// Carries no data: both texts are fixed, so nothing about the plan reaches the message.
class PrepareNotAuthorizedError final : public Marker {
public:
    std::string text() const override { return "accepted preparation plan identity does not match"; }
    std::string debug() const override { return "PrepareNotAuthorizedError"; }
};

class StalePrepareInputError final : public Marker {
public:
    std::string text() const override { return "preparation source or recipe changed after planning"; }
    std::string debug() const override { return "StalePrepareInputError"; }
};

// Takes its message from whoever raises it, through the inherited constructors; debug() adds that
// text to the type name, as in PrepareInvalidDataError(bad row).
class PrepareInvalidDataError final : public MessageMarker {
public:
    using MessageMarker::MessageMarker;
    std::string debug() const override { return "PrepareInvalidDataError(" + message + ")"; }
};

}  // namespace vostrel_core::prepare
