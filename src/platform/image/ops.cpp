#include "platform/image/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

// Stored hashes depend on every rounding step below: no fused multiply-add.
// The settings end with this file, in whatever unit it is compiled.
#if defined(__clang__)
#pragma float_control(push)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("O3", "fp-contract=off")
#endif

// The per-pixel loops also get a 256-bit build, chosen at load time where
// the processor has AVX2; integer results and float sums are the same.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define VOSTREL_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VOSTREL_WIDE_VECTORS
#endif

namespace vostrel_core::image {

namespace {

std::uint8_t round16to8(std::uint32_t v) { return static_cast<std::uint8_t>((v + 128) / 257); }

std::uint32_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (2126 * r + 7152 * g + 722 * b) / 10000;
}

// sample(k) gives the k-th sample of the run as an integer.
template <class Sample, class Narrow>
[[gnu::always_inline]] inline void convert(Sample sample, std::size_t count, unsigned channels, std::uint8_t* out,
                                           Narrow narrow) {
    if (channels <= 2) {
        for (std::size_t i = 0; i < count; ++i) out[i] = narrow(sample(i * channels));
    } else if (channels == 3) {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = narrow(luma(sample(3 * i), sample(3 * i + 1), sample(3 * i + 2)));
    } else {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = narrow(luma(sample(4 * i), sample(4 * i + 1), sample(4 * i + 2)));
    }
}

// The source range one output sample reads along one axis. Weights are
// recomputed where they are used, kernel(offset) / sum, so memory stays
// independent of the scale factor.
// The source range one output sample reads along one axis, with its
// weights kernel(offset) / sum, computed once per axis.
struct Tap {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    std::size_t weights = 0;  // offset of weight[first] in Axis::weights
};

struct Axis {
    std::vector<Tap> taps;
    std::vector<float> weights;

    float weight(const Tap& t, std::uint32_t i) const { return weights[t.weights + (i - t.first)]; }
};

Axis make_axis(std::uint32_t in_size, std::uint32_t out_size) {
    const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
    Axis axis;
    const float scale = ratio < 1.0f ? 1.0f : ratio;
    const float support = 3.0f * scale;
    axis.taps.resize(out_size);
    std::vector<float> kernel;
    for (std::uint32_t o = 0; o < out_size; ++o) {
        float center = (static_cast<float>(o) + 0.5f) * ratio;
        auto left = static_cast<std::int64_t>(std::floor(center - support));
        left = std::clamp<std::int64_t>(left, 0, std::int64_t{in_size} - 1);
        auto right = static_cast<std::int64_t>(std::ceil(center + support));
        right = std::clamp<std::int64_t>(right, left + 1, std::int64_t{in_size});
        auto& t = axis.taps[o];
        t.first = static_cast<std::uint32_t>(left);
        t.end = static_cast<std::uint32_t>(right);
        t.weights = axis.weights.size();
        const float c = center - 0.5f;
        kernel.clear();
        float sum = 0.0f;
        for (auto i = t.first; i < t.end; ++i) {
            kernel.push_back(lanczos3((static_cast<float>(i) - c) / scale));
            sum += kernel.back();
        }
        for (float k : kernel) axis.weights.push_back(k / sum);
    }
    return axis;
}

// Source columns resampled per pass: bounds the float buffer of a very wide image.
constexpr std::uint32_t kColumnChunk = 2048;

}  // namespace

VOSTREL_WIDE_VECTORS void grey_row(const std::uint8_t* samples, std::size_t count, Layout layout,
                                   std::uint8_t sample_bytes, SampleOrder order, std::uint8_t* out) {
    const unsigned channels = static_cast<unsigned>(layout);
    if (sample_bytes == 1) {
        convert([samples](std::size_t k) -> std::uint32_t { return samples[k]; }, count, channels, out,
                [](std::uint32_t v) { return static_cast<std::uint8_t>(v); });
    } else if (order == SampleOrder::Native) {
        const auto* in = reinterpret_cast<const std::uint16_t*>(samples);
        convert([in](std::size_t k) -> std::uint32_t { return in[k]; }, count, channels, out, round16to8);
    } else {
        convert(
            [samples](std::size_t k) -> std::uint32_t {
                return (std::uint32_t{samples[2 * k]} << 8) | samples[2 * k + 1];
            },
            count, channels, out, round16to8);
    }
}

