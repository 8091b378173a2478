/*
 * Tests how image bytes become a format name, dimensions, a channel count and a perceptual hash,
 * along with the numeric steps behind the hash. Fixtures come from three places: libpng, libjpeg
 * and libwebp encode a synthetic pattern, hand-built bytes declare sizes or add chunks, scans and
 * frames, and Python scripts supply files with independently computed hashes. Refusals are told
 * apart by error type, so content over the memory budget, an unsupported format and damaged data
 * stay distinct. The last tests run the DCT, resize, grey conversion and bit extraction on inputs
 * whose answers can be worked out by hand.
 */
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include "snapshot/inventory.hpp"
#include "snapshot/media.hpp"
#include "snapshot/inventory_scan.hpp"
#include "platform/image/dct.hpp"
#include "platform/image/image.hpp"
#include "platform/image/ops.hpp"
#include "source_dir.hpp"
#include "zlib_bytes.hpp"

namespace vostrel_core {
namespace {

namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using snapshot::decode_media;

// ---- encoders for fixtures ----

// A smooth, deterministic test pattern of `channels` samples per pixel.
Bytes pattern(std::uint32_t w, std::uint32_t h, unsigned channels) {
    // The cast widens the product before it can overflow 32 bits. Samples stay within 127 plus or
    // minus 100, that is 27 to 227, so the narrowing below never wraps, and each channel gets its
    // own frequencies so that swapped channels would show.
    Bytes px(std::size_t{w} * h * channels);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < channels; ++c)
                px[(std::size_t{y} * w + x) * channels + c] = static_cast<std::uint8_t>(
                    127 + 100 * std::sin(0.11 * x * (c + 1) + 0.07 * y) * std::cos(0.05 * y * (c + 2)));
    return px;
}

// Write callback for libpng, which may call it many times per image. The io pointer is the output
// vector that encode_png registered.
void append_png(png_structp png, png_bytep data, std::size_t len) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

// Encodes 8-bit samples into memory. px must hold h full rows whose sample count fits colour_type,
// because libpng reads the rows through bare pointers and cannot check their length.
Bytes encode_png(std::uint32_t w, std::uint32_t h, int colour_type, const Bytes& px, bool interlaced) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append_png, nullptr);
    png_set_IHDR(png, info, w, h, 8, colour_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The row length follows from the buffer: 40 x 30 RGB is 3600 bytes, so 120 a row.
    std::size_t stride = px.size() / h;
    std::vector<png_bytep> rows(h);
    for (std::uint32_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(px.data() + y * stride);
    // Takes the whole image at once and makes all seven Adam7 passes itself when interlacing is
    // on.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Encodes at quality 90. By default libjpeg halves the chroma resolution of RGB input;
// progressive_444 keeps it full and spreads the coefficients over several scans, which makes a
// decoder hold all of them.
Bytes encode_jpeg(std::uint32_t w, std::uint32_t h, int components, const Bytes& px, bool progressive_444 = false) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer, libjpeg allocates one with malloc and may replace it as the
    // output grows, so buf and size are read only after jpeg_finish_compress, and the caller frees
    // the buffer.
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = components;
    // Has to be set before jpeg_set_defaults, which derives the file's colour space and component
    // table from it.
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (progressive_444) {
        jpeg_simple_progression(&cinfo);
        // Must follow jpeg_set_defaults, which would otherwise put its own sampling factors back.
        for (int c = 0; c < components; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
    while (cinfo.next_scanline < h) {
        JSAMPROW row = const_cast<JSAMPROW>(px.data() + std::size_t{cinfo.next_scanline} * w * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes out(buf, buf + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buf);
    return out;
}

// Lossy encoding at quality 80, so tests compare results of the same file rather than the source
// pixels. The buffer belongs to libwebp and goes back through WebPFree.
Bytes encode_webp(std::uint32_t w, std::uint32_t h, const Bytes& rgb) {
    std::uint8_t* buf = nullptr;
    std::size_t size =
        WebPEncodeRGB(rgb.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 3), 80, &buf);
    Bytes out(buf, buf + size);
    WebPFree(buf);
    return out;
}

// ---- crafted headers that declare large images ----

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // The low bit decides whether the polynomial is mixed in: 0 - 1 wraps to all ones and
        // keeps it, while 0 - 0 masks it away.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_be32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// One PNG chunk: length, type, body and CRC.
Bytes png_chunk(const char* kind, const Bytes& body) {
    Bytes out;
    // The length field counts the body alone, while the CRC covers the type and the body.
    put_be32(out, static_cast<std::uint32_t>(body.size()));
    Bytes typed(kind, kind + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_be32(out, crc32(typed.data(), typed.size()));
    return out;
}

// Signature, IHDR, an IDAT without pixels and IEND.
Bytes png_header_only(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    // Width and height take four bytes each and the five single-byte fields follow, giving the
    // 13-byte body that IHDR requires.
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
    for (const Bytes& chunk :
         {png_chunk("IHDR", ihdr), png_chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}),
          png_chunk("IEND", {})})
        out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

// A frame header and a scan header with no tables or entropy data behind them. The frame length 17
// is 8 fixed bytes plus 3 for each of three components, and height is stored before width.
Bytes jpeg_header_only(std::uint16_t w, std::uint16_t h) {
    Bytes out = {
        0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8), std::uint8_t(w),
        3};
    for (std::uint8_t id = 1; id <= 3; ++id) out.insert(out.end(), {id, 0x11, 0});
    out.insert(out.end(), {0xff, 0xda, 0, 12, 3, 1, 0, 2, 0, 3, 0, 0, 63, 0});
    return out;
}

Bytes webp_lossless_header_only(std::uint32_t w, std::uint32_t h, bool alpha) {
    // Both dimensions are stored less one in 14 bits, with the alpha flag at bit 28. So 16384, the
    // largest size, becomes 16383 and just fills its field; a dimension of 0 would wrap.
    std::uint32_t bits = (w - 1) | ((h - 1) << 14) | (std::uint32_t{alpha} << 28);
    Bytes body = {
        0x2f, std::uint8_t(bits), std::uint8_t(bits >> 8), std::uint8_t(bits >> 16), std::uint8_t(bits >> 24), 0, 0, 0};
    Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', std::uint8_t(body.size()),
                 0,   0,   0};
    out.insert(out.end(), body.begin(), body.end());
    // The RIFF size leaves out its own 8-byte header: 28 bytes in all give 20, which fits the
    // lowest of the four size bytes.
    out[4] = static_cast<std::uint8_t>(out.size() - 8);
    return out;
}

// ---- hostile structure around ordinary pixels ----

Bytes concat(std::string_view head, const Bytes& tail) {
    // The string_view carries its length, so zero bytes inside head are copied as well.
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// png with `copies` of chunk put in front of its first chunk of type `before`.
Bytes with_chunks(const Bytes& png, const char* before, const Bytes& chunk, int copies) {
    // Starts behind the 8-byte signature and steps over whole chunks: 12 bytes of length, type and
    // CRC plus the body. IHDR with its 13 bytes leads from 8 to 33. The chunk named by before must
    // be present, since finding it is the loop's only exit.
    std::size_t at = 8;
    while (std::memcmp(png.data() + at + 4, before, 4) != 0)
        at += 12 + ((std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) | (png[at + 2] << 8) | png[at + 3]);
    Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at));
    for (int i = 0; i < copies; ++i) out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at), png.end());
    return out;
}

