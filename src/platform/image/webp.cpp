// WebP through libwebp, decoding straight into our pixel buffer.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <webp/decode.h>

#include "platform/image/codecs.hpp"

namespace vostrel_core::image::detail {

namespace {

const char* status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK:
            return "ok";
        case VP8_STATUS_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_STATUS_INVALID_PARAM:
            return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "unsupported feature";
        case VP8_STATUS_SUSPENDED:
            return "suspended";
        case VP8_STATUS_USER_ABORT:
            return "user abort";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "not enough data";
    }
    // The switch names each libwebp status and has no default, so this line is reached only for a
    // value outside the enum.
    return "unknown status";
}

// Out of memory carries the same MemoryLimitError marker as the refusal in decode(), so a caller
// can treat both alike; other statuses become a plain message.
Error webp_error(VP8StatusCode status) {
    auto message = std::string("WebP decoding failed: ") + status_text(status);
    if (status == VP8_STATUS_OUT_OF_MEMORY) return Error::marker(MemoryLimitError{}).context(message);
    return Error::msg(std::move(message));
}

// Assembles the value byte by byte, so p needs no alignment and host byte order does not matter:
// 0A 01 00 00 gives 266. Four bytes must be readable.
std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The lossless bitstream of a RIFF WebP: the image's own, or the alpha
// plane of a lossy image when that is losslessly coded.
std::optional<std::pair<std::span<const std::uint8_t>, LosslessStream>> lossless_stream(
    std::span<const std::uint8_t> bytes) {
    std::optional<std::span<const std::uint8_t>> alpha;
    // Chunks start after the 12-byte RIFF header, and the condition guarantees that a whole 8-byte
    // chunk header can be read.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint8_t* chunk = bytes.data() + at;
        const std::uint32_t size = load_le32(chunk + 4);
        // A chunk size larger than the rest of the file is cut to what is there, so the span stays
        // inside bytes.
        auto body = bytes.subspan(at + 8, std::min<std::size_t>(size, bytes.size() - at - 8));
        if (std::memcmp(chunk, "VP8L", 4) == 0) return std::pair(body, LosslessStream::Image);
        // In the container the alpha chunk comes before the lossy image data, so nothing of use
        // follows.
        if (std::memcmp(chunk, "VP8 ", 4) == 0) break;
        if (std::memcmp(chunk, "ALPH", 4) == 0 && !alpha) alpha = body;
        // Chunks are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + std::size_t{size} + (size & 1);
    }
    // The first byte's low bits name the alpha plane's compression: 1 is lossless.
    if (alpha && !alpha->empty() && ((*alpha)[0] & 3) == 1) return std::pair(alpha->subspan(1), LosslessStream::Alpha);
    return std::nullopt;
}

// read_header() must succeed before decode(), which relies on the info_ and config_.input it
// fills. The input is a span, not a copy, so its bytes must outlive the decoder.
class WebpDecoder final : public Decoder {
public:
    explicit WebpDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Status read_header() {
        // libwebp returns zero here when the header compiled against and the linked library have
        // incompatible ABI versions.
        if (!WebPInitDecoderConfig(&config_)) return Error::msg("WebP decoder version mismatch");
        auto status = WebPGetFeatures(bytes_.data(), bytes_.size(), &config_.input);
        if (status != VP8_STATUS_OK) return webp_error(status);
        if (config_.input.has_animation) return Error::msg("animated WebP is not supported");
        info_.width = static_cast<std::uint32_t>(config_.input.width);
        info_.height = static_cast<std::uint32_t>(config_.input.height);
        info_.layout = config_.input.has_alpha ? Layout::Rgba : Layout::Rgb;
        info_.sample_bytes = 1;
        return {};
    }

    Result<Image> decode(std::uint64_t allocation_limit) override {
        // libwebp takes no limit, so what it will allocate is counted up
        // front: a lossless image or alpha plane from its bitstream, an
        // uncompressed alpha plane as a byte a pixel; row caches are small.
        const std::uint64_t pixels = std::uint64_t{info_.width} * info_.height;
        // Starting estimate for lossy images: 1000 x 500 with alpha counts 500000 bytes, and
        // without alpha none. The lossless cases below replace it.
        std::uint64_t working = info_.layout == Layout::Rgba ? pixels : 0;
        // Format 2 is libwebp's value for lossless; that branch covers a lossless image for which
        // the chunk scan found no stream, at four bytes a pixel.
        if (auto lossless = lossless_stream(bytes_))
            working = TRY(
                lossless_working_bytes(lossless->first, lossless->second, info_.width, info_.height, allocation_limit));
        else if (config_.input.format == 2)
            working = 4 * pixels;
        // lossless_working_bytes() already refuses past the limit, so this test decides for the
        // other estimates. The output image is not part of the count.
        if (working > allocation_limit)
            return Error::marker(MemoryLimitError{})
                .context("WebP needs " + std::to_string(working) +
                         " bytes of working memory, above the allocation limit of " + std::to_string(allocation_limit) +
                         " bytes");

        Image image{info_, std::vector<std::uint8_t>(info_.buffer_bytes())};
        auto& out = config_.output;
        out.colorspace = info_.layout == Layout::Rgba ? MODE_RGBA : MODE_RGB;
        // Makes libwebp write into image.pixels and leave its ownership with the vector, which
        // must not be resized until the decode is over.
        out.is_external_memory = 1;
        out.u.RGBA.rgba = image.pixels.data();
        // The stride is in bytes, with no padding between rows: 100 RGBA pixels take 400.
        out.u.RGBA.stride = static_cast<int>(info_.width * info_.bytes_per_pixel());
        out.u.RGBA.size = image.pixels.size();
        auto status = WebPDecode(bytes_.data(), bytes_.size(), &config_);
        // Runs before the status check so that failure releases libwebp's own memory too; external
        // pixels are left alone.
        WebPFreeDecBuffer(&out);
        if (status != VP8_STATUS_OK) return webp_error(status);
        if (out.width != config_.input.width || out.height != config_.input.height)
            return Error::msg("WebP decoder produced an unexpected layout");
        return image;
    }

private:
    std::span<const std::uint8_t> bytes_;
    WebPDecoderConfig config_{};
};

}  // namespace

// Parses the header before handing the decoder out, so a caller gets either an error or a decoder
// ready for decode().
Result<std::unique_ptr<Decoder>> open_webp(std::span<const std::uint8_t> bytes) {
    auto decoder = std::make_unique<WebpDecoder>(bytes);
    TRY(decoder->read_header());
    return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace vostrel_core::image::detail
