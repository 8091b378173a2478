/*
 * Recognises an image format from its leading bytes and opens the decoder for it. The two steps
 * are separate: detect_format walks a signature table, and the caller hands the resulting Format
 * to open_decoder, which passes JPEG, PNG and WebP on to their own factories and answers the rest
 * with an UnsupportedFormatError. More formats are recognised than decoded, so that the error can
 * name what the file is.
 */
#include "platform/image/image.hpp"

#include <algorithm>

#include "platform/image/codecs.hpp"
#include "platform/image/ops.hpp"

namespace vostrel_core::image {

namespace {

// Must be at least as long as the longest signature, now 12 bytes, since a longer one could never
// match.
constexpr std::size_t kProbeLength = 16;

// A content signature; a zero mask byte matches any value at that position.
struct Signature {
    std::string_view bytes;
    // When present it must be as long as bytes, because matches() reads both with one index.
    std::string_view mask;  // empty: every byte must match
    Format format;
};

using namespace std::string_view_literals;

// Searched in order, and the first match wins. The sv suffix keeps the embedded zero bytes, where
// a plain C string would end: "II*\0"sv has four bytes.
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, ""sv, Format::Png},
    {"\xff\xd8\xff"sv, ""sv, Format::Jpeg},
    {"GIF89a"sv, ""sv, Format::Gif},
    {"GIF87a"sv, ""sv, Format::Gif},
    {"RIFF\0\0\0\0WEBP"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, Format::WebP},
    {"MM\0*"sv, ""sv, Format::Tiff},
    {"II*\0"sv, ""sv, Format::Tiff},
    {"DDS "sv, ""sv, Format::Dds},
    {"BM"sv, ""sv, Format::Bmp},
    {"\0\0\1\0"sv, ""sv, Format::Ico},
    {"#?RADIANCE"sv, ""sv, Format::Hdr},
    {"\0\0\0\0ftypavif"sv, "\xff\xff\0\0\xff\xff\xff\xff\xff\xff\xff\xff"sv, Format::Avif},
    {"\x76\x2f\x31\x01"sv, ""sv, Format::OpenExr},
    {"qoif"sv, ""sv, Format::Qoi},
    {"\x0a\x02"sv, ""sv, Format::Pcx},
    {"\x0a\x03"sv, ""sv, Format::Pcx},
    {"\x0a\x05"sv, ""sv, Format::Pcx},
    {"P1"sv, ""sv, Format::Pnm},
    {"P2"sv, ""sv, Format::Pnm},
    {"P3"sv, ""sv, Format::Pnm},
    {"P4"sv, ""sv, Format::Pnm},
    {"P5"sv, ""sv, Format::Pnm},
    {"P6"sv, ""sv, Format::Pnm},
    {"P7"sv, ""sv, Format::Pnm},
    {"farbfeld"sv, ""sv, Format::Farbfeld},
};

bool matches(const Signature& sig, std::span<const std::uint8_t> probe) {
    if (probe.size() < sig.bytes.size()) return false;
    for (std::size_t i = 0; i < sig.bytes.size(); ++i) {
        auto mask = sig.mask.empty() ? std::uint8_t{0xff} : static_cast<std::uint8_t>(sig.mask[i]);
        // A zero mask clears both sides, so the four size bytes after "RIFF" compare equal
        // whatever they hold.
        if ((probe[i] & mask) != (static_cast<std::uint8_t>(sig.bytes[i]) & mask)) return false;
    }
    return true;
}

}  // namespace

std::optional<Format> detect_format(std::span<const std::uint8_t> bytes) {
    // Shorter input gives a shorter probe, and matches() rejects signatures that don't fit in it.
    // Empty input therefore yields nullopt.
    auto probe = bytes.first(std::min(bytes.size(), kProbeLength));
    for (const auto& sig : kSignatures)
        if (matches(sig, probe)) return sig.format;
    return std::nullopt;
}

std::string_view format_name(Format format) {
    // Has no default, so compilers that warn about unhandled enumerators can point out a new
    // Format. The return at the end covers values outside the enum.
    switch (format) {
        case Format::Png:
            return "PNG";
        case Format::Jpeg:
            return "JPEG";
        case Format::WebP:
            return "WEBP";
        case Format::Gif:
            return "GIF";
        case Format::Bmp:
            return "BMP";
        case Format::Tiff:
            return "TIFF";
        case Format::Ico:
            return "ICO";
        case Format::Dds:
            return "DDS";
        case Format::Hdr:
            return "HDR";
        case Format::Pnm:
            return "PNM";
        case Format::Farbfeld:
            return "FARBFELD";
        case Format::Qoi:
            return "QOI";
        case Format::OpenExr:
            return "OPENEXR";
        case Format::Avif:
            return "AVIF";
        case Format::Pcx:
            return "PCX";
    }
    return "UNKNOWN";
}

std::string UnsupportedFormatError::text() const {
    return "the image format " + std::string(format_name(format)) + " is not supported";
}

// The fallback for decoders without their own row-by-row version: it holds the full pixel buffer
// while converting. The limit applies to decode() alone, not to the grey image.
Result<GreyImage> Decoder::decode_grey(std::uint64_t allocation_limit) {
    return to_grey8(TRY(decode(allocation_limit)));
}

Result<std::unique_ptr<Decoder>> open_decoder(Format format, std::span<const std::uint8_t> bytes,
                                              std::uint64_t header_limit) {
    // The format is taken as given, without another look at the signature. Only PNG receives
    // header_limit.
    switch (format) {
        case Format::Jpeg:
            return detail::open_jpeg(bytes);
        case Format::Png:
            return detail::open_png(bytes, header_limit);
        case Format::WebP:
            return detail::open_webp(bytes);
        default:
            // A marker rather than plain text, so the error carries the format itself.
            return Error::marker(UnsupportedFormatError(format));
    }
}

}  // namespace vostrel_core::image
