// Alone in its file: the crash-test executable defines crash_point itself, and
// the linker then leaves this object out.
#include "patch/crash_point.hpp"

namespace vostrel_core::patch {

void crash_point(std::string_view) {}

}  // namespace vostrel_core::patch
