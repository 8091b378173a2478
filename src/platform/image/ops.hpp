// 8-bit grey conversion and Lanczos3 resampling of decoded images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image/image.hpp"

namespace vostrel_core::image {

// Luma with the sRGB weights 0.2126, 0.7152, 0.0722 in integer arithmetic
// (truncating), computed at the sample depth; alpha is dropped and 16-bit
// values are rounded to 8 bits afterwards. 8-bit grey passes unchanged.
GreyImage to_grey8(Image image);

// Byte order of 16-bit samples handed to grey_row.
enum class SampleOrder : std::uint8_t { Native, BigEndian };

// The grey values of `count` pixels of one layout, by the formula of
// to_grey8, into out[0..count).
void grey_row(const std::uint8_t* samples, std::size_t count, Layout layout, std::uint8_t sample_bytes,
              SampleOrder order, std::uint8_t* out);

// Separable Lanczos3 (a = 3) resampling in single precision: rows first into
// a float buffer, then columns, rounding to the nearest byte. The kernel is
// widened by the scale factor when shrinking; source positions are clamped
// to the image. An image already of the requested size is returned as is.
GreyImage resize_lanczos3(const GreyImage& source, std::uint32_t width, std::uint32_t height);

// The Lanczos3 kernel, sinc(x) * sinc(x / 3) inside |x| < 3, 0 outside.
float lanczos3(float x);

}  // namespace vostrel_core::image
