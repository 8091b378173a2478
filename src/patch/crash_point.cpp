// Weak: the crash-test executable defines crash_point itself, and its
// definition wins whatever else this file is compiled together with.
#include "patch/crash_point.hpp"

namespace vostrel_core::patch {

[[gnu::weak]] void crash_point(std::string_view) {}

}  // namespace vostrel_core::patch
