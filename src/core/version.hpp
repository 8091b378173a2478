#pragma once

namespace vostrel_core::core {

// The one tool version: root command, provenance, capabilities, skill header.
inline constexpr const char* kToolVersion = "0.9.0";
inline constexpr const char* kToolAbout = "Machine-readable dataset review core";

}  // namespace vostrel_core::core
