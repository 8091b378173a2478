// Markers of training consumption plans, and shorthands for the shared
// markers the training commands raise.
#pragma once

#include <string>
#include <utility>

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

inline Error argument(std::string message) { return core::raise(core::InvalidArgumentError(std::move(message))); }
inline Error changed(std::string message) { return core::raise(core::ConcurrentModificationError(std::move(message))); }

}  // namespace vostrel_core::training
