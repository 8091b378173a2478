/*
 * Keeps the build-time source path in one static string, returned by reference.
 */
#include "source_dir.hpp"

namespace vostrel_core::testing {

const std::string& source_dir() {
    static const std::string dir = VOSTREL_SOURCE_DIR;
    return dir;
}

}  // namespace vostrel_core::testing
