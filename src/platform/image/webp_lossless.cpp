// The working memory libwebp's lossless decoder will take, read from the
// bitstream before it decodes. libwebp takes no allocation limit, and a small
// file can name tens of thousands of prefix-code groups of some 20 KB of
// lookup tables each; the groups are named by the entropy image, which comes
// after the transforms and the colour cache, so this reads the bitstream up
// to there: every sub-image is decoded, the image itself is not.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image/codecs.hpp"

namespace vostrel_core::image::detail {

namespace {

constexpr int kMaxCodeLength = 15;
constexpr int kLiterals = 256;
constexpr int kLengthCodes = 24;
constexpr int kDistanceCodes = 40;
constexpr int kMaxCacheBits = 11;
constexpr int kCodeLengthCodes = 19;
constexpr std::array<std::uint8_t, kCodeLengthCodes> kCodeLengthOrder = {17, 18, 0, 1,  2,  3,  4,  5,  16, 6,
                                                                         7,  8,  9, 10, 11, 12, 13, 14, 15};
// Green (with the length prefixes and the cache), red, blue, alpha, distance.
constexpr std::array<int, 5> kAlphabets = {kLiterals + kLengthCodes, kLiterals, kLiterals, kLiterals, kDistanceCodes};
enum CodeIndex { kGreen = 0, kRed = 1, kBlue = 2, kAlpha = 3, kDistance = 4 };

// The 120 short distances, as (rows up) << 4 | (8 - columns left).
constexpr std::array<std::uint8_t, 120> kPlaneCodes = {
    0x18, 0x07, 0x17, 0x19, 0x28, 0x06, 0x27, 0x29, 0x16, 0x1a, 0x26, 0x2a, 0x38, 0x05, 0x37, 0x39, 0x15, 0x1b,
    0x36, 0x3a, 0x25, 0x2b, 0x48, 0x04, 0x47, 0x49, 0x14, 0x1c, 0x35, 0x3b, 0x46, 0x4a, 0x24, 0x2c, 0x58, 0x45,
    0x4b, 0x34, 0x3c, 0x03, 0x57, 0x59, 0x13, 0x1d, 0x56, 0x5a, 0x23, 0x2d, 0x44, 0x4c, 0x55, 0x5b, 0x33, 0x3d,
    0x68, 0x02, 0x67, 0x69, 0x12, 0x1e, 0x66, 0x6a, 0x22, 0x2e, 0x54, 0x5c, 0x43, 0x4d, 0x65, 0x6b, 0x32, 0x3e,
    0x78, 0x01, 0x77, 0x79, 0x53, 0x5d, 0x11, 0x1f, 0x64, 0x6c, 0x42, 0x4e, 0x76, 0x7a, 0x21, 0x2f, 0x75, 0x7b,
    0x31, 0x3f, 0x63, 0x6d, 0x52, 0x5e, 0x00, 0x74, 0x7c, 0x41, 0x4f, 0x10, 0x20, 0x62, 0x6e, 0x30, 0x73, 0x7d,
    0x51, 0x5f, 0x40, 0x72, 0x7e, 0x61, 0x6f, 0x50, 0x71, 0x7f, 0x60, 0x70};

// What libwebp holds per prefix-code group: five lookup tables of 4-byte
// entries, each at most 400 entries beyond its alphabet (8-bit root tables
// for codes of up to 15 bits), and the group record with its packed table.
std::uint64_t group_bytes(int cache_bits) {
    std::uint64_t entries = 0;
    for (int size : kAlphabets) entries += static_cast<std::uint64_t>(size) + 400;
    if (cache_bits > 0) entries += std::uint64_t{1} << cache_bits;
    return 4 * entries + 1024;
}

Error bitstream_error() { return Error::msg("WebP decoding failed: bitstream error"); }

// Codes are sent first bit first, most significant first.
std::uint32_t reverse_bits(std::uint32_t code, int bits) {
    std::uint32_t out = 0;
    for (int i = 0; i < bits; ++i, code >>= 1) out = (out << 1) | (code & 1);
    return out;
}

// Least significant bit first; reads past the end give zeros and are caught
// by overrun().
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint32_t peek(int bits) const {
        std::uint64_t window = 0;
        const std::size_t at = pos_ >> 3;
        for (std::size_t i = 0; i < 5 && at + i < bytes_.size(); ++i)
            window |= std::uint64_t{bytes_[at + i]} << (8 * i);
        return static_cast<std::uint32_t>((window >> (pos_ & 7)) & ((std::uint64_t{1} << bits) - 1));
    }
    void skip(int bits) { pos_ += static_cast<std::uint64_t>(bits); }
    std::uint32_t read(int bits) {
        const std::uint32_t value = peek(bits);
        skip(bits);
        return value;
    }
    bool overrun() const { return pos_ > std::uint64_t{bytes_.size()} * 8; }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
};

// Whether a code is to be decoded with, or only read and checked.
enum class Lookup : std::uint8_t { Build, Skip };

// A canonical prefix code, looked up on its longest code's worth of bits.
class PrefixCode {
public:
    // False unless the lengths make one symbol or a complete code.
    bool build(const std::vector<std::uint8_t>& lengths, Lookup lookup) {
        std::array<std::uint32_t, kMaxCodeLength + 1> count{};
        std::size_t used = 0;
        for (std::size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s] != 0) {
                ++count[lengths[s]];
                ++used;
                single_ = static_cast<std::uint16_t>(s);
            }
        bits_ = 0;
        if (used <= 1) return used == 1;
        std::uint32_t room = 0;
        for (int l = 1; l <= kMaxCodeLength; ++l) {
            room += count[static_cast<std::size_t>(l)] << (kMaxCodeLength - l);
            if (count[static_cast<std::size_t>(l)] != 0) bits_ = l;
        }
        if (room != std::uint32_t{1} << kMaxCodeLength) return false;
        if (lookup == Lookup::Skip) return true;
        std::array<std::uint32_t, kMaxCodeLength + 1> next{};
        for (int l = 1, code = 0; l <= kMaxCodeLength; ++l) {
            code = (code + static_cast<int>(count[static_cast<std::size_t>(l - 1)])) << 1;
            next[static_cast<std::size_t>(l)] = static_cast<std::uint32_t>(code);
        }
        table_.assign(std::size_t{1} << bits_, Entry{});
        for (std::size_t s = 0; s < lengths.size(); ++s) {
            const int l = lengths[s];
            if (l == 0) continue;
            const std::uint32_t code = next[static_cast<std::size_t>(l)]++;
            const std::uint32_t reversed = reverse_bits(code, l);
            for (std::size_t i = reversed; i < table_.size(); i += std::size_t{1} << l)
                table_[i] = {static_cast<std::uint16_t>(s), static_cast<std::uint8_t>(l)};
        }
        return true;
    }

