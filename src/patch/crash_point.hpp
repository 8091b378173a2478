// Named points of patch-apply and patch-undo where the crash tests stop the
// process. The executable's own definition does nothing; the crash-test
// executable (tests/tools/patch_crash_points.cpp) links one that stops the
// process at the point the environment names.
#pragma once

#include <string_view>

namespace vostrel_core::patch {

void crash_point(std::string_view name);

}  // namespace vostrel_core::patch
