// The direct PNG path against libpng: equal grey pixels wherever it decodes,
// and on damaged or unusual files the same outcome as libpng alone.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/image/codecs.hpp"
#include "platform/image/image.hpp"
#include "platform/image/ops.hpp"
#include "zlib_bytes.hpp"

namespace vostrel_core::image {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kBudget = 67108864;

// Highest byte first, the order PNG uses for its integers: 23 goes out as 00 00 00 17 in hex.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

struct Chunk {
    std::string type;
    Bytes data;
    bool bad_crc = false;
};

// Frames the chunks in the order given and checks nothing, so a test can leave chunks out, repeat
// or misplace them. The length counts the data alone, while the CRC covers type and data.
Bytes assemble(const std::vector<Chunk>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const auto& c : chunks) {
        put_be32(out, static_cast<std::uint32_t>(c.data.size()));
        Bytes typed(c.type.begin(), c.type.end());
        typed.insert(typed.end(), c.data.begin(), c.data.end());
        out.insert(out.end(), typed.begin(), typed.end());
        // bad_crc promotes to 0 or 1, so the XOR keeps the CRC or flips its lowest bit.
        put_be32(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))) ^ c.bad_crc);
    }
    return out;
}

// The tests fill this by position, so the field order matters. idat_parts is a divisor in
// chunks_for and must not be zero.
struct Spec {
    std::uint32_t width = 23, height = 17;
    std::uint8_t depth = 8, colour = 2, interlace = 0;
    bool trns = false;
    int idat_parts = 1;
};

unsigned channels_of(std::uint8_t colour) {
    return colour == 0 || colour == 3 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : 4;
}

// Rows of random samples of a w x h grid, each row filtered with filter (y % 5).
Bytes filtered_rows(const Spec& s, std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
    // Distance in bytes to the same sample of the pixel on the left. One channel below depth 8
    // would give 0, so it is held at 1; 16-bit RGB gives 6.
    const std::size_t bpp = std::max<std::size_t>(1, channels_of(s.colour) * s.depth / 8);
    const std::size_t stride = (std::size_t{w} * channels_of(s.colour) * s.depth + 7) / 8;
    // Palette indices stay below the four entries of the palette.
    const std::uint8_t mask = s.colour != 3 ? 0xff : s.depth == 8 ? 0x03 : s.depth == 4 ? 0x33 : 0xff;
    // The row above the first counts as zeros. Each Adam7 pass is a separate call, so it starts
    // from zeros again, as the format requires.
    Bytes prev(stride, 0), raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        Bytes row(stride);
        for (auto& b : row) b = static_cast<std::uint8_t>(rng() % 256) & mask;
        const std::uint8_t kind = static_cast<std::uint8_t>(y % 5);
        raw.push_back(kind);
        for (std::size_t i = 0; i < stride; ++i) {
            int a = i >= bpp ? row[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
            // Paeth distances from a + b - c, simplified. With a = 10, b = 20, c = 12 they are 8,
            // 2 and 6, so b is the prediction. Ties go to a, then b, and a decoder must break them
            // the same way to restore the row.
            int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            int pred = kind == 1   ? a
                       : kind == 2 ? b
                       : kind == 3 ? (a + b) / 2
                       : kind == 4 ? ((pa <= pb && pa <= pc) ? a
                                      : pb <= pc             ? b
                                                             : c)
                                   : 0;
            // The difference wraps modulo 256: 5 - 10 is stored as 251, and adding 10 back gives
            // 5.
            raw.push_back(static_cast<std::uint8_t>(row[i] - pred));
        }
        prev = row;
    }
    return raw;
}

// The whole image data: one grid, or the seven Adam7 passes one after another.
Bytes filtered_rows(const Spec& s, std::mt19937& rng) {
    if (s.interlace == 0) return filtered_rows(s, s.width, s.height, rng);
    const unsigned passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    Bytes raw;
    for (const auto& [x0, y0, dx, dy] : passes) {
        // Rounds up: 23 columns with x0 = 4 and dx = 8 give 26 / 8 = 3, namely columns 4, 12 and
        // 20. Adding dx - 1 before subtracting x0 keeps the unsigned arithmetic from going below
        // zero.
        const std::uint32_t w = (s.width + dx - 1 - x0) / dx, h = (s.height + dy - 1 - y0) / dy;
        // An empty pass has no bytes in the stream, not even filter bytes. A width of 4 leaves the
        // second pass without columns.
        if (w == 0 || h == 0) continue;
        Bytes pass = filtered_rows(s, w, h, rng);
        raw.insert(raw.end(), pass.begin(), pass.end());
    }
    return raw;
}

Bytes deflate(const Bytes& raw) { return testing::zlib_compress(raw, 6); }

