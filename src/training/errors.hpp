// Markers of training consumption plans.
#pragma once

#include "core/errors.hpp"

namespace vostrel_core::training {

class ConsumptionNotAuthorizedError final : public Marker {
public:
    std::string text() const override { return "accepted training consumption plan identity does not match"; }
};

class StaleConsumptionInputError final : public Marker {
public:
    std::string text() const override { return "training consumption bundle or split changed after planning"; }
};

}  // namespace vostrel_core::training
