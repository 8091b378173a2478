/*
 * Builds the two kinds of error the run code reports: control errors, which carry a code and a
 * remediation, and command errors, which carry an enumerated code and a plain message.
 */
#include "run/errors.hpp"

namespace vostrel_core::run {

Error control_error(std::string_view code, std::string message, std::string_view remediation) {
    return Error::marker(RunControlError(std::string(code), std::move(message), std::string(remediation)));
}

Error corrupt(std::string message, std::string_view remediation) {
    return control_error("RUN_PLAN_CORRUPT", std::move(message), remediation);
}

// For example, label "run_id" with detail "must not be empty" renders as "INVALID_RUN_PLAN:
// run_id: must not be empty".
Error invalid(std::string_view label, std::string_view detail) {
    return control_error("INVALID_RUN_PLAN", std::string(label) + ": " + std::string(detail),
                         "provide a valid bounded " + std::string(label));
}

Status validate_bounded_text(std::string_view label, std::string_view value) {
    if (value.empty()) return invalid(label, "must not be empty");
    // Exactly 4096 bytes pass; 4097 gives "is 4097 bytes > limit 4096".
    if (value.size() > kMaxBoundedText)
        return invalid(label,
                       "is " + std::to_string(value.size()) + " bytes > limit " + std::to_string(kMaxBoundedText));
    return {};
}

// The original error is flattened into text, so callers can no longer inspect its type.
Error io_error(std::string_view code, const Error& error) {
    return control_error(code, error.render(), "verify path ownership and permissions, then retry");
}

Error command_error(RunCommandCode code, std::string message) {
    return Error::marker(RunCommandError(code, std::move(message)));
}

}  // namespace vostrel_core::run
