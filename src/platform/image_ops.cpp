/*
 * Reduces decoded images to 8-bit grey and resizes grey images with a Lanczos filter in two
 * passes. The resize filters vertically into a float buffer, then horizontally, and rounds to
 * bytes once at the end. Both passes take their source ranges and weights from the same tap
 * builder, called once per axis. The order of the passes and of the float additions shapes the
 * result, so changing either can change output bytes.
 */
#include "platform/image_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

// Stored hashes depend on every rounding step below: no fused multiply-add.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("O3", "fp-contract=off")
#endif

namespace vostrel_core::image {

namespace {

// Divides by 257 because 65535 / 255 = 257, adding 128 to round to nearest: 128 gives 0, 129 gives
// 1 and 65535 gives 255.
std::uint8_t round16to8(std::uint32_t v) { return static_cast<std::uint8_t>((v + 128) / 257); }

// The weights add up to 10000, so equal channels keep their value. The largest sum, 65535 * 10000,
// fits in 32 bits. The division truncates: pure red 255 gives 54.
std::uint32_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (2126 * r + 7152 * g + 722 * b) / 10000;
}

// Luma is computed at the full sample width and narrowed afterwards. With one or two channels the
// first sample is the grey value; a second or fourth channel is skipped, so alpha has no effect.
template <class Sample, class Narrow>
void convert(const std::uint8_t* raw, std::size_t count, unsigned channels, std::uint8_t* out,
             Narrow narrow) {
    const auto* in = reinterpret_cast<const Sample*>(raw);
    if (channels <= 2) {
        for (std::size_t i = 0; i < count; ++i) out[i] = narrow(in[i * channels]);
    } else {
        for (std::size_t i = 0; i < count; ++i, in += channels)
            out[i] = narrow(luma(in[0], in[1], in[2]));
    }
}

// The source rows (or columns) one output sample reads, with normalised weights.
struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

// Both sizes must be nonzero. Halving 100 samples to 50 gives ratio 2 and support 6; output 0 is
// centred at 1.0, so its window of -5 to 7 is clipped to samples 0 to 6.
std::vector<Taps> make_taps(std::uint32_t in_size, std::uint32_t out_size) {
    const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
    // Shrinking widens the kernel to cover the skipped samples; enlarging keeps it at its natural
    // radius of 3.
    const float scale = ratio < 1.0f ? 1.0f : ratio;
    const float support = 3.0f * scale;
    std::vector<Taps> taps(out_size);
    for (std::uint32_t o = 0; o < out_size; ++o) {
        float center = (static_cast<float>(o) + 0.5f) * ratio;
        auto left = static_cast<std::int64_t>(std::floor(center - support));
        left = std::clamp<std::int64_t>(left, 0, std::int64_t{in_size} - 1);
        auto right = static_cast<std::int64_t>(std::ceil(center + support));
        // The lower bound of left + 1 keeps at least one sample in each window.
        right = std::clamp<std::int64_t>(right, left + 1, std::int64_t{in_size});
        // Moves from edge coordinates to sample indices, since sample i has its centre at i + 0.5.
        center -= 0.5f;
        auto& t = taps[o];
        t.first = static_cast<std::uint32_t>(left);
        t.weights.reserve(static_cast<std::size_t>(right - left));
        float sum = 0.0f;
        for (auto i = left; i < right; ++i) {
            float w = lanczos3((static_cast<float>(i) - center) / scale);
            t.weights.push_back(w);
            sum += w;
        }
        // Makes the weights sum to one even where the window was clipped, so flat areas keep their
        // brightness up to the border.
        for (auto& w : t.weights) w /= sum;
    }
    return taps;
}

}  // namespace

// Takes the image by value so that 8-bit grey input can hand over its pixels without a copy.
GreyImage to_grey8(Image image) {
    const auto& info = image.info;
    GreyImage grey{info.width, info.height, {}};
    if (info.layout == Layout::Grey && info.sample_bytes == 1) {
        grey.pixels = std::move(image.pixels);
        return grey;
    }
    std::size_t count = std::size_t{info.width} * info.height;
    grey.pixels.resize(count);
    unsigned channels = info.channels();
    if (info.sample_bytes == 2)
        convert<std::uint16_t>(image.pixels.data(), count, channels, grey.pixels.data(),
                               [](std::uint32_t v) { return round16to8(v); });
    else
        convert<std::uint8_t>(image.pixels.data(), count, channels, grey.pixels.data(),
                              [](std::uint32_t v) { return static_cast<std::uint8_t>(v); });
    return grey;
}

float lanczos3(float x) {
    constexpr float kPi = std::numbers::pi_v<float>;
    auto sinc = [](float t) {
        float a = t * kPi;
        // The limit at zero is 1; computing it would divide zero by zero.
        return t == 0.0f ? 1.0f : std::sin(a) / a;
    };
    return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
}

GreyImage resize_lanczos3(const GreyImage& source, std::uint32_t width, std::uint32_t height) {
    if (source.width == width && source.height == height) return source;
    GreyImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    // An empty side returns a zero-filled image here, before make_taps could divide by zero.
    if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return out;

    // Rows: every output row is a weighted sum of whole source rows, each
    // sample accumulated in tap order.
    const std::size_t in_w = source.width;
    // Already at the output height but still at the source width; it starts at zero because the
    // taps accumulate into it.
    std::vector<float> rows(in_w * height, 0.0f);
    const auto vtaps = make_taps(source.height, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        float* acc = rows.data() + y * in_w;
        const auto& t = vtaps[y];
        for (std::size_t i = 0; i < t.weights.size(); ++i) {
            const std::uint8_t* src = source.pixels.data() + (t.first + i) * in_w;
            const float w = t.weights[i];
            for (std::size_t x = 0; x < in_w; ++x) acc[x] += static_cast<float>(src[x]) * w;
        }
    }

    // Columns, then round to the nearest byte.
    const auto htaps = make_taps(source.width, width);
    for (std::uint32_t y = 0; y < height; ++y) {
        const float* row = rows.data() + y * in_w;
        std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto& t = htaps[x];
            float sum = 0.0f;
            for (std::size_t i = 0; i < t.weights.size(); ++i) sum += row[t.first + i] * t.weights[i];
            // The kernel has negative lobes, so sums can leave 0 to 255 near sharp edges. Clamping
            // first keeps the cast to a byte defined.
            dst[x] = static_cast<std::uint8_t>(std::round(std::clamp(sum, 0.0f, 255.0f)));
        }
    }
    return out;
}

}  // namespace vostrel_core::image
