// Decoding of one media file and its 64-bit DCT perceptual hash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/image/ops.hpp"

namespace vostrel_core::snapshot {

// Decoding may hold the pixel buffer plus the decoder's own allocations up to this.
inline constexpr std::uint64_t kDecodeBudget = 67108864;
// The hash is taken over a kHashSide x kHashSide grey image.
inline constexpr std::uint32_t kHashSide = 32;

// The pixel facts of one media file.
struct DecodedMedia {
    std::string perceptual_hash;  // 16 lowercase hexadecimal digits
    std::string media_format;     // "JPEG", "PNG" or "WEBP", from the content
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    bool operator==(const DecodedMedia&) const = default;
};

// Decodes the whole content of one file and hashes its pixels. The format is
// recognised from the leading bytes; the file name plays no part. Pure and
// safe to call from many threads at once.
Result<DecodedMedia> decode_media(std::span<const std::uint8_t> bytes);
inline Result<DecodedMedia> decode_media(std::string_view bytes) {
    return decode_media(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The 64-bit DCT hash of a grey image, resampled to 32 x 32 first if needed.
std::uint64_t perceptual_hash(const image::GreyImage& grey);
// Bits from the 8 x 8 lowest frequencies, row-major, B[0] the most
// significant: set where a coefficient exceeds the median of the 64.
std::uint64_t hash_low_frequencies(std::span<const double, 64> block);
// 16 lowercase hexadecimal digits, zero-padded.
std::string hash_text(std::uint64_t hash);

}  // namespace vostrel_core::snapshot
