// The severity of a review finding.
#pragma once

namespace vostrel_core::core {

enum class Severity { Error, Warning, Info };

}  // namespace vostrel_core::core