    bool single() const { return bits_ == 0; }
    std::uint16_t decode(BitReader& in) const {
        if (bits_ == 0) return single_;
        const Entry e = table_[in.peek(bits_)];
        in.skip(e.length);
        return e.symbol;
    }

private:
    struct Entry {
        std::uint16_t symbol = 0;
        std::uint8_t length = 0;
    };
    int bits_ = 0;
    std::uint16_t single_ = 0;
    std::vector<Entry> table_;
};

// Adds up what the decode will hold; refuses past the limit.
class Budget {
public:
    explicit Budget(std::uint64_t limit) : limit_(limit) {}
    Status charge(std::uint64_t bytes) {
        if (bytes > limit_ - used_)
            return Error::marker(MemoryLimitError{})
                .context("lossless WebP needs more working memory than the allocation limit of " +
                         std::to_string(limit_) + " bytes");
        used_ += bytes;
        return {};
    }
    std::uint64_t used() const { return used_; }

private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

Status read_code(BitReader& in, int alphabet, Lookup lookup, PrefixCode& code) {
    std::vector<std::uint8_t> lengths(static_cast<std::size_t>(alphabet), 0);
    if (in.read(1)) {  // one or two symbols, listed
        const bool two = in.read(1);
        const std::uint32_t first = in.read(in.read(1) ? 8 : 1);
        if (first < lengths.size()) lengths[first] = 1;
        const std::uint32_t second = two ? in.read(8) : first;
        if (second < lengths.size()) lengths[second] = 1;
    } else {  // code lengths, themselves prefix-coded
        std::vector<std::uint8_t> length_lengths(kCodeLengthCodes, 0);
        const std::uint32_t sent = in.read(4) + 4;
        for (std::uint32_t i = 0; i < sent; ++i)
            length_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.read(3));
        PrefixCode length_code;
        if (!length_code.build(length_lengths, Lookup::Build)) return bitstream_error();
        std::uint32_t count = static_cast<std::uint32_t>(alphabet);
        if (in.read(1)) {
            count = 2 + in.read(2 + 2 * static_cast<int>(in.read(3)));
            if (count > static_cast<std::uint32_t>(alphabet)) return bitstream_error();
        }
        std::uint8_t previous = 8;
        for (std::size_t s = 0; s < lengths.size() && count-- > 0;) {
            const std::uint16_t l = length_code.decode(in);
            if (l < 16) {
                lengths[s++] = static_cast<std::uint8_t>(l);
                if (l != 0) previous = static_cast<std::uint8_t>(l);
                continue;
            }
            static constexpr int kExtraBits[] = {2, 3, 7};
            static constexpr int kOffsets[] = {3, 3, 11};
            const std::size_t repeat = in.read(kExtraBits[l - 16]) + static_cast<std::size_t>(kOffsets[l - 16]);
            if (repeat > lengths.size() - s) return bitstream_error();
            for (std::size_t end = s + repeat; s < end; ++s) lengths[s] = l == 16 ? previous : 0;
        }
    }
    if (in.overrun() || !code.build(lengths, lookup)) return bitstream_error();
    return {};
}

