// A file holding the input, for readers that take a path: one private
// temporary directory per process (fs::PrivateTempDir, below TMPDIR or
// /tmp, removed at exit and swept by the next run after a crash), one file
// per name, rewritten for each input.
#pragma once

#include <string_view>

#include "platform/fs/posix.hpp"

namespace vostrel_core::fuzz {

// The path of `name` in the scratch directory, now holding exactly `bytes`.
// A failure to write ends the process: no target can run without it.
const fs::Path& scratch_file(std::string_view name, std::string_view bytes);

}  // namespace vostrel_core::fuzz