// The damage cases edit this list by index: IHDR is 0, gAMA is 1, and without PLTE or tRNS the
// first IDAT is 2.
std::vector<Chunk> chunks_for(const Spec& s, const Bytes& zdata) {
    Bytes ihdr;
    put_be32(ihdr, s.width);
    put_be32(ihdr, s.height);
    ihdr.insert(ihdr.end(), {s.depth, s.colour, 0, 0, s.interlace});
    std::vector<Chunk> chunks = {{"IHDR", ihdr}, {"gAMA", {0, 0, 0xb1, 0x8f}}};
    if (s.colour == 3) chunks.push_back({"PLTE", {10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 100, 0}});
    if (s.trns)
        chunks.push_back({"tRNS", s.colour == 0 ? Bytes{0, 7} : s.colour == 2 ? Bytes{0, 1, 0, 2, 0, 3} : Bytes{0}});
    // The + 1 keeps the step above zero and the count at idat_parts or fewer: 100 bytes in 3 parts
    // give 34, 34 and 32.
    const std::size_t part = zdata.size() / static_cast<std::size_t>(s.idat_parts) + 1;
    for (std::size_t at = 0; at < zdata.size(); at += part)
        chunks.push_back({"IDAT", Bytes(zdata.begin() + at, zdata.begin() + std::min(zdata.size(), at + part))});
    chunks.push_back({"IEND", {}});
    return chunks;
}

// libpng's pixels through to_grey8, or the direct path's where it answers,
// as one comparable text: "error" or the grey bytes.
struct Outcome {
    bool ok = false;
    std::uint32_t width = 0, height = 0;
    Bytes grey;
    bool operator==(const Outcome&) const = default;
};

Outcome by_libpng(const Bytes& png) {
    auto decoder = open_decoder(Format::Png, png, kBudget);
    if (!decoder.ok()) return {};
    auto image = (*decoder)->decode(kBudget - (*decoder)->info().buffer_bytes());
    if (!image.ok()) return {};
    auto grey = to_grey8(std::move(image).value());
    return {true, grey.width, grey.height, grey.pixels};
}

Outcome by_decode_grey(const Bytes& png) {
    auto decoder = open_decoder(Format::Png, png, kBudget);
    if (!decoder.ok()) return {};
    auto grey = (*decoder)->decode_grey(kBudget - (*decoder)->info().buffer_bytes());
    if (!grey.ok()) return {};
    return {true, grey->width, grey->height, grey->pixels};
}

// Asks the direct path by itself, because equal pixels from decode_grey do not tell which path
// produced them.
bool direct_answers(const Bytes& png) {
    auto decoder = open_decoder(Format::Png, png, kBudget);
    return decoder.ok() && detail::png_grey_direct(png, (*decoder)->info(), kBudget).has_value();
}

TEST(PngDirect, AgreesWithLibpngOnEveryLayout) {
    std::mt19937 rng(5);
    for (std::uint8_t colour : {0, 2, 3, 4, 6})
        for (std::uint8_t depth : {1, 2, 4, 8, 16})
            for (bool trns : {false, true})
                for (std::uint8_t interlace : {0, 1}) {
                    const bool valid = colour == 0 || colour == 3 ? (colour == 0 || depth <= 8) : depth >= 8;
                    // What remains are the combinations PNG allows, 52 files in all. Colours 4 and
                    // 6 carry an alpha channel and may not have tRNS.
                    if (!valid || (trns && (colour == 4 || colour == 6))) continue;
                    Spec s{23, 17, depth, colour, interlace, trns, 3};
                    const Bytes png = assemble(chunks_for(s, deflate(filtered_rows(s, rng))));
                    const std::string name = "colour " + std::to_string(colour) + " depth " + std::to_string(depth) +
                                             (trns ? " tRNS" : "") + (interlace ? " interlaced" : "");
                    const Outcome want = by_libpng(png);
                    // Two failures compare equal, so without this check a file that neither path
                    // decodes would pass.
                    ASSERT_TRUE(want.ok) << name;
                    EXPECT_EQ(by_decode_grey(png), want) << name;
                    const bool direct = colour != 3 && depth >= 8 && interlace == 0;
                    EXPECT_EQ(direct_answers(png), direct) << name;
                }
}

