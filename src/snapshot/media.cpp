/*
 * Turns the bytes of one image file into its dimensions, format, channel count and a 64-bit hash
 * of its low frequencies. decode_media recognises the format, decodes to grey within one memory
 * budget and passes the pixels to perceptual_hash. That function brings them to 32 x 32, applies a
 * cosine transform to rows and then columns, and hands the 8 x 8 lowest frequencies to
 * hash_low_frequencies, which compares each with their median.
 */
#include "snapshot/media.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/image/dct.hpp"
#include "platform/image/image.hpp"

namespace vostrel_core::snapshot {

namespace {

constexpr std::size_t kBlockSide = 8;
constexpr double kZeroThreshold = 1e-9;

// Sort key giving the IEEE total order (negative NaN < -inf < ... < inf < NaN).
std::int64_t total_order_key(double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    // For a negative value the shifts yield a mask of all bits but the sign, so the flip makes
    // larger magnitudes sort lower; a positive value is left as it is. -0.0 becomes -1 and sorts
    // just before 0.0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::uint64_t hash_low_frequencies(std::span<const double, 64> block) {
    std::array<double, 64> sorted;
    std::copy(block.begin(), block.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    // With coefficients 0 to 63 in order the median is 31.5, so the last 32 bits are set and the
    // hash is 0x00000000ffffffff.
    const double median = (sorted[31] + sorted[32]) / 2.0;
    std::uint64_t hash = 0;
    for (double c : block) hash = (hash << 1) | (c > median ? 1u : 0u);
    return hash;
}

std::uint64_t perceptual_hash(const image::GreyImage& grey) {
    constexpr std::size_t n = kHashSide;
    const image::GreyImage* small = &grey;
    image::GreyImage resized;
    if (grey.width != n || grey.height != n) {
        resized = image::resize_lanczos3(grey, n, n);
        small = &resized;
    }
    std::array<double, n * n> x;
    for (std::size_t i = 0; i < n * n; ++i) x[i] = small->pixels[i];

    image::Dct2 plan(n);
    for (std::size_t r = 0; r < n; ++r) plan.process(std::span(x).subspan(r * n, n));
    std::array<double, n> column;
    for (std::size_t c = 0; c < n; ++c) {
        // A column is not contiguous in x, so it is copied out, transformed and copied back.
        for (std::size_t r = 0; r < n; ++r) column[r] = x[r * n + c];
        plan.process(column);
        for (std::size_t r = 0; r < n; ++r) x[r * n + c] = column[r];
    }

    std::array<double, kBlockSide * kBlockSide> block;
    for (std::size_t v = 0; v < kBlockSide; ++v)
        for (std::size_t u = 0; u < kBlockSide; ++u) {
            double c = x[v * n + u];
            // Snaps rounding noise to zero. In a flat image the non-constant terms should cancel
            // out, and noise around a zero median would otherwise set arbitrary bits.
            block[v * kBlockSide + u] = std::fabs(c) < kZeroThreshold ? 0.0 : c;
        }
    return hash_low_frequencies(block);
}

std::string hash_text(std::uint64_t hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
    return text;
}

Result<DecodedMedia> decode_media(std::span<const std::uint8_t> bytes) {
    auto format = image::detect_format(bytes);
    if (!format) return Error::msg("unknown image format");
    if (*format != image::Format::Jpeg && *format != image::Format::Png && *format != image::Format::WebP)
        return Error::marker(image::UnsupportedFormatError(*format));

    auto decoder = TRY(image::open_decoder(*format, bytes, kDecodeBudget));
    const image::ImageInfo info = decoder->info();
    const std::uint64_t buffer = info.buffer_bytes();
    // Must come before the decode: the subtraction passed to decode_grey is unsigned and would
    // wrap if buffer exceeded the budget.
    if (buffer > kDecodeBudget)
        return Error::marker(image::MemoryLimitError{})
            .context("pixel buffer of " + std::to_string(buffer) + " bytes exceeds the decode budget of " +
                     std::to_string(kDecodeBudget) + " bytes");
    const auto grey = TRY(decoder->decode_grey(kDecodeBudget - buffer));
    decoder.reset();

    DecodedMedia media;
    media.perceptual_hash = hash_text(perceptual_hash(grey));
    media.media_format = std::string(image::format_name(*format));
    media.width = info.width;
    media.height = info.height;
    media.channels = info.channels();
    return media;
}

}  // namespace vostrel_core::snapshot
