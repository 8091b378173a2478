// 8-bit grey conversion and Lanczos3 resampling of decoded images.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/image.hpp"

namespace vostrel_core::image {

// One byte per pixel, rows top to bottom.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Luma with the sRGB weights 0.2126, 0.7152, 0.0722 in integer arithmetic
// (truncating), computed at the sample depth; alpha is dropped and 16-bit
// values are rounded to 8 bits afterwards. 8-bit grey passes unchanged.
GreyImage to_grey8(Image image);

// Separable Lanczos3 (a = 3) resampling in single precision: rows first into
// a float buffer, then columns, rounding to the nearest byte. The kernel is
// widened by the scale factor when shrinking; source positions are clamped
// to the image. An image already of the requested size is returned as is.
GreyImage resize_lanczos3(const GreyImage& source, std::uint32_t width, std::uint32_t height);

// The Lanczos3 kernel, sinc(x) * sinc(x / 3) inside |x| < 3, 0 outside.
float lanczos3(float x);

}  // namespace vostrel_core::image