using Group = std::array<PrefixCode, kAlphabets.size()>;

Status read_group(BitReader& in, int cache_bits, Lookup lookup, Group& group) {
    for (std::size_t i = 0; i < group.size(); ++i) {
        const int cache = i == kGreen && cache_bits > 0 ? 1 << cache_bits : 0;
        TRY(read_code(in, kAlphabets[i] + cache, lookup, group[i]));
    }
    return {};
}

Result<int> read_cache_bits(BitReader& in) {
    if (!in.read(1)) return 0;
    const int bits = static_cast<int>(in.read(4));
    if (bits < 1 || bits > kMaxCacheBits) return bitstream_error();
    return bits;
}

std::uint64_t cache_bytes(int cache_bits) { return cache_bits > 0 ? std::uint64_t{4} << cache_bits : 0; }

std::uint32_t subsample(std::uint32_t size, int bits) { return (size + (1u << bits) - 1) >> bits; }

// Lengths and distances: a prefix symbol and its extra bits.
std::uint64_t prefix_value(std::uint32_t symbol, BitReader& in) {
    if (symbol < 4) return symbol + 1;
    const int extra = static_cast<int>(symbol - 2) >> 1;
    const std::uint64_t offset = std::uint64_t{2 + (symbol & 1)} << extra;
    return offset + in.read(extra) + 1;
}

std::uint64_t plane_distance(std::uint32_t xsize, std::uint64_t plane) {
    if (plane > kPlaneCodes.size()) return plane - kPlaneCodes.size();
    const int code = kPlaneCodes[plane - 1];
    const std::int64_t distance = std::int64_t{code >> 4} * xsize + 8 - (code & 0xf);
    return distance >= 1 ? static_cast<std::uint64_t>(distance) : 1;
}

// A sub-image (a transform's data or the entropy image): a colour cache, one
// group of codes and the pixels, which libwebp keeps.
Result<std::vector<std::uint32_t>> read_sub_image(BitReader& in, std::uint32_t xsize, std::uint32_t ysize,
                                                  Budget& budget) {
    const std::uint64_t count = std::uint64_t{xsize} * ysize;
    const int cache_bits = TRY(read_cache_bits(in));
    TRY(budget.charge(4 * count + group_bytes(cache_bits) + cache_bytes(cache_bits)));
    Group group;
    TRY(read_group(in, cache_bits, Lookup::Build, group));
    std::vector<std::uint32_t> pixels(count);
    std::vector<std::uint32_t> cache(cache_bits > 0 ? std::size_t{1} << cache_bits : 0);
    std::size_t pos = 0, cached = 0;
    while (pos < count) {
        const std::uint32_t green = group[kGreen].decode(in);
        if (green < kLiterals) {
            const std::uint32_t red = group[kRed].decode(in), blue = group[kBlue].decode(in);
            const std::uint32_t alpha = group[kAlpha].decode(in);
            pixels[pos++] = alpha << 24 | red << 16 | green << 8 | blue;
        } else if (green < kLiterals + kLengthCodes) {
            const std::uint64_t length = prefix_value(green - kLiterals, in);
            const std::uint64_t distance = plane_distance(xsize, prefix_value(group[kDistance].decode(in), in));
            if (distance > pos || length > count - pos) return bitstream_error();
            for (std::uint64_t i = 0; i < length; ++i, ++pos) pixels[pos] = pixels[pos - distance];
        } else {
            pixels[pos++] = cache[green - kLiterals - kLengthCodes];
        }
        if (in.overrun()) return bitstream_error();
        for (; cache_bits > 0 && cached < pos; ++cached)
            cache[(0x1e35a7bdu * pixels[cached]) >> (32 - cache_bits)] = pixels[cached];
    }
    return pixels;
}

}  // namespace