TEST(PngDirect, DamagedOrUnusualFilesGetLibpngsOutcome) {
    std::mt19937 rng(9);
    const Spec s{31, 12, 8, 2, 0, false, 3};
    const Bytes raw = filtered_rows(s, rng);
    const Bytes zdata = deflate(raw);
    const std::vector<Chunk> base = chunks_for(s, zdata);
    // The undamaged file must take the direct path, or the variants made from it would say little
    // about that path.
    ASSERT_TRUE(direct_answers(assemble(base)));

    auto with = [&](auto change) {
        auto chunks = base;
        change(chunks);
        return assemble(chunks);
    };
    auto idat_of = [&](const Bytes& data) {
        return [data](std::vector<Chunk>& c) {
            std::erase_if(c, [](const Chunk& k) { return k.type == "IDAT"; });
            c.insert(c.end() - 1, Chunk{"IDAT", data});
        };
    };
    Bytes bad_filter = raw;
    // A row is 1 + 3 * 31 = 94 bytes, so index 188 is the filter byte of the third row. Filter
    // types end at 4.
    bad_filter[(3 * s.width + 1) * 2] = 5;
    Bytes short_raw(raw.begin(), raw.end() - 40);
    Bytes long_raw = raw;
    long_raw.insert(long_raw.end(), 3 * s.width + 1, 0);
    Bytes bad_adler = zdata;
    bad_adler.back() ^= 1;
    Bytes trailing = zdata;
    trailing.push_back(0);
    Bytes small_window = zdata;
    // Declares a 16 KiB window. The raw data is only 12 * 94 = 1128 bytes, so no back-reference
    // can reach further than that.
    small_window[0] = 0x68;
    // The two header bytes, read as one number, must divide by 31. The top three flag bits stay
    // and the low five are recomputed: with 0x80 kept, 26752 % 31 is 30, so the byte becomes 0x81.
    // A remainder of 0 adds 31, which still fits in five bits.
    small_window[1] =
        static_cast<std::uint8_t>(31 - (0x68 * 256 + (small_window[1] & 0xe0)) % 31 + (small_window[1] & 0xe0));

    // In base c[3] is the second of three IDATs; begin() + 2 inserts before the first of them and
    // begin() + 3 inside the run.
    const std::pair<const char*, Bytes> cases[] = {
        {"bad filter type", with(idat_of(deflate(bad_filter)))},
        {"too little data", with(idat_of(deflate(short_raw)))},
        {"too much data", with(idat_of(deflate(long_raw)))},
        {"bad adler", with(idat_of(bad_adler))},
        {"bytes after the stream", with(idat_of(trailing))},
        {"small window", with(idat_of(small_window))},
        {"no IEND", with([](auto& c) { c.pop_back(); })},
        {"IEND with data", with([](auto& c) { c.back().data = {1}; })},
        {"bad IDAT crc", with([](auto& c) { c[3].bad_crc = true; })},
        {"bad ancillary crc", with([](auto& c) { c[1].bad_crc = true; })},
        {"bad IEND crc", with([](auto& c) { c.back().bad_crc = true; })},
        {"no IDAT", with([](auto& c) { std::erase_if(c, [](const Chunk& k) { return k.type == "IDAT"; }); })},
        {"split IDAT run", with([](auto& c) { c.insert(c.begin() + 3, Chunk{"tEXt", {'a', 0, 'b'}}); })},
        {"tRNS after IDAT", with([](auto& c) { c.insert(c.end() - 1, Chunk{"tRNS", {0, 1, 0, 2, 0, 3}}); })},
        {"tRNS of wrong length", with([](auto& c) { c.insert(c.begin() + 2, Chunk{"tRNS", {0, 1}}); })},
        {"two tRNS", with([](auto& c) {
             c.insert(c.begin() + 2, Chunk{"tRNS", {0, 1, 0, 2, 0, 3}});
             c.insert(c.begin() + 2, Chunk{"tRNS", {0, 1, 0, 2, 0, 3}});
         })},
        {"suggested palette", with([](auto& c) { c.insert(c.begin() + 2, Chunk{"PLTE", {1, 2, 3}}); })},
        {"unknown critical chunk", with([](auto& c) { c.insert(c.begin() + 2, Chunk{"ABCD", {1}}); })},
        {"unknown ancillary chunk", with([](auto& c) { c.insert(c.begin() + 2, Chunk{"abCd", {1}}); })},
        {"bad chunk name", with([](auto& c) { c.insert(c.begin() + 2, Chunk{"ab1d", {1}}); })},
        {"second IHDR", with([](auto& c) { c.insert(c.begin() + 2, Chunk(c.front())); })},
        {"chunk after IEND", with([](auto& c) { c.push_back(Chunk{"ABCD", {1}}); })},
    };
    for (const auto& [name, png] : cases) EXPECT_EQ(by_decode_grey(png), by_libpng(png)) << name;
    // Cut anywhere, the file fails or decodes alike.
    const Bytes whole = assemble(base);
    // A cut at 8 leaves the bare signature; the next ones fall inside IHDR, at 13 in its type and
    // at 18 in its data.
    for (std::size_t cut = 8; cut < whole.size(); cut += 5) {
        const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(by_decode_grey(part), by_libpng(part)) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace vostrel_core::image
