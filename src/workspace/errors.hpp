// The shorthand of the workspace commands' argument errors.
#pragma once

#include <string>
#include <utility>

#include "core/errors.hpp"

namespace vostrel_core::workspace {

inline Error argument(std::string message) { return core::raise(core::InvalidArgumentError(std::move(message))); }

}  // namespace vostrel_core::workspace
