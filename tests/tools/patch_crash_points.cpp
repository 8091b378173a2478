// Test tool: the executable with its crash points armed. This definition
// replaces the library's weak one that does nothing: the process stops with
// SIGKILL at the point _VOSTREL_PATCH_CRASH_AT names.
#include <csignal>
#include <cstdlib>

#include "patch/crash_point.hpp"

namespace vostrel_core::patch {

void crash_point(std::string_view name) {
    const char* wanted = std::getenv("_VOSTREL_PATCH_CRASH_AT");
    if (wanted && name == wanted) std::raise(SIGKILL);
}

}  // namespace vostrel_core::patch
