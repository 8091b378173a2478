// WebP through libwebp, decoding straight into our pixel buffer.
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
    return "unknown status";
}

Error webp_error(VP8StatusCode status) {
    auto message = std::string("WebP decoding failed: ") + status_text(status);
    if (status == VP8_STATUS_OUT_OF_MEMORY) return Error::marker(MemoryLimitError{}).context(message);
    return Error::msg(std::move(message));
}

class WebpDecoder final : public Decoder {
public:
    explicit WebpDecoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Status read_header() {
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
        // libwebp takes no limit, so its large allocations are checked up
        // front: a lossless image keeps a full ARGB copy, a lossy one with
        // alpha a full alpha plane; row caches are small.
        std::uint64_t pixels = std::uint64_t{info_.width} * info_.height;
        std::uint64_t working = config_.input.format == 2 ? 4 * pixels : config_.input.has_alpha ? pixels : 0;
        if (working > allocation_limit) return Error::marker(MemoryLimitError{});

        Image image{info_, std::vector<std::uint8_t>(info_.buffer_bytes())};
        auto& out = config_.output;
        out.colorspace = info_.layout == Layout::Rgba ? MODE_RGBA : MODE_RGB;
        out.is_external_memory = 1;
        out.u.RGBA.rgba = image.pixels.data();
        out.u.RGBA.stride = static_cast<int>(info_.width * info_.bytes_per_pixel());
        out.u.RGBA.size = image.pixels.size();
        auto status = WebPDecode(bytes_.data(), bytes_.size(), &config_);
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

Result<std::unique_ptr<Decoder>> open_webp(std::span<const std::uint8_t> bytes) {
    auto decoder = std::make_unique<WebpDecoder>(bytes);
    TRY(decoder->read_header());
    return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace vostrel_core::image::detail
