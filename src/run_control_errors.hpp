// The failure value of run planning and control.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace vostrel_core::run_control {

// The remedy is left out of both text forms, so a caller that wants to show it must read the field
// itself.
class RunControlError final : public Marker {
public:
    RunControlError(std::string code, std::string message, std::string remediation)
        : code(std::move(code)), message(std::move(message)), remediation(std::move(remediation)) {}

    // Code "A" and message "b" give "A: b"; debug wraps the same text.
    std::string text() const override { return code + ": " + message; }
    std::string debug() const override { return "RunControlError(" + text() + ")"; }

    std::string code;
    std::string message;
    std::string remediation;
};

}  // namespace vostrel_core::run_control
