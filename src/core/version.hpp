#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vostrel_core::core {

// The one tool version: root command, provenance, capabilities, skill header,
// and every name below that carries it.
inline constexpr const char* kToolVersion = "0.9.0";
inline constexpr const char* kToolAbout = "Machine-readable dataset review core";

// Texts joined at compile time, so that a name carrying the version is built
// from the one constant: Joined<kPrefix, kToolVersion>::text.
template <const auto&... Parts>
struct Joined {
    static constexpr std::size_t size = (std::string_view(Parts).size() + ...);
    static constexpr std::array<char, size + 1> bytes = [] {
        std::array<char, size + 1> out{};
        std::size_t at = 0;
        for (std::string_view part : {std::string_view(Parts)...})
            for (char c : part) out[at++] = c;
        return out;
    }();
    static constexpr std::string_view text{bytes.data(), size};
};

}  // namespace vostrel_core::core
