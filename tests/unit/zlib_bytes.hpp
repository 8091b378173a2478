// Bytes in a zlib stream, for fixtures that need compressed data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace vostrel_core::testing {

inline std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& raw, int level) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level);
    out.resize(size);
    return out;
}

}  // namespace vostrel_core::testing
