// Hexadecimal digit values, upper or lower case, and lowercase digits of bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vostrel_core::hex {

namespace detail {
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}
inline constexpr std::array<std::int8_t, 256> kValues = make_table();
}  // namespace detail

// 0-15 for a hex digit, -1 for anything else.
inline int value(char c) { return detail::kValues[static_cast<unsigned char>(c)]; }

// Two lowercase digits per byte into out, most significant nibble first.
inline void write_lower(std::span<const std::uint8_t> bytes, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        *out++ = kDigits[b >> 4];
        *out++ = kDigits[b & 0xF];
    }
}

inline std::string lower(std::span<const std::uint8_t> bytes) {
    std::string out(2 * bytes.size(), '\0');
    write_lower(bytes, out.data());
    return out;
}

}  // namespace vostrel_core::hex
