// Shorthands for the markers the patch commands raise.
#pragma once

#include <string>
#include <utility>

#include "core/errors.hpp"

namespace vostrel_core::patch {

// These helpers build and return an Error rather than throw, so the caller must return it. The
// wrapped type, not the text, tells the four cases apart.
inline Error argument(std::string message) { return core::raise(core::InvalidArgumentError(std::move(message))); }
inline Error conflict(std::string message) { return core::raise(core::PatchConflictError(std::move(message))); }
inline Error changed(std::string message) { return core::raise(core::ConcurrentModificationError(std::move(message))); }
// Raised when evidence no longer matches the staged candidate.
inline Error unstaged(std::string message) { return core::raise(core::UnstagedChangesError(std::move(message))); }

}  // namespace vostrel_core::patch
