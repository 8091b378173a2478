// Preparation sources and their content identities.
#pragma once

#include <string>

#include "core/identity.hpp"
#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::prepare {

// The identity of one input file: the kind's prefix, "_" and the digest of
// the tag and the file's bytes. The final component must not be a link.
Result<std::string> hash_file(const fs::Path& path, const core::IdentityKind& kind);

}  // namespace vostrel_core::prepare
