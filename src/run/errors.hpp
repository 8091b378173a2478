// The failure value of run planning and control.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/error.hpp"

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

// The error chain holding one RunControlError.
Error control_error(std::string_view code, std::string message, std::string_view remediation);

// "INVALID_RUN_PLAN" with "<label>: <detail>" and "provide a valid bounded <label>".
Error invalid(std::string_view label, std::string_view detail);

// 1 to 4,096 bytes.
inline constexpr std::size_t kMaxBoundedText = 4096;
Status validate_bounded_text(std::string_view label, std::string_view value);

// An operating-system (or any) failure as the given code: the error's own
// rendering as message.
Error io_error(std::string_view code, const Error& error);

}  // namespace vostrel_core::run
