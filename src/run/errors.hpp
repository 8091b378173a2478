// The failure value of run planning and control.
#pragma once

#include <string>

#include "core/errors.hpp"

namespace vostrel_core::run {

class RunControlError final : public Marker {
public:
    RunControlError(std::string code, std::string message, std::string remediation)
        : code(std::move(code)), message(std::move(message)), remediation(std::move(remediation)) {}

    std::string text() const override { return code + ": " + message; }

    std::string code;
    std::string message;
    std::string remediation;
};

}  // namespace vostrel_core::run