Result<std::uint64_t> lossless_working_bytes(std::span<const std::uint8_t> stream, LosslessStream kind,
                                             std::uint32_t width, std::uint32_t height, std::uint64_t limit) {
    Budget budget(limit);
    BitReader in(stream);
    if (kind == LosslessStream::Image) {
        if (in.read(8) != 0x2f) return bitstream_error();
        width = in.read(14) + 1;
        height = in.read(14) + 1;
        in.skip(1);  // alpha
        if (in.read(3) != 0) return bitstream_error();
    }
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // Decoded ARGB pixels and two bands of 16 cached rows.
    const std::uint64_t argb = 4 * pixels + 128 * std::uint64_t{width};
    // An alpha plane lands in its own buffer; see below for what it is decoded in.
    TRY(budget.charge(kind == LosslessStream::Image ? argb : pixels));

    std::uint32_t xsize = width;
    unsigned seen = 0;
    while (in.read(1)) {
        const unsigned type = in.read(2);
        if (seen & (1u << type)) return bitstream_error();
        seen |= 1u << type;
        if (type == 0 || type == 1) {  // predictor, colour transform
            const int bits = static_cast<int>(in.read(3)) + 2;
            TRY(read_sub_image(in, subsample(xsize, bits), subsample(height, bits), budget));
        } else if (type == 3) {  // colour indexing: pixels packed 1, 2, 4 or 8 to a word
            const std::uint32_t colours = in.read(8) + 1;
            const int bits = colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3;
            TRY(read_sub_image(in, colours, 1, budget));
            TRY(budget.charge(4 * 256));
            xsize = subsample(xsize, bits);
        }
        if (in.overrun()) return bitstream_error();
    }

    const int cache_bits = TRY(read_cache_bits(in));
    std::uint32_t named = 1;  // groups named by the entropy image, used or not
    std::uint64_t groups = 1;
    if (in.read(1)) {
        const int bits = static_cast<int>(in.read(3)) + 2;
        const auto cells = TRY(read_sub_image(in, subsample(xsize, bits), subsample(height, bits), budget));
        std::vector<bool> used(1u << 16);
        std::uint64_t distinct = 0;
        named = 0;
        for (std::uint32_t cell : cells) {
            const std::uint32_t group = (cell >> 8) & 0xffff;
            named = std::max(named, group + 1);
            if (!used[group]) used[group] = true, ++distinct;
        }
        // libwebp keeps tables for every group named, or past 1000 (or the
        // number of cells) only for those used, with a map between them.
        groups = named <= 1000 && named <= cells.size() ? named : distinct;
        TRY(budget.charge(4 * std::uint64_t{named}));
    }
    TRY(budget.charge(groups * group_bytes(cache_bits) + cache_bytes(cache_bits)));

    if (kind == LosslessStream::Alpha) {
        // An alpha plane of one colour-indexing transform whose red, blue
        // and alpha codes are constant is decoded a byte a pixel.
        bool bytewise = seen == 1u << 3;
        Group group;
        for (std::uint32_t i = 0; bytewise && i < named; ++i) {
            TRY(read_group(in, cache_bits, Lookup::Skip, group));
            bytewise = group[kRed].single() && group[kBlue].single() && group[kAlpha].single();
        }
        TRY(budget.charge(bytewise ? pixels : argb));
    }
    return budget.used();
}

}  // namespace vostrel_core::image::detail
