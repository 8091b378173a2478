// The verification failure of a transform's candidate output.
#pragma once

#include <optional>
#include <string>

#include "lib.hpp"

namespace vostrel_core::transform_output {

enum class TransformOutputErrorKind { UnsupportedType, NonFinite, Schema, MalformedRow, IdIntegrity, OutputLimit };

// The kind appears in neither text() nor debug(), which show only the message, so code that must
// tell failures apart reads the member.
class TransformOutputError final : public Marker {
public:
    // Parameters share the members' names: inside the initializers they hide the members, so each
    // move takes from the argument.
    TransformOutputError(TransformOutputErrorKind kind, std::string message,
                         std::optional<TransformLimitDetails> limit_details = std::nullopt)
        : kind(kind), message(std::move(message)), limit_details(std::move(limit_details)) {}

    std::string text() const override { return message; }
    std::string debug() const override { return "TransformOutputError(" + message + ")"; }

    TransformOutputErrorKind kind;
    std::string message;
    std::optional<TransformLimitDetails> limit_details;
};

}  // namespace vostrel_core::transform_output
