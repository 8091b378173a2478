// Staging: the live dataset captured as an immutable candidate and recorded
// as a changeset that answers a change declaration. HEAD never moves.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.hpp"
#include "store/changeset.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::workspace {

// Publishes the live candidate, then the changeset, and returns it; the
// same content staged again gives the same changeset.
Result<store::DatasetChangeset> stage_changeset(const Path& state, std::uint64_t threads,
                                                const std::string& change_id);

}  // namespace vostrel_core::workspace
