// Markers of the findings queries.
#pragma once

#include "lib.hpp"

namespace vostrel_core::report_query {

// A finding identity that the report does not hold.
class FindingNotFoundError final : public MessageMarker {
public:
    using MessageMarker::MessageMarker;
    std::string debug() const override { return "FindingNotFoundError(" + message + ")"; }
};

}  // namespace vostrel_core::report_query
