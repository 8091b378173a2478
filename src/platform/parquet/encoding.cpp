/*
 * Turns the packed integer streams of a page into plain arrays: repeated and bit-packed runs,
 * high-bit-first levels and delta blocks. One helper reads varints by taking bytes off the front
 * of a string_view, so a view passed by reference acts as the read cursor, while one passed by
 * value leaves the caller's position alone. No state survives a call. A decoder that fails may
 * leave part of its values in the output.
 */
#include "platform/parquet/encoding.hpp"

#include <algorithm>
#include <cstring>

namespace vostrel_core::parquet {

namespace {

Error ends_early() { return make_error("encoded values end early"); }

// Gathers seven payload bits per byte, lowest group first, until a byte has its top bit clear: AC
// 02 gives 0x2C + (2 << 7) = 300. It takes ten bytes at most.
Result<std::uint64_t> uleb(std::string_view& data) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (data.empty()) return ends_early();
        auto b = static_cast<std::uint8_t>(data[0]);
        data.remove_prefix(1);
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    return make_error("varint is too long");
}

// The low bit holds the sign: ~(u & 1) + 1 is 0 for even u and all ones for odd u, so 4 gives 2
// and 3 gives -2.
Result<std::int64_t> zigzag(std::string_view& data) {
    std::uint64_t u = TRY(uleb(data));
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

// Reads `width` bits (<= 64) starting at bit `bit` of an LSB-first stream.
inline std::uint64_t bits_at(const unsigned char* p, std::uint64_t bit, int width) {
    if (width == 0) return 0;
    std::uint64_t byte = bit >> 3;
    int shift = static_cast<int>(bit & 7);
    // Touches only the bytes that hold wanted bits. Shift 7 with width 64 spans nine of them,
    // which is why acc has 128 bits.
    int needed = (shift + width + 7) >> 3;
    unsigned __int128 acc = 0;
    for (int i = 0; i < needed; ++i) acc |= static_cast<unsigned __int128>(p[byte + i]) << (8 * i);
    acc >>= shift;
    // Shifting a 64-bit one by 64 is undefined, so the full width skips the mask.
    if (width == 64) return static_cast<std::uint64_t>(acc);
    return static_cast<std::uint64_t>(acc) & ((std::uint64_t{1} << width) - 1);
}

}  // namespace

int bit_width_of(std::uint32_t max_value) {
    int w = 0;
    while (max_value) {
        ++w;
        max_value >>= 1;
    }
    return w;
}

template <class T>
Status decode_hybrid(std::string_view data, int width, std::size_t count, std::uint32_t max_value,
                     std::vector<T>& out) {
    if (width < 0 || width > 32) return make_error("invalid bit width");
    out.clear();
    // Allocates before any run is checked, so callers must bound count first; ColumnReader charges
    // its budget before calling.
    out.reserve(count);
    std::size_t value_bytes = static_cast<std::size_t>((width + 7) / 8);
    while (out.size() < count) {
        std::uint64_t header = TRY(uleb(data));
        if (header & 1) {
            std::uint64_t groups = header >> 1;
            if (groups == 0) return make_error("empty bit-packed run");
            std::uint64_t values = groups * 8;
            // Eight values of width bits fill exactly width bytes: two groups of width 3 hold 16
            // values in 6 bytes.
            std::uint64_t bytes = groups * static_cast<std::uint64_t>(width);
            if (bytes > data.size()) return ends_early();
            auto* p = reinterpret_cast<const unsigned char*>(data.data());
            // The last group is padded to eight values. The surplus is dropped here, yet the run's
            // bytes are all consumed below.
            std::uint64_t take = std::min<std::uint64_t>(values, count - out.size());
            const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
            std::uint32_t worst = 0;
            for (std::uint64_t i = 0; i < take; ++i) {
                std::uint64_t bit = i * static_cast<std::uint64_t>(width);
                std::uint32_t v;
                if ((bit >> 3) + 8 <= bytes) {  // one unaligned load while eight bytes remain
                    std::uint64_t word;
                    std::memcpy(&word, p + (bit >> 3), 8);
                    // A shift of at most 7 plus a width of at most 32 needs 39 bits, so one word
                    // holds the whole value.
                    v = static_cast<std::uint32_t>((word >> (bit & 7)) & mask);
                } else {
                    v = static_cast<std::uint32_t>(bits_at(p, bit, width));
                }
                // Tracks the value before the cast to T narrows it, so one range test after the
                // loop covers the run.
                worst = std::max(worst, v);
                out.push_back(static_cast<T>(v));
            }
            if (worst > max_value) return make_error("encoded value out of range");
            data.remove_prefix(bytes);
        } else {
            std::uint64_t run = header >> 1;
            if (run == 0) return make_error("empty RLE run");
            if (data.size() < value_bytes) return ends_early();
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < value_bytes; ++i)
                v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i])) << (8 * i);
            data.remove_prefix(value_bytes);
            if (v > max_value) return make_error("encoded value out of range");
            std::uint64_t take = std::min<std::uint64_t>(run, count - out.size());
            out.insert(out.end(), take, static_cast<T>(v));
        }
    }
    return {};
}

