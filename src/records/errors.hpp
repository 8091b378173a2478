// Shorthands for the shared markers the JSONL inspection and record states
// raise.
#pragma once

#include <string>
#include <utility>

#include "core/errors.hpp"

namespace vostrel_core::records {

inline Error invalid_argument(std::string message) {
    return core::raise(core::InvalidArgumentError(std::move(message)));
}

}  // namespace vostrel_core::records
