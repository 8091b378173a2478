// Image format detection and bounded decoders for JPEG, PNG and WebP.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::image {

enum class Format : std::uint8_t {
    Png,
    Jpeg,
    WebP,
    Gif,
    Bmp,
    Tiff,
    Ico,
    Dds,
    Hdr,
    Pnm,
    Farbfeld,
    Qoi,
    OpenExr,
    Avif,
    Pcx,
};

// Matches the first 16 bytes against the known content signatures.
std::optional<Format> detect_format(std::span<const std::uint8_t> bytes);
// "PNG", "JPEG", "WEBP", "GIF", ...
std::string_view format_name(Format format);

// Pixel layouts a decoder delivers; the value is the channel count.
enum class Layout : std::uint8_t { Grey = 1, GreyAlpha = 2, Rgb = 3, Rgba = 4 };

struct ImageInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Layout layout = Layout::Rgb;
    std::uint8_t sample_bytes = 1;  // 1 or 2

    std::uint8_t channels() const { return static_cast<std::uint8_t>(layout); }
    std::uint64_t bytes_per_pixel() const { return std::uint64_t{channels()} * sample_bytes; }
    // Size of the pixel buffer decode() produces; saturates instead of
    // wrapping for absurd headers.
    std::uint64_t buffer_bytes() const {
        std::uint64_t size = 0;
        if (__builtin_mul_overflow(std::uint64_t{width} * height, bytes_per_pixel(), &size)) return UINT64_MAX;
        return size;
    }
};

// A decoded pixel grid: rows top to bottom, no padding; 16-bit samples are
// stored as native-endian std::uint16_t.
struct Image {
    ImageInfo info;
    std::vector<std::uint8_t> pixels;
};

// One byte per pixel, rows top to bottom.
struct GreyImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The decoder ran out of its memory budget or allocation limit.
class MemoryLimitError final : public Marker {
public:
    std::string text() const override { return "memory limit exceeded"; }
};

// A recognised format that has no decoder here.
class UnsupportedFormatError final : public Marker {
public:
    explicit UnsupportedFormatError(Format format) : format(format) {}
    std::string text() const override;
    Format format;
};

// A decoder whose header has been read. Borrows the bytes it was opened on.
class Decoder {
public:
    virtual ~Decoder() = default;
    const ImageInfo& info() const { return info_; }
    // Decodes every pixel; the decoder's own allocations beyond the pixel
    // buffer are held to allocation_limit bytes.
    virtual Result<Image> decode(std::uint64_t allocation_limit) = 0;
    // The same pixels converted to 8-bit grey as to_grey8 does; decoders that
    // hand out rows convert each row as it comes, without a full pixel buffer.
    virtual Result<GreyImage> decode_grey(std::uint64_t allocation_limit);

protected:
    ImageInfo info_;
};

// Reads the header of a JPEG, PNG or WebP image, allocating at most
// header_limit bytes meanwhile (PNG only; the others need little). Other
// formats fail with UnsupportedFormatError.
Result<std::unique_ptr<Decoder>> open_decoder(Format format, std::span<const std::uint8_t> bytes,
                                              std::uint64_t header_limit);

}  // namespace vostrel_core::image
