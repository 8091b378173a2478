// A direct PNG path for the common layouts: the chunks are walked and
// checked here, the image data is inflated in one call with libdeflate
// (about twice as fast as zlib's streaming inflate), and each unfiltered row
// is turned into grey at once. Whatever it does not recognise as plainly
// well-formed it leaves to libpng, which stays the authority on every other
// layout and on damaged files.
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/image/codecs.hpp"
#include "platform/image/ops.hpp"

namespace vostrel_core::image::detail {

namespace {

// The chunk walk starts right behind these eight bytes, so position 8 also identifies the first
// chunk.
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// What libpng and zlib hold besides two rows, with room to spare.
constexpr std::uint64_t kLibraryOverhead = 1 << 16;

// Each byte is widened before its shift, so a high first byte does not land in the sign bit of an
// int. Bytes 0, 0, 1, 2 give 258.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool is_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// data is a view into the caller's file bytes, and type has the be32 form that tag() produces.
struct Chunk {
    std::uint32_t type;
    std::span<const std::uint8_t> data;
};

// Packs four letters in the order be32 reads them, at compile time, so the results can serve as
// case labels. The fifth array element is the terminating zero.
constexpr std::uint32_t tag(const char (&s)[5]) {
    return (std::uint32_t{static_cast<std::uint8_t>(s[0])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(s[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(s[2])} << 8) | static_cast<std::uint8_t>(s[3]);
}

struct DeflateFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Reverses the filter of one row in place; false for an unknown filter type.
// The bytes left of the current pixel stay in locals (Bpp is fixed), so the
// byte-to-byte dependency runs through registers, not through memory.
template <std::size_t Bpp>
[[gnu::noinline]] bool unfilter_row(std::uint8_t kind, std::uint8_t* __restrict row,
                                    const std::uint8_t* __restrict prev, std::size_t length) {
    std::uint8_t left[Bpp], upleft[Bpp];
    switch (kind) {
        case 0:
            return true;
        // The first pixel has no left neighbour, which counts as zero, so its bytes are already
        // final. The loops step by whole pixels and need length to be a non-zero multiple of Bpp.
        case 1:
            for (std::size_t k = 0; k < Bpp; ++k) left[k] = row[k];
            for (std::size_t i = Bpp; i < length; i += Bpp)
                for (std::size_t k = 0; k < Bpp; ++k)
                    left[k] = row[i + k] = static_cast<std::uint8_t>(row[i + k] + left[k]);
            return true;
        // prev must already be unfiltered; for the top row the caller passes zeros.
        case 2:
            for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
            return true;
        // The average is taken in more than 8 bits so the carry survives: left 200 and above 101
        // give 301 >> 1 = 150, and a stored 110 then becomes 260, kept as 4.
        case 3:
            for (std::size_t k = 0; k < Bpp; ++k) left[k] = row[k] = static_cast<std::uint8_t>(row[k] + (prev[k] >> 1));
            for (std::size_t i = Bpp; i < length; i += Bpp)
                for (std::size_t k = 0; k < Bpp; ++k)
                    left[k] = row[i + k] =
                        static_cast<std::uint8_t>(row[i + k] + ((unsigned{left[k]} + prev[i + k]) >> 1));
            return true;
        case 4:
            // With left and upper left both zero, the Paeth predictor always comes out as the byte
            // above, so the first pixel needs no comparison.
            for (std::size_t k = 0; k < Bpp; ++k) {
                left[k] = row[k] = static_cast<std::uint8_t>(row[k] + prev[k]);
                upleft[k] = prev[k];
            }
            for (std::size_t i = Bpp; i < length; i += Bpp)
                for (std::size_t k = 0; k < Bpp; ++k) {
                    const int a = left[k], b = prev[i + k], c = upleft[k];
                    // These are the distances of a + b - c from a, b and c, with a + b - c
                    // cancelled out. For a = 50, b = 80, c = 60 they are 20, 10 and 10.
                    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                    // Ties must resolve in the order a, b, c, as the encoder did. In the example b
                    // and c tie at 10, so b = 80 is predicted.
                    int pred = pb <= pc ? b : c;
                    pred = (pa <= pb && pa <= pc) ? a : pred;
                    left[k] = row[i + k] = static_cast<std::uint8_t>(row[i + k] + pred);
                    // The byte above this pixel is the upper-left byte of the next one.
                    upleft[k] = static_cast<std::uint8_t>(b);
                }
            return true;
        default:
            return false;
    }
}

// Turns the run-time pixel size into a template argument. One to four channels of one or two bytes
// give only 1, 2, 3, 4, 6 or 8, so the default case is 16-bit RGBA.
bool unfilter(std::uint8_t kind, std::uint8_t* row, const std::uint8_t* prev, std::size_t length, std::size_t bpp) {
    switch (bpp) {
        case 1:
            return unfilter_row<1>(kind, row, prev, length);
        case 2:
            return unfilter_row<2>(kind, row, prev, length);
        case 3:
            return unfilter_row<3>(kind, row, prev, length);
        case 4:
            return unfilter_row<4>(kind, row, prev, length);
        case 6:
            return unfilter_row<6>(kind, row, prev, length);
        default:
            return unfilter_row<8>(kind, row, prev, length);
    }
}

}  // namespace

// Walks and checks all chunks, compares the header with what libpng reported, checks the memory
// need, then inflates and converts row by row. Every refusal is a nullopt, never an error or a
// partial image, so the caller can simply fall back.
std::optional<GreyImage> png_grey_direct(std::span<const std::uint8_t> bytes, const ImageInfo& expected,
                                         std::uint64_t allocation_limit) {
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
    // Keeps the sums of sizes below from wrapping.
    allocation_limit = std::min<std::uint64_t>(allocation_limit, std::uint64_t{1} << 48);
    std::size_t pos = 8;
    std::vector<std::span<const std::uint8_t>> idat;
    bool idat_closed = false, trns = false, ended = false;
    std::uint64_t ancillary = 0;
    std::uint32_t width = 0, height = 0;
    std::uint8_t depth = 0, colour = 0;
    while (!ended) {
        // Length, type and CRC take 4 bytes each, so 12 is the smallest chunk. pos never exceeds
        // the size, which keeps this subtraction and the one below from wrapping.
        if (bytes.size() - pos < 12) return std::nullopt;
        const std::uint8_t* head = bytes.data() + pos;
        const std::uint32_t length = be32(head);
        if (length > 0x7fffffffu || bytes.size() - pos - 12 < length) return std::nullopt;
        for (int i = 0; i < 4; ++i)
            if (!is_letter(head[4 + i])) return std::nullopt;
        if (head[6] & 0x20) return std::nullopt;  // reserved bit
        // The CRC covers the type and the data but not the length field, and is stored right
        // behind the data.
        if (libdeflate_crc32(0, head + 4, std::size_t{length} + 4) != be32(head + 8 + length)) return std::nullopt;
        const Chunk chunk{be32(head + 4), {head + 8, length}};
        const bool first = pos == 8;
        pos += std::size_t{length} + 12;
        // Rejects both a first chunk that is not IHDR and any later IHDR. The cases below can thus
        // rely on colour and depth being set.
        if (first != (chunk.type == tag("IHDR"))) return std::nullopt;
        // IDAT chunks must follow one another; any other chunk after the first one ends the run.
        if (!idat.empty() && chunk.type != tag("IDAT")) idat_closed = true;
        switch (chunk.type) {
            case tag("IHDR"): {
                const std::uint8_t* d = chunk.data.data();
                if (length != 13) return std::nullopt;
                width = be32(d);
                height = be32(d + 4);
                depth = d[8];
                colour = d[9];
                if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return std::nullopt;
                // Palette images and depths below 8 would need expanding, so they go to libpng.
                if ((depth != 8 && depth != 16) || (colour != 0 && colour != 2 && colour != 4 && colour != 6))
                    return std::nullopt;
                if (d[10] != 0 || d[11] != 0 || d[12] != 0) return std::nullopt;  // compression, filter, interlace
                break;
            }
            case tag("IDAT"):
                if (idat_closed) return std::nullopt;
                idat.push_back(chunk.data);
                break;
            case tag("tRNS"):
                if (trns || !idat.empty() || (colour != 0 && colour != 2)) return std::nullopt;
                // One 16-bit sample for grey, three for RGB.
                if (length != (colour == 0 ? 2u : 6u)) return std::nullopt;
                // The transparent colour itself is not needed, because grey output drops alpha;
                // only the layout check below uses the flag.
                trns = true;
                break;
            case tag("IEND"):
                if (length != 0) return std::nullopt;
                // Ends the walk; bytes behind IEND are not looked at.
                ended = true;
                break;
            default:
                if (!(head[4] & 0x20)) return std::nullopt;  // critical: PLTE and the unknown ones
                ancillary += length;
        }
    }
    if (idat.empty()) return std::nullopt;

    // Indexed by PNG colour type. Only 0, 2, 4 and 6 get this far; the other entries are fillers.
    static constexpr Layout kFileLayout[] = {Layout::Grey,      Layout::Grey, Layout::Rgb, Layout::Grey,
                                             Layout::GreyAlpha, Layout::Grey, Layout::Rgba};
    const Layout file_layout = kFileLayout[colour];
    Layout layout = file_layout;
    // libpng expands tRNS into an alpha channel, so expected carries one, although the file's rows
    // do not.
    if (trns) layout = colour == 0 ? Layout::GreyAlpha : Layout::Rgba;
    const std::uint8_t sample_bytes = depth / 8;
    if (expected.width != width || expected.height != height || expected.layout != layout ||
        expected.sample_bytes != sample_bytes)
        return std::nullopt;

    // Uses the file's layout, not the expanded one: 16-bit RGB is 3 * 2 = 6 bytes, with or without
    // tRNS.
    const std::size_t bpp = static_cast<std::size_t>(file_layout) * sample_bytes;
    const std::uint64_t stride = std::uint64_t{width} * bpp;
    std::uint64_t raw_size = 0;
    // Each row has a filter byte in front: 100 x 50 pixels of 8-bit RGB make 50 * 301 = 15050
    // bytes.
    if (__builtin_mul_overflow(std::uint64_t{height}, stride + 1, &raw_size) || raw_size > allocation_limit)
        return std::nullopt;
    std::uint64_t compressed = 0;
    for (auto part : idat) compressed += part.size();
    // Never more than the streaming decoder would be allowed.
    const std::uint64_t needed = raw_size + (idat.size() > 1 ? compressed : 0) + 2 * (stride + 1) + kLibraryOverhead +
                                 ancillary + std::uint64_t{width} * height;
    if (needed > allocation_limit) return std::nullopt;

    std::vector<std::uint8_t> joined;
    std::span<const std::uint8_t> input = idat.front();
    // A single IDAT is inflated straight from the file; several are joined first, since the
    // inflate call takes one contiguous input.
    if (idat.size() > 1) {
        joined.reserve(compressed);
        for (auto part : idat) joined.insert(joined.end(), part.begin(), part.end());
        input = joined;
    }
    // A window other than 32 KiB is left to zlib, which enforces it.
    if (input.size() < 2 || input[0] != 0x78) return std::nullopt;
    std::unique_ptr<libdeflate_decompressor, DeflateFree> inflater(libdeflate_alloc_decompressor());
    if (!inflater) return std::nullopt;
    // Left uninitialised: the inflate fills every byte or fails.
    std::unique_ptr<std::uint8_t[]> raw(new std::uint8_t[raw_size]);
    // Both counts must match exactly, so a stream that ends early or has bytes left over goes to
    // libpng.
    std::size_t consumed = 0, produced = 0;
    if (libdeflate_zlib_decompress_ex(inflater.get(), input.data(), input.size(), raw.get(), raw_size, &consumed,
                                      &produced) != LIBDEFLATE_SUCCESS ||
        consumed != input.size() || produced != raw_size)
        return std::nullopt;
    // Both are released before the grey image is allocated. input may point into joined and must
    // not be used after this.
    inflater.reset();
    joined = {};

    GreyImage grey{width, height, std::vector<std::uint8_t>(std::size_t{width} * height)};
    // Stands in for the row above the first one.
    const std::vector<std::uint8_t> zeros(stride);
    const std::uint8_t* prev = zeros.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* line = raw.get() + std::size_t{y} * (stride + 1);
        // Rows are undone in place from top to bottom, because each may depend on the finished row
        // before it.
        if (!unfilter(line[0], line + 1, prev, stride, bpp)) return std::nullopt;
        // The samples come straight from the file, so 16-bit ones are still big-endian here.
        grey_row(line + 1, width, file_layout, sample_bytes, SampleOrder::BigEndian,
                 grey.pixels.data() + std::size_t{y} * width);
        prev = line + 1;
    }
    return grey;
}

}  // namespace vostrel_core::image::detail
