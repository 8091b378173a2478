// The failure values of the run command: the run control error, with its
// remediation, and the few failures the command raises with a final code.
#pragma once

#include <array>
#include <cstddef>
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

// "RUN_PLAN_CORRUPT": a stored or given run plan that cannot be trusted.
Error corrupt(std::string message, std::string_view remediation);

// "INVALID_RUN_PLAN" with "<label>: <detail>" and "provide a valid bounded <label>".
Error invalid(std::string_view label, std::string_view detail);

// 1 to 4,096 bytes.
inline constexpr std::size_t kMaxBoundedText = 4096;
Status validate_bounded_text(std::string_view label, std::string_view value);

// An operating-system (or any) failure as the given code: the error's own
// rendering as message.
Error io_error(std::string_view code, const Error& error);

// The codes the run command raises itself: its argument and run-root checks,
// the provider identity and the re-checks of a resumed attempt.
enum class RunCommandCode {
    InvalidArgument,
    RunPathInvalid,
    ProviderUnavailable,
    ProviderIncompatible,
    RunEngineDrift,
    SourceChanged,
    RunAuthorizationRejected,
};

inline constexpr std::array<std::string_view, 7> kRunCommandCodeNames{
    "INVALID_ARGUMENT", "RUN_PATH_INVALID", "PROVIDER_UNAVAILABLE",       "PROVIDER_INCOMPATIBLE",
    "RUN_ENGINE_DRIFT", "SOURCE_CHANGED",   "RUN_AUTHORIZATION_REJECTED",
};

constexpr std::string_view code_name(RunCommandCode code) {
    return kRunCommandCodeNames[static_cast<std::size_t>(code)];
}

// A failure with a final code and no remediation; its text is its message.
class RunCommandError final : public core::MessageMarker {
public:
    RunCommandError(RunCommandCode code, std::string message) : MessageMarker(std::move(message)), code(code) {}
    RunCommandCode code;
};

Error command_error(RunCommandCode code, std::string message);

}  // namespace vostrel_core::run
