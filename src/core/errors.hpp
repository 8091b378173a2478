// Marker errors shared by every subsystem; the dispatcher maps each to a code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::core {

// Markers with fixed text and no members.
#define VOSTREL_UNIT_MARKER(Name, Text)                     \
    class Name final : public Marker {                      \
    public:                                                 \
        static constexpr const char* kText = Text;          \
        std::string text() const override { return kText; } \
    };

VOSTREL_UNIT_MARKER(WorkspaceBusyError, "workspace is busy with another dataset transaction")
VOSTREL_UNIT_MARKER(OutputExistsError, "output already exists with different or unsafe content")
VOSTREL_UNIT_MARKER(RevisionContentUnavailableError, "revision content is unavailable in this workspace")
VOSTREL_UNIT_MARKER(RevisionContentCorruptError, "stored revision content does not match its immutable identity")
VOSTREL_UNIT_MARKER(PatchNotAuthorizedError, "accepted patch identity does not match the verified repair")
VOSTREL_UNIT_MARKER(UndoNotFoundError, "patch undo transaction was not found")
#undef VOSTREL_UNIT_MARKER

// Markers whose text is exactly their message.
class MessageMarker : public Marker {
public:
    explicit MessageMarker(std::string message) : message(std::move(message)) {}
    std::string text() const override { return message; }
    std::string message;
};

#define VOSTREL_MESSAGE_MARKER(Name)          \
    class Name final : public MessageMarker { \
    public:                                   \
        using MessageMarker::MessageMarker;   \
    };

VOSTREL_MESSAGE_MARKER(PatchConflictError)
VOSTREL_MESSAGE_MARKER(ConcurrentModificationError)
VOSTREL_MESSAGE_MARKER(UnstagedChangesError)
VOSTREL_MESSAGE_MARKER(InvalidRecipeError)
VOSTREL_MESSAGE_MARKER(EmptyViewError)
#undef VOSTREL_MESSAGE_MARKER

// The hint of an argument error: what to run next.
struct RemediationAction {
    std::string summary;
    std::string command;
    std::vector<std::string> args;
    bool operator==(const RemediationAction&) const = default;
};

// The limit block of a budget failure.
struct TransformLimitDetails {
    std::string metric;
    std::uint64_t observed = 0;
    bool observed_is_lower_bound = false;
    std::uint64_t limit = 0;
    std::string unit;
    bool operator==(const TransformLimitDetails&) const = default;
};

class InvalidArgumentError final : public Marker {
public:
    explicit InvalidArgumentError(std::string message) : message(std::move(message)) {}
    InvalidArgumentError(std::string message, TransformLimitDetails details)
        : message(std::move(message)), limit_details(std::move(details)) {}

    InvalidArgumentError with_remediation(std::string summary, std::string command, std::vector<std::string> args) &&;

    std::string text() const override { return message; }

    std::string message;
    std::optional<RemediationAction> remediation;
    std::optional<TransformLimitDetails> limit_details;
};

// Shorthand for raising a marker as an error value.
template <class M>
Error raise(M marker) {
    return Error::marker(std::move(marker));
}

// The atomic writer's refusal to replace something that is not a regular
// file is the command's argument error; anything else passes through.
Status output_refusal_as_argument(Status written);

}  // namespace vostrel_core::core