// Start-of-scan markers; libjpeg's output has no 0xff 0xda elsewhere.
int scan_count(const Bytes& jpeg) {
    int scans = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) scans += jpeg[i] == 0xff && jpeg[i + 1] == 0xda;
    return scans;
}

// A progressive JPEG of at most 32767 blocks per component with scans added
// until it has `scans`. Each covers the AC band of the first component and
// sends one end-of-band run over all its blocks, which changes no
// coefficient: a scan of a dozen bytes that costs a pass over the blocks.
Bytes with_scans(const Bytes& jpeg, int scans) {
    // Scans are only ever added, so the source may not have more than the number asked for.
    EXPECT_LE(scan_count(jpeg), scans);
    Bytes out(jpeg.begin(), jpeg.end() - 2);  // without EOI
    // AC table 1 of one symbol, 0xe0 (a run of 2^14 blocks plus 14 bits), coded "0".
    out.insert(out.end(), {0xff, 0xc4, 0, 20, 0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0});
    // Component 1, tables 0 and 1, coefficients 1 to 63, no approximation;
    // then "0" and fourteen 1 bits (32767 blocks), padded with 1 bits, the
    // 0xff byte stuffed.
    const Bytes scan = {0xff, 0xda, 0, 8, 1, 1, 0x01, 1, 63, 0, 0x7f, 0xff, 0x00};
    // Counting from the scans already there makes the total come out at the requested number. One
    // Huffman table in front serves all added scans, as tables stay in force until replaced.
    for (int i = scan_count(jpeg); i < scans; ++i) out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), {0xff, 0xd9});
    return out;
}