GreyImage to_grey8(Image image) {
    const auto& info = image.info;
    GreyImage grey{info.width, info.height, {}};
    if (info.layout == Layout::Grey && info.sample_bytes == 1) {
        grey.pixels = std::move(image.pixels);
        return grey;
    }
    std::size_t count = std::size_t{info.width} * info.height;
    grey.pixels.resize(count);
    grey_row(image.pixels.data(), count, info.layout, info.sample_bytes, SampleOrder::Native, grey.pixels.data());
    return grey;
}

float lanczos3(float x) {
    constexpr float kPi = std::numbers::pi_v<float>;
    auto sinc = [](float t) {
        float a = t * kPi;
        return t == 0.0f ? 1.0f : std::sin(a) / a;
    };
    return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
}

VOSTREL_WIDE_VECTORS GreyImage resize_lanczos3(const GreyImage& source, std::uint32_t width, std::uint32_t height) {
    if (source.width == width && source.height == height) return source;
    GreyImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return out;

    // Rows first: every output row is a weighted sum of source rows; then
    // columns. Both sums run in tap order. Source columns are taken a chunk
    // at a time; each output's column sum still grows in increasing column
    // order, so the result equals one pass over the whole width.
    const std::size_t in_w = source.width;
    const Axis vertical = make_axis(source.height, height);
    const Axis horizontal = make_axis(source.width, width);
    std::vector<float> rows(std::size_t{height} * std::min(source.width, kColumnChunk));
    // The row pass's result column by column, and the sums output column by
    // output column, so that the column pass runs over contiguous floats.
    std::vector<float> columns(rows.size());
    std::vector<float> sums(std::size_t{width} * height, 0.0f);
    for (std::uint32_t x0 = 0; x0 < source.width; x0 += kColumnChunk) {
        const std::uint32_t x1 = x0 + std::min(source.width - x0, kColumnChunk);
        const std::size_t cw = x1 - x0;
        for (std::uint32_t y = 0; y < height; ++y) {
            float* acc = rows.data() + y * cw;
            std::fill(acc, acc + cw, 0.0f);
            const Tap& t = vertical.taps[y];
            for (auto i = t.first; i < t.end; ++i) {
                const std::uint8_t* src = source.pixels.data() + i * in_w + x0;
                const float w = vertical.weight(t, i);
                for (std::size_t x = 0; x < cw; ++x) acc[x] += static_cast<float>(src[x]) * w;
            }
        }
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::size_t x = 0; x < cw; ++x) columns[x * height + y] = rows[y * cw + x];
        for (std::uint32_t xo = 0; xo < width; ++xo) {
            const Tap& t = horizontal.taps[xo];
            float* dst = sums.data() + std::size_t{xo} * height;
            for (auto x = std::max(t.first, x0); x < std::min(t.end, x1); ++x) {
                const float w = horizontal.weight(t, x);
                const float* src = columns.data() + std::size_t{x - x0} * height;
                for (std::uint32_t y = 0; y < height; ++y) dst[y] += src[y] * w;
            }
        }
    }
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t xo = 0; xo < width; ++xo)
            out.pixels[std::size_t{y} * width + xo] =
                static_cast<std::uint8_t>(std::round(std::clamp(sums[std::size_t{xo} * height + y], 0.0f, 255.0f)));
    return out;
}

}  // namespace vostrel_core::image

#if defined(__clang__)
#pragma float_control(pop)
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
