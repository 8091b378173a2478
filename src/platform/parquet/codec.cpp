/*
 * Decompresses one page into a caller's buffer whose exact size is known beforehand. decompress()
 * picks a decoder by codec, and each decoder succeeds only if it produces exactly the expected
 * number of bytes. Library state is held by a unique_ptr guard, so every early return releases it.
 * The older LZ4 codec needs detection, because its data may come in one of three framings. After
 * an error the output buffer may be partly written and its contents must not be used.
 */
#include "platform/parquet/codec.hpp"

#include <brotli/decode.h>
#include <lz4.h>
#include <lz4frame.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <memory>

namespace vostrel_core::parquet {

namespace {

// Shared by the decoders, so a wrong length reads the same whichever codec found it.
Error size_mismatch() { return make_error("decompressed page size does not match its header"); }

Status snappy(std::string_view in, char* out, std::size_t expected) {
    std::size_t length = 0;
    if (snappy_uncompressed_length(in.data(), in.size(), &length) != SNAPPY_OK)
        return make_error("invalid Snappy data");
    // Snappy data states its own length up front, so a mismatch is found before anything is
    // written to out.
    if (length != expected) return size_mismatch();
    std::size_t produced = expected;
    if (snappy_uncompress(in.data(), in.size(), out, &produced) != SNAPPY_OK || produced != expected)
        return make_error("invalid Snappy data");
    return {};
}

// Gzip members back to back until the input ends (a zlib header is accepted
// too); anything after the last member is invalid data.
Status gzip(std::string_view in, char* out, std::size_t expected) {
    // zlib counts available bytes in uInt fields, so larger sizes would be cut short by the casts
    // below.
    if (in.size() > UINT32_MAX || expected > UINT32_MAX) return make_error("gzip page is too large");
    z_stream z{};
    // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
    if (inflateInit2(&z, 15 + 32) != Z_OK) return make_error("cannot start gzip decoder");
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, &inflateEnd);
    // The cast only satisfies zlib's non-const pointer type; inflate reads the input and does not
    // modify it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(expected);
    for (;;) {
        int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            // The reset prepares for another member but keeps the input and output positions, so
            // its bytes land right after the previous member's.
            if (inflateReset(&z) != Z_OK) return make_error("invalid gzip data");
            continue;
        }
        // The output is full but the stream has not ended. With 100 bytes expected and 150 stored,
        // one call fills the buffer and the next can make no progress, which ends here.
        if (rc == Z_BUF_ERROR && z.avail_out == 0) return size_mismatch();
        if (rc != Z_OK) return make_error("invalid gzip data");
        // All input is used and there is still room for output, so more calls could not finish the
        // member.
        if (z.avail_in == 0 && z.avail_out != 0) return make_error("gzip data ends early");
    }
    // Judged by the output left, not total_out, which every reset zeroes.
    if (z.avail_out != 0) return size_mismatch();
    return {};
}

Status brotli(std::string_view in, char* out, std::size_t expected) {
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return make_error("cannot start Brotli decoder");
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> guard(state,
                                                                                       &BrotliDecoderDestroyInstance);
    std::size_t avail_in = in.size(), avail_out = expected;
    auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    auto* next_out = reinterpret_cast<std::uint8_t*>(out);
    // One call is enough, since the whole input and the whole output buffer are handed over at
    // once.
    auto rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return size_mismatch();
    // Truncated input also lands here, as the decoder then asks for more. Bytes left after the end
    // of the stream are rejected too.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return make_error("invalid Brotli data");
    if (avail_out != 0) return size_mismatch();
    return {};
}

Status zstd(std::string_view in, char* out, std::size_t expected) {
    auto* stream = ZSTD_createDStream();
    if (!stream) return make_error("cannot start Zstandard decoder");
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> guard(stream, &ZSTD_freeDStream);
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out, expected, 0};
    char probe;
    for (;;) {
        // Once the declared size is reached, decoding goes on into a one-byte
        // probe that must stay empty.
        ZSTD_outBuffer extra{&probe, 1, 0};
        // If expected is 0, even the first call goes to the probe, so out is never written.
        ZSTD_outBuffer& target = output.pos < output.size ? output : extra;
        std::size_t before = input.pos, produced = target.pos;
        std::size_t rc = ZSTD_decompressStream(stream, &target, &input);
        if (ZSTD_isError(rc)) return make_error("invalid Zstandard data");
        // One byte in the probe proves that the data is longer than declared.
        if (&target == &extra && extra.pos != 0) return size_mismatch();
        if (input.pos == input.size) {
            // Zero means a frame was completed and fully flushed; any other value at the end of
            // the input means the last frame is unfinished. Input left after a complete frame goes
            // round the loop as a further frame.
            if (rc != 0) return make_error("Zstandard data ends early");
            break;
        }
        // With the output full, a call that neither reads nor writes would repeat forever, so it
        // is treated as bad data.
        if (input.pos == before && target.pos == produced && &target == &extra)
            return make_error("invalid Zstandard data");
    }
    if (output.pos != expected) return size_mismatch();
    return {};
}