// Writes the low 24 bits, lowest byte first; higher bits are dropped.
void put_le24(Bytes& out, std::uint32_t v) {
    for (int s = 0; s < 24; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void put_le32(Bytes& out, std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// An animated WebP of `frames` frames, each the VP8 chunk of a still one.
Bytes animated_webp(const Bytes& still, std::uint32_t w, std::uint32_t h, int frames) {
    // The still must be a plain lossy file, as encode_webp makes it, so that a bare VP8 chunk is
    // left to reuse as frame data.
    const Bytes vp8(still.begin() + 12, still.end());  // after "RIFF", size, "WEBP"
    // The body starts at "WEBP" because the RIFF size counts from there. The VP8X length 10 is
    // four flag bytes and two 3-byte dimensions, stored less one.
    Bytes body = {'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0, 0, 0};
    put_le24(body, w - 1);
    put_le24(body, h - 1);
    body.insert(body.end(), {'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < frames; ++i) {
        body.insert(body.end(), {'A', 'N', 'M', 'F'});
        // The 16 bytes before the frame data are five 3-byte fields, namely x, y, width, height
        // and duration, and one flag byte.
        put_le32(body, static_cast<std::uint32_t>(16 + vp8.size()));
        put_le24(body, 0);
        put_le24(body, 0);
        put_le24(body, w - 1);
        put_le24(body, h - 1);
        put_le24(body, 40);
        body.push_back(0);
        body.insert(body.end(), vp8.begin(), vp8.end());
    }
    Bytes out = {'R', 'I', 'F', 'F'};
    put_le32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// CPU time of the calling thread, so waiting on a busy machine does not count against a decode.
// Work handed to another thread would not show up either.
double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A file that cannot be opened gives an empty vector, which decode_media then refuses.
Bytes read_bytes(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- decode_media against the NumPy + Pillow oracle ----

std::string python() {
    if (const char* p = std::getenv("VOSTREL_PYTHON")) return p;
    return testing::source_dir() + "/.venv/bin/python";
}

// Returns what the command prints. A failing command is recorded by the pclose check, but its
// output is still returned; if no pipe can be opened the result is empty.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

TEST(DecodeMedia, AgreesWithOracleOnEveryLayout) {
    if (!stdfs::exists(python())) GTEST_SKIP() << "no Python with Pillow at " << python();
    // The process id keeps test processes running side by side out of each other's fixtures, and
    // the removal clears what an earlier process with the same id may have left.
    stdfs::path dir = stdfs::temp_directory_path() / ("vostrel-decode-" + std::to_string(::getpid()));
    stdfs::remove_all(dir);
    std::string src = testing::source_dir();
    run(python() + " " + src + "/tests/unit/snapshot/image_fixtures.py " + dir.string());
    std::string files;
    // Paths are joined by spaces and later read back split at white space, so neither the
    // directory nor the file names may contain any.
    for (const auto& e : stdfs::directory_iterator(dir)) files += " " + e.path().string();
    std::istringstream lines(run(python() + " " + src + "/bench/phash_oracle.py hash" + files));

    int checked = 0;
    std::string hash, format, path;
    unsigned width, height, channels;
    while (lines >> hash >> width >> height >> channels >> format >> path) {
        SCOPED_TRACE(path);
        ASSERT_NE(hash, "error");
        // The oracle and the decoder read the same file, so even for lossy formats the hash must
        // match to the last bit.
        auto media = decode_media(read_bytes(path));
        ASSERT_TRUE(media.ok()) << media.error().render();
        std::string name = stdfs::path(path).filename().string();
        EXPECT_EQ(media->channels, name[1] - '0');  // names start "c<channels>_"
        EXPECT_EQ(media->channels, channels);
        EXPECT_EQ(media->width, width);
        EXPECT_EQ(media->height, height);
        EXPECT_EQ(media->media_format, format);
        EXPECT_EQ(media->perceptual_hash, hash);
        ++checked;
    }
    // Without this, an oracle that printed nothing would let the loop run zero times and the test
    // pass.
    EXPECT_GE(checked, 20);
    stdfs::remove_all(dir);
}

// ---- decode_media on fixtures made here ----

TEST(DecodeMedia, KnownHashesAndLayouts) {
    // A flat image has only its constant frequency above the median, which sets the top bit alone:
    // 8000000000000000. For black that frequency is 0 as well, and a tie with the median gives 0,
    // so no bit is set.
    Bytes grey128(40 * 40, 128), black(40 * 30 * 3, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* format;
        std::uint8_t channels;
        const char* hash;  // null: any
    } cases[] = {
        {"uniform grey png", encode_png(40, 40, PNG_COLOR_TYPE_GRAY, grey128, false), "PNG", 1, "8000000000000000"},
        {"uniform grey jpeg", encode_jpeg(40, 40, 1, grey128), "JPEG", 1, "8000000000000000"},
        {"black rgb png", encode_png(40, 30, PNG_COLOR_TYPE_RGB, black, false), "PNG", 3, "0000000000000000"},
        {"rgb jpeg", encode_jpeg(64, 48, 3, pattern(64, 48, 3)), "JPEG", 3, nullptr},
        {"rgb webp", encode_webp(64, 48, pattern(64, 48, 3)), "WEBP", 3, nullptr},
        {"grey alpha png", encode_png(20, 20, PNG_COLOR_TYPE_GRAY_ALPHA, pattern(20, 20, 2), false), "PNG", 2, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = decode_media(c.bytes);
        ASSERT_TRUE(media.ok()) << media.error().render();
        EXPECT_EQ(media->media_format, c.format);
        EXPECT_EQ(media->channels, c.channels);
        EXPECT_EQ(media->perceptual_hash.size(), 16u);
        if (c.hash) {
            EXPECT_EQ(media->perceptual_hash, c.hash);
        }
    }
}

// Stray bytes between markers leave the pixels intact; libjpeg only warns.
TEST(DecodeMedia, JpegStrayBytesBetweenMarkersStillDecode) {
    Bytes jpeg = encode_jpeg(64, 48, 3, pattern(64, 48, 3));
    ASSERT_EQ(jpeg[2], 0xff);
    ASSERT_EQ(jpeg[3], 0xe0);  // APP0, 2 + 16 bytes
    Bytes stray = jpeg;
    // Index 20 is the end of APP0: 2 bytes of start marker and 18 of segment. The stray bytes thus
    // sit where the next marker is expected, not inside a segment.
    stray.insert(stray.begin() + 20, {0x12, 0x34, 0x56});
    auto clean = decode_media(jpeg);
    auto padded = decode_media(stray);
    ASSERT_TRUE(padded.ok()) << padded.error().render();
    EXPECT_EQ(*padded, *clean);
}

TEST(DecodeMedia, InterlacedPngMatchesPlainPng) {
    // Neither 57 nor 43 is a multiple of 8, so the Adam7 passes end in partial blocks at the right
    // and bottom edges. PNG is lossless, which allows full equality.
    Bytes px = pattern(57, 43, 4);
    auto plain = decode_media(encode_png(57, 43, PNG_COLOR_TYPE_RGB_ALPHA, px, false));
    auto adam7 = decode_media(encode_png(57, 43, PNG_COLOR_TYPE_RGB_ALPHA, px, true));
    ASSERT_TRUE(plain.ok() && adam7.ok());
    EXPECT_EQ(*plain, *adam7);
    EXPECT_EQ(plain->channels, 4);
}

Bytes truncated(Bytes b, std::size_t keep) {
    b.resize(keep);
    return b;
}

// XOR with a nonzero value changes every byte in the range, so the damage cannot leave the data as
// it was. The range is cut at the end of the buffer.
Bytes flipped(Bytes b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < b.size(); ++i) b[i] ^= 0x5a;
    return b;
}

TEST(DecodeMedia, RowsToGreyMatchTheFullDecode) {
    // Decoders that convert rows as they come give the grey of the full
    // pixel buffer, on every path: JPEG grey, RGB, CMYK and progressive; PNG
    // through libpng (interlaced, palette) and directly; WebP.
    const std::pair<const char*, Bytes> cases[] = {
        {"jpeg grey", encode_jpeg(37, 21, 1, pattern(37, 21, 1))},
        {"jpeg rgb", encode_jpeg(37, 21, 3, pattern(37, 21, 3))},
        {"jpeg cmyk", encode_jpeg(37, 21, 4, pattern(37, 21, 4))},
        {"jpeg progressive", encode_jpeg(37, 21, 3, pattern(37, 21, 3), true)},
        {"png interlaced", encode_png(37, 21, PNG_COLOR_TYPE_RGB, pattern(37, 21, 3), true)},
        {"png rgba", encode_png(37, 21, PNG_COLOR_TYPE_RGB_ALPHA, pattern(37, 21, 4), false)},
        {"webp", encode_webp(37, 21, pattern(37, 21, 3))},
    };
    for (const auto& [name, bytes] : cases) {
        auto format = image::detect_format(bytes).value();
        // Each route gets a decoder of its own, so neither depends on state left by the other. The
        // full decode followed by to_grey8 is the reference for decode_grey.
        auto full = image::open_decoder(format, bytes, snapshot::kDecodeBudget).value();
        auto rows = image::open_decoder(format, bytes, snapshot::kDecodeBudget).value();
        auto want = image::to_grey8(full->decode(snapshot::kDecodeBudget).value());
        auto got = rows->decode_grey(snapshot::kDecodeBudget);
        ASSERT_TRUE(got.ok()) << name << ": " << got.error().render();
        EXPECT_EQ(got->pixels, want.pixels) << name;
        EXPECT_EQ(std::pair(got->width, got->height), std::pair(want.width, want.height)) << name;
    }
}

TEST(DecodeMedia, BadContentIsAnErrorValue) {
    // The signature and IHDR take 33 bytes and the IDAT length and type 8 more, so damaging bytes
    // 60 to 79 hits compressed pixels. Cutting 12 bytes removes just the empty IEND chunk.
    Bytes png = encode_png(64, 48, PNG_COLOR_TYPE_RGB, pattern(64, 48, 3), false);
    Bytes jpeg = encode_jpeg(64, 48, 3, pattern(64, 48, 3));
    Bytes webp = encode_webp(64, 48, pattern(64, 48, 3));
    auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;  // exact outermost text, or null
        bool unsupported;
    } cases[] = {
        {"empty", {}, "unknown image format", false},
        {"text", text("hello, world"), "unknown image format", false},
        {"riff but not webp", text("RIFF\x10\0\0\0WAVEfmt "), "unknown image format", false},
        {"gif", text("GIF89a\x01\0\x01\0\0\0\0;"), nullptr, true},
        {"bmp", text("BM6\0\0\0\0\0\0\0"), nullptr, true},
        {"truncated png", truncated(png, png.size() / 2), nullptr, false},
        {"png without IEND", truncated(png, png.size() - 12), nullptr, false},
        {"png with damaged pixels", flipped(png, 60, 80), nullptr, false},
        {"truncated jpeg", truncated(jpeg, jpeg.size() * 2 / 3), nullptr, false},
        {"jpeg signature only", truncated(jpeg, 3), nullptr, false},
        {"truncated webp", truncated(webp, webp.size() / 2), nullptr, false},
        {"webp header only", truncated(webp, 20), nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = decode_media(c.bytes);
        ASSERT_FALSE(media.ok());
        if (c.message) {
            EXPECT_EQ(media.error().render(), c.message);
        }
        // GIF and BMP are recognised but not handled, which is a different error from bytes that
        // match no format.
        EXPECT_EQ(media.error().is<image::UnsupportedFormatError>(), c.unsupported);
        EXPECT_FALSE(media.error().is<image::MemoryLimitError>()) << media.error().render();
    }
}

TEST(DecodeMedia, PixelBudgetIsCheckedBeforeDecoding) {
    // For 8-bit RGBA, 4000 x 4000 x 4 = 64000000 bytes is within the budget and 4097 x 4096 x 4 =
    // 67125248 is over it. The largest PNG would need about 2^65 bytes, so the size computation
    // must also cope with a product beyond 64 bits.
    struct Case {
        const char* name;
        Bytes bytes;
        bool over_budget;
    } cases[] = {
        {"png 4097x4096 rgba", png_header_only(4097, 4096, 8, 6), true},
        {"png of the largest dimensions", png_header_only(0x7fffffff, 0x7fffffff, 16, 6), true},
        {"png 4000x4000 rgba", png_header_only(4000, 4000, 8, 6), false},
        {"jpeg 65000x65000", jpeg_header_only(65000, 65000), true},
        {"webp 16384x16384 rgba", webp_lossless_header_only(16384, 16384, true), true},
        {"webp 1000x1000", webp_lossless_header_only(1000, 1000, false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = decode_media(c.bytes);
        ASSERT_FALSE(media.ok());  // none carries pixel data
        // Every file here fails, so the error type shows which check came first: the budget, or
        // the missing pixels.
        EXPECT_EQ(media.error().is<image::MemoryLimitError>(), c.over_budget) << media.error().render();
    }
}

// A progressive JPEG keeps every DCT coefficient until its last scan, 128
// bytes a block, beside the grey image its rows become: a phone camera's
// 8-megapixel 4:4:4 photo fits the budget, 16 megapixels at 4:4:4 do not
// though their pixels would, and the refusal names the limit.
TEST(DecodeMedia, JpegWorkingMemoryIsLimited) {
    // At 4096 x 4096 there are 262144 blocks in each of 3 components, and 128 bytes a block makes
    // 100663296. At 3264 x 2448 there are 124848 blocks, or 47941632 bytes, just under the limit
    // of 50331648.
    struct Case {
        std::uint32_t width, height;
        const char* refusal;  // null: decodes as the baseline copy does
    } cases[] = {
        {3264, 2448, nullptr},
        {4096, 4096,
         "JPEG needs 100663296 bytes for its DCT coefficients, above the allocation limit of 50331648 bytes: "
         "memory limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // A flat colour is unaffected by chroma subsampling, so the 4:4:4 progressive file and the
        // subsampled baseline one can be compared for equality.
        Bytes flat(std::size_t{c.width} * c.height * 3, 90);
        auto progressive = decode_media(encode_jpeg(c.width, c.height, 3, flat, true));
        auto baseline = decode_media(encode_jpeg(c.width, c.height, 3, flat));
        ASSERT_TRUE(baseline.ok()) << baseline.error().render();
        EXPECT_EQ(baseline->perceptual_hash, "8000000000000000");
        if (c.refusal) {
            ASSERT_FALSE(progressive.ok());
            EXPECT_TRUE(progressive.error().is<image::MemoryLimitError>());
            EXPECT_EQ(progressive.error().render(), c.refusal);
        } else {
            ASSERT_TRUE(progressive.ok()) << progressive.error().render();
            EXPECT_EQ(*progressive, *baseline);
        }
    }
}

// What a file costs is bounded by its pixels and its size. Chunks the hash
// does not use are passed over uninflated; a JPEG of more scans than any
// encoder writes is refused, as undecodable, before its extra scans are
// decoded; an animated WebP before any frame.
TEST(DecodeMedia, WorkIsBoundedByPixelsAndFileSize) {
    const Bytes png = encode_png(40, 30, PNG_COLOR_TYPE_RGB, pattern(40, 30, 3), false);
    const Bytes adam7 = encode_png(40, 30, PNG_COLOR_TYPE_RGB, pattern(40, 30, 3), true);
    using namespace std::string_view_literals;
    const Bytes text = testing::zlib_compress(Bytes(32 << 20, 0), 9);  // 32 KiB that inflate to 32 MiB
    // The keyword ends at the first zero byte and the second is the compression method. The sv
    // suffix keeps both, where a plain C string would stop at the first.
    const Bytes ztxt = png_chunk("zTXt", concat("Comment\0\0"sv, text));
    // Keyword, compressed, method 0, no language tag, no translated keyword.
    const Bytes itxt = png_chunk("iTXt", concat("Comment\0\1\0\0\0"sv, text));
    // 1024 x 1024 gives 128 x 128 blocks, below the 32767 that one added scan can cover.
    const Bytes jpeg = encode_jpeg(1024, 1024, 3, pattern(1024, 1024, 3), true);  // 16384 blocks a component
    const Bytes webp = encode_webp(64, 48, pattern(64, 48, 3));
    struct Case {
        const char* name;
        Bytes bytes;
        const Bytes* same_as;  // null: refused
    } cases[] = {
        {"zTXt chunks before the pixels", with_chunks(png, "IDAT", ztxt, 48), &png},
        {"compressed iTXt chunks", with_chunks(png, "IDAT", itxt, 48), &png},
        {"zTXt chunks after interlaced pixels", with_chunks(adam7, "IEND", ztxt, 48), &adam7},
        {"JPEG of 100 scans", with_scans(jpeg, 100), &jpeg},
        {"JPEG of 101 scans", with_scans(jpeg, 101), nullptr},
        {"JPEG of 20000 scans", with_scans(jpeg, 20000), nullptr},
        {"animated WebP of 2000 frames", animated_webp(webp, 64, 48, 2000), nullptr},
    };
    // Inflating 48 chunks of 32 MiB would produce 1.5 GiB. The 100 and 101 scan cases pin the
    // limit from both sides, and since added scans change no coefficient, the accepted file must
    // give the result of the original.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double start = thread_cpu_seconds();
        auto media = decode_media(c.bytes);
        const double spent = thread_cpu_seconds() - start;
        if (c.same_as) {
            ASSERT_TRUE(media.ok()) << media.error().render();
            // The reference is decoded after the clock has been read, so its cost is not charged
            // to the case.
            EXPECT_EQ(*media, *decode_media(*c.same_as));
        } else {
            ASSERT_FALSE(media.ok());
            EXPECT_FALSE(media.error().is<image::MemoryLimitError>()) << media.error().render();
        }
        // Inflating the text or decoding every scan takes seconds; a loaded
        // machine stays far below this.
        EXPECT_LT(spent, 0.5);
    }
}

TEST(DecodeMedia, ThreadsShareNothing) {
    Bytes jpeg = encode_jpeg(300, 200, 3, pattern(300, 200, 3));
    auto expected = decode_media(jpeg);
    ASSERT_TRUE(expected.ok());
    std::vector<std::thread> threads;
    // An array of bool gives each thread an object of its own to write. A vector of bool packs its
    // elements into shared words, and writing neighbours from several threads would be a data
    // race.
    std::array<bool, 4> same{};
    for (std::size_t t = 0; t < same.size(); ++t)
        threads.emplace_back([&, t] {
            bool all = true;
            for (int i = 0; i < 20; ++i) {
                auto m = decode_media(jpeg);
                all = all && m.ok() && *m == *expected;
            }
            same[t] = all;
        });
    // All threads must have ended before their results are read, and before the locals they refer
    // to go out of scope.
    for (auto& th : threads) th.join();
    for (bool s : same) EXPECT_TRUE(s);
}

// ---- the numerical building blocks ----

TEST(Dct2, ConstantInputGivesOnlyTheSum) {
    // The transform is unscaled: 32 samples of 5 give 160 in the first place, which a normalised
    // DCT would not.
    image::Dct2 plan(32);
    std::vector<double> x(32, 5.0);
    plan.process(x);
    EXPECT_EQ(x[0], 160.0);
    for (std::size_t k = 1; k < 32; ++k) EXPECT_NEAR(x[k], 0.0, 1e-12) << k;
}

TEST(Dct2, BasisVectorSelectsItsFrequency) {
    image::Dct2 plan(32);
    std::vector<double> x(32);
    // Samples the cosine of frequency 3. Its squares over 32 points sum to 32 / 2 = 16, and every
    // other basis vector is orthogonal to it, so only index 3 is nonzero.
    for (std::size_t n = 0; n < 32; ++n) x[n] = std::cos(M_PI * 3 * (2.0 * n + 1) / 64);
    plan.process(x);
    for (std::size_t k = 0; k < 32; ++k) EXPECT_NEAR(x[k], k == 3 ? 16.0 : 0.0, 1e-12) << k;
}

TEST(Lanczos3, KernelAndResize) {
    // At 0 the sinc formula is 0 / 0 and has to yield 1. From a distance of 3 outward the kernel
    // is exactly 0, while at 1 the float sine of pi is merely close to 0, hence the tolerance.
    EXPECT_EQ(image::lanczos3(0.0f), 1.0f);
    EXPECT_EQ(image::lanczos3(3.0f), 0.0f);
    EXPECT_EQ(image::lanczos3(-3.5f), 0.0f);
    EXPECT_NEAR(image::lanczos3(1.0f), 0.0f, 1e-6);
    EXPECT_NEAR(image::lanczos3(0.5f), 0.6079271f, 1e-6);

    image::GreyImage src{20, 13, pattern(20, 13, 1)};
    auto same = image::resize_lanczos3(src, 20, 13);
    EXPECT_EQ(same.pixels, src.pixels);

    // Normalised weights keep a flat image flat, shrinking and enlarging.
    for (auto [w, h] : {std::pair{300u, 7u}, std::pair{5u, 90u}}) {
        image::GreyImage flat{w, h, Bytes(std::size_t{w} * h, 77)};
        auto out = image::resize_lanczos3(flat, 32, 32);
        EXPECT_EQ(out.pixels, Bytes(32 * 32, 77)) << w << "x" << h;
    }
}

TEST(GreyConversion, WeightsAndDepths) {
    // Builds a single pixel. Two-byte samples are copied in the machine's byte order, because the
    // pixel buffer holds plain bytes.
    auto grey_of = [](image::Layout layout, std::uint8_t sample_bytes, std::vector<std::uint16_t> px) {
        image::Image img;
        img.info = {1, 1, layout, sample_bytes};
        img.pixels.resize(px.size() * sample_bytes);
        for (std::size_t i = 0; i < px.size(); ++i) {
            if (sample_bytes == 2)
                std::memcpy(img.pixels.data() + 2 * i, &px[i], 2);
            else
                img.pixels[i] = static_cast<std::uint8_t>(px[i]);
        }
        return image::to_grey8(std::move(img)).pixels.at(0);
    };
    using L = image::Layout;
    // The channels alone give 54, 182 and 18, which add up to 254, yet white must give 255:
    // rounding has to come after the weighted sum. Alpha does not affect any of the results.
    EXPECT_EQ(grey_of(L::Rgb, 1, {255, 0, 0}), 54);
    EXPECT_EQ(grey_of(L::Rgb, 1, {0, 255, 0}), 182);
    EXPECT_EQ(grey_of(L::Rgba, 1, {0, 0, 255, 9}), 18);
    EXPECT_EQ(grey_of(L::Rgb, 1, {255, 255, 255}), 255);
    EXPECT_EQ(grey_of(L::GreyAlpha, 1, {200, 3}), 200);
    EXPECT_EQ(grey_of(L::Grey, 2, {65535}), 255);
    // Reducing 16 bits to 8 divides by 257 and rounds to nearest: 128 / 257 is just below one half
    // and gives 0, 129 / 257 just above and gives 1.
    EXPECT_EQ(grey_of(L::Grey, 2, {128}), 0);
    EXPECT_EQ(grey_of(L::GreyAlpha, 2, {129, 0}), 1);
    EXPECT_EQ(grey_of(L::Rgba, 2, {65535, 65535, 65535, 0}), 255);
}

TEST(PerceptualHash, MedianTieGivesZeroBit) {
    // The block holds ten 9s, forty-four 5s and ten 0s, so both middle values of the sorted 64 are
    // 5. Only values strictly above the median set a bit, and index 0 maps to the top one: ten
    // leading ones are 0xffc0 followed by zeros.
    std::array<double, 64> block{};
    for (std::size_t i = 0; i < 10; ++i) block[i] = 9.0;
    for (std::size_t i = 10; i < 54; ++i) block[i] = 5.0;  // the median is 5
    EXPECT_EQ(snapshot::hash_low_frequencies(block), 0xffc0000000000000u);
    EXPECT_EQ(snapshot::hash_text(0xffc0000000000000u), "ffc0000000000000");
    // Small values are padded to 16 digits, so hash texts all have the same length.
    EXPECT_EQ(snapshot::hash_text(0x1au), "000000000000001a");
}

}  // namespace
}  // namespace vostrel_core
