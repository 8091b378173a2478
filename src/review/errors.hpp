// Markers of the findings queries.
#pragma once

#include "core/errors.hpp"

namespace vostrel_core::review {

// A finding identity that the report does not hold.
class FindingNotFoundError final : public core::MessageMarker {
public:
    using core::MessageMarker::MessageMarker;
};

}  // namespace vostrel_core::review