Status lz4_block(std::string_view in, char* out, std::size_t expected) {
    // The LZ4 block functions take int sizes, so the limits must be checked before the casts.
    if (in.size() > INT32_MAX || expected > INT32_MAX) return make_error("LZ4 page is too large");
    int n = LZ4_decompress_safe(in.data(), out, static_cast<int>(in.size()), static_cast<int>(expected));
    if (n < 0) return make_error("invalid LZ4 data");
    // The return value is the number of bytes written, which may be less than the capacity passed
    // in.
    if (static_cast<std::size_t>(n) != expected) return size_mismatch();
    return {};
}

Status lz4_frame(std::string_view in, char* out, std::size_t expected) {
    LZ4F_dctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
        return make_error("cannot start LZ4 decoder");
    std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> guard(ctx, &LZ4F_freeDecompressionContext);
    std::size_t in_pos = 0, out_pos = 0;
    while (in_pos < in.size()) {
        // Both sizes go in as limits and come back as the bytes actually written and read, so they
        // are set anew on each pass.
        std::size_t out_size = expected - out_pos, in_size = in.size() - in_pos;
        if (out_size == 0) return size_mismatch();
        std::size_t rc = LZ4F_decompress(ctx, out + out_pos, &out_size, in.data() + in_pos, &in_size, nullptr);
        if (LZ4F_isError(rc)) return make_error("invalid LZ4 frame");
        in_pos += in_size;
        out_pos += out_size;
        // No progress on either side would loop forever.
        if (in_size == 0 && out_size == 0) return make_error("invalid LZ4 frame");
    }
    if (out_pos != expected) return size_mismatch();
    return {};
}

std::uint32_t be32(const char* p) {
    // Reading through unsigned char avoids sign extension of bytes from 0x80 up. The bytes 00 00
    // 01 00 give 256.
    auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// Hadoop framing: blocks of (uncompressed length, then chunks of compressed
// length + raw LZ4 block), lengths big-endian. True when it decoded.
bool lz4_hadoop(std::string_view in, char* out, std::size_t expected) {
    // For example, a block length of 5, a chunk length of 6 and six bytes of LZ4 data make a
    // 14-byte input: block_end becomes 5, the chunk produces 5 bytes, and pos reaches 14. Failures
    // return false rather than an error, because the caller then tries another format.
    std::size_t pos = 0, produced = 0;
    while (pos < in.size()) {
        if (in.size() - pos < 4) return false;
        std::size_t block = be32(in.data() + pos);
        pos += 4;
        // produced never exceeds expected, so the subtraction cannot wrap, and block_end stays
        // within the buffer.
        if (block > expected - produced) return false;
        std::size_t block_end = produced + block;
        while (produced < block_end) {
            if (in.size() - pos < 4) return false;
            std::size_t chunk = be32(in.data() + pos);
            pos += 4;
            if (chunk > in.size() - pos || chunk > INT32_MAX) return false;
            int n = LZ4_decompress_safe(in.data() + pos, out + produced, static_cast<int>(chunk),
                                        static_cast<int>(block_end - produced));
            // A chunk must yield at least one byte, so produced grows on every pass of the inner
            // loop.
            if (n <= 0) return false;
            produced += static_cast<std::size_t>(n);
            pos += chunk;
        }
    }
    // Blocks may end cleanly and still add up to too little, which counts as a failed attempt.
    return produced == expected;
}

Status lz4_legacy(std::string_view in, char* out, std::size_t expected) {
    static constexpr char kFrameMagic[] = {0x04, 0x22, 0x4D, 0x18};
    // The frame format is the only one of the three with a marker, so it is tested first and its
    // result is final.
    if (in.size() >= 4 && std::memcmp(in.data(), kFrameMagic, 4) == 0) return lz4_frame(in, out, expected);
    if (lz4_hadoop(in, out, expected)) return {};
    // A bare block has no header to check, so it comes last and its error is the one reported. It
    // starts again at the beginning of out, over anything the failed attempt wrote.
    return lz4_block(in, out, expected);
}

}  // namespace

// Takes the raw number so that a value can be tested before it is used as a Codec. Keep the list
// in step with the switch in decompress().
bool codec_supported(std::int32_t codec) {
    switch (static_cast<Codec>(codec)) {
        case Codec::uncompressed:
        case Codec::snappy:
        case Codec::gzip:
        case Codec::brotli:
        case Codec::lz4:
        case Codec::zstd:
        case Codec::lz4_raw:
            return true;
        default:
            return false;
    }
}

Status decompress(Codec codec, std::string_view input, char* out, std::size_t expected) {
    switch (codec) {
        case Codec::uncompressed:
            if (input.size() != expected) return size_mismatch();
            // With zero bytes either pointer may be null, and memcpy does not allow that even for
            // an empty copy.
            if (expected) std::memcpy(out, input.data(), expected);
            return {};
        case Codec::snappy:
            return snappy(input, out, expected);
        case Codec::gzip:
            return gzip(input, out, expected);
        case Codec::brotli:
            return brotli(input, out, expected);
        case Codec::zstd:
            return zstd(input, out, expected);
        case Codec::lz4_raw:
            return lz4_block(input, out, expected);
        case Codec::lz4:
            return lz4_legacy(input, out, expected);
        default:
            return make_error("unsupported compression codec");
    }
}

}  // namespace vostrel_core::parquet
