// Per-format decoder factories behind open_decoder.
#pragma once

#include "platform/image/image.hpp"

namespace vostrel_core::image::detail {

Result<std::unique_ptr<Decoder>> open_jpeg(std::span<const std::uint8_t> bytes);
Result<std::unique_ptr<Decoder>> open_png(std::span<const std::uint8_t> bytes,
                                          std::uint64_t header_limit);
Result<std::unique_ptr<Decoder>> open_webp(std::span<const std::uint8_t> bytes);

}  // namespace vostrel_core::image::detail
