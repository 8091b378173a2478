// The located error of the run task language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace vostrel_core::run_dsl {

// Carries one failure of the task language with its code, place and advice, built by the lexer and
// the parser.
class RunDslError final : public Marker {
public:
    RunDslError(std::string code, std::string location, std::uint64_t position, std::string message,
                std::string remediation, std::vector<std::string> suggestions = {})
        : code(std::move(code)),
          location(std::move(location)),
          position(position),
          message(std::move(message)),
          remediation(std::move(remediation)),
          suggestions(std::move(suggestions)) {}

    // Gives, for example, `INVALID_DSL at export (byte 9): message. remediation`. The full stop
    // after the message is added in this method, and suggestions are left out of the text.
    std::string text() const override {
        return code + " at " + location + " (byte " + std::to_string(position) + "): " + message + ". " + remediation;
    }

    std::string code;
    std::string location;
    std::uint64_t position;
    std::string message;
    std::string remediation;
    std::vector<std::string> suggestions;
};

}  // namespace vostrel_core::run_dsl
