// Markers of training consumption plans.
#pragma once

#include "platform/error.hpp"

namespace vostrel_core::training_consumption {

// The text is fixed and holds neither identity, so a caller wanting to show them must add them
// itself.
class ConsumptionNotAuthorizedError final : public Marker {
public:
    std::string text() const override { return "accepted training consumption plan identity does not match"; }
    std::string debug() const override { return "ConsumptionNotAuthorizedError"; }
};

// One text covers bundle and split alike; the marker does not tell which changed.
class StaleConsumptionInputError final : public Marker {
public:
    std::string text() const override { return "training consumption bundle or split changed after planning"; }
    std::string debug() const override { return "StaleConsumptionInputError"; }
};

}  // namespace vostrel_core::training_consumption
