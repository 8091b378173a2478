// The source tree the unit tests were built from, for its venv and fixture
// scripts. Only source_dir.cpp sees the path, so that the other test files
// compile to the same bytes in any clone and ccache shares them.
#pragma once

#include <string>

namespace vostrel_core::testing {

const std::string& source_dir();

}  // namespace vostrel_core::testing
