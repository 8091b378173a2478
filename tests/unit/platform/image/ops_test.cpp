// Stored perceptual hashes depend on every bit of the resampled image: these
// fingerprints were taken from the resampler before its passes were
// reorganised and must never change.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/ops.hpp"

namespace vostrel_core::image {
namespace {

TEST(Lanczos3, ResampledBytesAreUnchanged) {
    struct Case {
        std::uint32_t width, height;
        std::uint64_t fingerprint;
    };
    // Shrinking and enlarging, both orientations, and widths past the
    // column chunk of 2048.
    const Case cases[] = {
        {640, 480, 0xd5901ac6ba5aecdcull}, {4100, 37, 0x921ac0c28d3b4e3full}, {31, 33, 0x8dbe02810eb07761ull},
        {5, 90, 0x940fe4d74efe797bull},    {33, 32, 0x55c4a2a8b9a400e4ull},   {2049, 3, 0xb6d5c11f619c860dull},
        {480, 640, 0x92bdc08953900c62ull}, {64, 64, 0xb3326626f4d4938full},
    };
    for (const Case& c : cases) {
        GreyImage grey{c.width, c.height, std::vector<std::uint8_t>(std::size_t{c.width} * c.height)};
        std::uint32_t s = c.width * 7919u + c.height;
        for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
            s = s * 1664525u + 1013904223u;
            grey.pixels[i] = static_cast<std::uint8_t>((s >> 24) / 2 + i % 97);
        }
        const GreyImage out = resize_lanczos3(grey, 32, 32);
        std::uint64_t f = 1469598103934665603ull;  // FNV-1a
        for (std::uint8_t b : out.pixels) f = (f ^ b) * 1099511628211ull;
        EXPECT_EQ(f, c.fingerprint) << c.width << "x" << c.height;
    }
}

}  // namespace
}  // namespace vostrel_core::image
