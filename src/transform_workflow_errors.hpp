// Markers of the transform plan/apply workflow.
#pragma once

#include "lib.hpp"

namespace vostrel_core::transform_workflow {

class TransformNotAuthorizedError final : public Marker {
public:
    std::string text() const override { return "accepted transform plan identity does not match"; }
    std::string debug() const override { return "TransformNotAuthorizedError"; }
};

// Sources, provider or output drifted from the accepted plan.
class TransformDriftError final : public MessageMarker {
public:
    using MessageMarker::MessageMarker;
    std::string debug() const override { return "TransformDriftError(" + message + ")"; }
};

}  // namespace vostrel_core::transform_workflow