template Status decode_hybrid<std::uint8_t>(std::string_view, int, std::size_t, std::uint32_t,
                                            std::vector<std::uint8_t>&);
template Status decode_hybrid<std::uint32_t>(std::string_view, int, std::size_t, std::uint32_t,
                                             std::vector<std::uint32_t>&);

// Reads run headers only, as width 0 stores no values. For count 20, three groups exceed 20 / 8 =
// 2 and become 20 without a multiplication, which keeps a huge run from overflowing.
Status check_zero_levels(std::string_view data, std::size_t count) {
    std::uint64_t covered = 0;
    while (covered < count) {
        std::uint64_t header = TRY(uleb(data));
        std::uint64_t run = header >> 1;
        if (run == 0) return make_error(header & 1 ? "empty bit-packed run" : "empty RLE run");
        // A bit-packed run counts groups of eight.
        if (header & 1) run = run > count / 8 ? count : run * 8;
        covered += std::min<std::uint64_t>(run, count - covered);
    }
    if (!data.empty()) return make_error("levels hold more than zeros");
    return {};
}

Status decode_bit_packed_msb(std::string_view data, int width, std::size_t count, std::uint32_t max_value,
                             std::vector<std::uint8_t>& out) {
    if (width < 0 || width > 32) return make_error("invalid bit width");
    std::uint64_t bits = static_cast<std::uint64_t>(count) * width;
    if ((bits + 7) / 8 > data.size()) return ends_early();
    out.clear();
    out.reserve(count);
    auto* p = reinterpret_cast<const unsigned char*>(data.data());
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t v = 0;
        for (int b = 0; b < width; ++b) {
            std::uint64_t bit = i * width + b;
            // Bit 0 is the top bit of the first byte, so width 1 reads 0xA0 as 1, 0, 1 and then
            // zeros.
            v = (v << 1) | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
        }
        if (v > max_value) return make_error("encoded value out of range");
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return {};
}

Result<std::uint64_t> delta_binary_count(std::string_view data) {
    TRY(uleb(data));
    TRY(uleb(data));
    return uleb(data);
}

Status decode_delta_binary(std::string_view& data, std::size_t count, int width_bytes, std::string& out) {
    std::uint64_t block_size = TRY(uleb(data));
    std::uint64_t miniblocks = TRY(uleb(data));
    std::uint64_t total = TRY(uleb(data));
    std::int64_t first = TRY(zigzag(data));
    // Miniblocks of a multiple of 32 values end on a byte boundary at any width: 32 values of 3
    // bits take 12 bytes.
    if (block_size == 0 || block_size % 128 != 0 || miniblocks == 0 || block_size % miniblocks != 0 ||
        (block_size / miniblocks) % 32 != 0)
        return make_error("invalid delta block layout");
    if (total != count) return make_error("delta value count does not match the page");
    const int value_bits = width_bytes * 8;
    const std::uint64_t mask = value_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << value_bits) - 1;
    std::uint64_t per_mini = block_size / miniblocks;
    out.resize(static_cast<std::size_t>(count) * width_bytes);
    char* dst = out.data();
    auto put = [&](std::uint64_t v) {
        std::memcpy(dst, &v, static_cast<std::size_t>(width_bytes));  // little-endian host
        dst += width_bytes;
    };
    if (count == 0) return {};
    std::uint64_t value = static_cast<std::uint64_t>(first) & mask;
    put(value);
    std::uint64_t done = 1;
    while (done < count) {
        std::uint64_t min_delta = static_cast<std::uint64_t>(TRY(zigzag(data)));
        if (data.size() < miniblocks) return ends_early();
        std::string_view widths = data.substr(0, miniblocks);
        data.remove_prefix(miniblocks);
        for (std::uint64_t m = 0; m < miniblocks && done < count; ++m) {
            int w = static_cast<std::uint8_t>(widths[m]);
            if (w > value_bits) return make_error("delta bit width exceeds the column width");
            std::uint64_t bytes = per_mini * w / 8;
            if (bytes > data.size()) return ends_early();
            auto* p = reinterpret_cast<const unsigned char*>(data.data());
            for (std::uint64_t i = 0; i < per_mini && done < count; ++i, ++done) {
                // Each value is the previous one plus min_delta plus the packed number: after 7, a
                // minimum of -2 with packed 3 and 0 gives 8 and 6. Unsigned arithmetic under the
                // mask wraps at the column width.
                value = (value + min_delta + bits_at(p, i * w, w)) & mask;
                put(value);
            }
            // Skips the whole miniblock even if count ended inside it, so data lands behind the
            // padding, where the byte array encodings find their next section.
            data.remove_prefix(bytes);
        }
    }
    return {};
}

}  // namespace vostrel_core::parquet
