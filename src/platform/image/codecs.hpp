// Per-format decoder factories behind open_decoder.
#pragma once

#include "platform/image/image.hpp"

namespace vostrel_core::image::detail {

Result<std::unique_ptr<Decoder>> open_jpeg(std::span<const std::uint8_t> bytes);
Result<std::unique_ptr<Decoder>> open_png(std::span<const std::uint8_t> bytes, std::uint64_t header_limit);
// The grey image of a plainly well-formed, non-interlaced PNG of 8 or 16 bits
// without a palette, equal to libpng's pixels through to_grey8; nullopt for
// everything else (other layouts, anything damaged or unusual, a working set
// above allocation_limit), which libpng then decodes.
std::optional<GreyImage> png_grey_direct(std::span<const std::uint8_t> bytes, const ImageInfo& expected,
                                         std::uint64_t allocation_limit);
Result<std::unique_ptr<Decoder>> open_webp(std::span<const std::uint8_t> bytes);

// A lossless bitstream with its own header, or an alpha plane's, whose size
// is the image's.
enum class LosslessStream : std::uint8_t { Image, Alpha };
// The bytes libwebp will hold to decode a lossless bitstream: pixel buffers,
// sub-images and the lookup tables of every prefix-code group, read from the
// stream up to the image's own codes. Past `limit` a MemoryLimitError that
// names it, without reading on; a stream broken before then fails.
Result<std::uint64_t> lossless_working_bytes(std::span<const std::uint8_t> stream, LosslessStream kind,
                                             std::uint32_t width, std::uint32_t height, std::uint64_t limit);

}  // namespace vostrel_core::image::detail
