// Four-way BLAKE3 compression: lane i of every vector belongs to input i.
#include <immintrin.h>

#include <cstring>

#include "platform/hash/blake3_internal.hpp"

namespace vostrel_core::blake3::internal {

namespace {

// Holds two forms of BLAKE3 compression on 128-bit vectors. In the four-way form a vector carries
// one state word of four inputs: hash_many_sse41 feeds hash4 with groups of equal whole-block
// length and gives the remainder to the portable code, and hash_chunks4_sse41 hashes four chunks
// whose lengths may differ. In the single form, compress_sse41 lays the state of one input out as
// four rows and updates a caller's chaining value in place. Both forms share the rotations and the
// message schedule, and neither keeps state between calls.
inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
inline __m128i set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }

// Swaps the two 16-bit halves of each word with one byte shuffle: 0x11223344 becomes 0x33441122.
inline __m128i rotr16(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// Moves the lowest byte of each word to the top: 0x11223344 becomes 0x44112233.
inline __m128i rotr8(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline __m128i rotr12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline __m128i rotr7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// Additions wrap modulo 2^32 in each lane, as BLAKE3 requires. Lanes never mix here, so four
// independent inputs can share the registers.
[[gnu::always_inline]] inline void g(__m128i* v, int a, int b, int c, int d, __m128i x, __m128i y) {
    v[a] = add(add(v[a], v[b]), x);
    v[d] = rotr16(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr12(xor_(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), y);
    v[d] = rotr8(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr7(xor_(v[b], v[c]));
}

[[gnu::always_inline]] inline void round_fn(__m128i* v, const __m128i* m, int r) {
    const std::uint8_t* s = kSchedule.idx[r];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    // These four calls take the diagonals, such as words 0, 5, 10 and 15, and rely on the column
    // calls having finished.
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// 4x4 transpose in place: v[i] ends up with word i of each of the four old rows. The 32-bit
// unpacks pair rows a with b and c with d, and the 64-bit unpacks join the pairs, so v[0] becomes
// a0 b0 c0 d0.
inline void transpose(__m128i* v) {
    __m128i ab01 = _mm_unpacklo_epi32(v[0], v[1]);
    __m128i ab23 = _mm_unpackhi_epi32(v[0], v[1]);
    __m128i cd01 = _mm_unpacklo_epi32(v[2], v[3]);
    __m128i cd23 = _mm_unpackhi_epi32(v[2], v[3]);
    v[0] = _mm_unpacklo_epi64(ab01, cd01);
    v[1] = _mm_unpackhi_epi64(ab01, cd01);
    v[2] = _mm_unpacklo_epi64(ab23, cd23);
    v[3] = _mm_unpackhi_epi64(ab23, cd23);
}

// m[w] gets word w of the block at `offset` of each of the four inputs.
inline void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m128i m[16]) {
    // A vector holds a quarter of a block, so four passes of 16 bytes are needed: pass j fills
    // m[4j] to m[4j + 3].
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i)
            m[4 * j + i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i] + offset + 16 * j));
        transpose(m + 4 * j);
    }
}

void hash4(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
           bool increment_counter, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
           std::uint8_t* out) {
    __m128i h[8];
    for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
    std::uint32_t lo[4], hi[4];
    for (int i = 0; i < 4; ++i) {
        // With increment_counter lane i gets counter + i, as for consecutive chunks; without it
        // all four lanes get the same counter. Adding before the split lets a carry reach the high
        // word.
        std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
        lo[i] = static_cast<std::uint32_t>(c);
        hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
    const __m128i counter_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i counter_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    const __m128i block_len = set1(static_cast<std::uint32_t>(kBlockLen));

    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
        // For a single block this adds to flags_start, still set from before the loop, so both
        // apply.
        if (b + 1 == blocks) block_flags |= flags_end;
        __m128i m[16];
        load_message(inputs, b * kBlockLen, m);
        __m128i v[16] = {h[0],         h[1],         h[2],         h[3],
                         h[4],         h[5],         h[6],         h[7],
                         set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                         counter_lo,   counter_hi,   block_len,    set1(block_flags)};
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) round_fn(v, m, r);
        // Folds the two halves of the state into the chaining value that the next block starts
        // from.
        for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
        block_flags = flags;
    }
    // The eight state words need two 4x4 transposes: h[i] then holds words 0-3 of input i and h[4
    // + i] words 4-7, hence the stores 16 bytes apart.
    transpose(h);
    transpose(h + 4);
    for (int i = 0; i < 4; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), h[i]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), h[4 + i]);
    }
}

}  // namespace

void hash_chunks4_sse41(const std::uint8_t* const* inputs, const std::size_t* lens, const std::uint32_t* counters,
                        const std::uint8_t* end_flags, std::uint8_t* out) {
    // Final blocks are padded with zeros here, so the full 64-byte loads below never read behind a
    // short input.
    std::uint8_t last[4][kBlockLen] = {};
    std::uint32_t blocks[4], last_len[4];
    std::uint32_t most = 1;
    for (int i = 0; i < 4; ++i) {
        // Lengths 0 and 64 both give one block, but last_len is 0 for the first and 64 for the
        // second; 100 bytes give two blocks with last_len 36.
        blocks[i] = lens[i] == 0 ? 1 : static_cast<std::uint32_t>((lens[i] + kBlockLen - 1) / kBlockLen);
        last_len[i] = static_cast<std::uint32_t>(lens[i] - (blocks[i] - 1) * kBlockLen);
        if (last_len[i] > 0) std::memcpy(last[i], inputs[i] + (blocks[i] - 1) * kBlockLen, last_len[i]);
        if (blocks[i] > most) most = blocks[i];
    }
    const __m128i block_counts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks));
    const __m128i counter_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counters));
    __m128i h[8];
    for (int i = 0; i < 8; ++i) h[i] = set1(kIv[i]);
    for (std::uint32_t b = 0; b < most; ++b) {
        // A lane past its last block compresses that block again and keeps
        // its chaining value.
        const std::uint8_t* ptrs[4];
        std::uint32_t len_words[4], flag_words[4];
        for (int i = 0; i < 4; ++i) {
            const bool final_block = b + 1 >= blocks[i];
            ptrs[i] = final_block ? last[i] : inputs[i] + b * kBlockLen;
            // The true length goes into the state, which tells a short final block from one that
            // really ends in zeros.
            len_words[i] = final_block ? last_len[i] : static_cast<std::uint32_t>(kBlockLen);
            // The end flags come from the caller per lane, so chunks that need different flags on
            // their last block can be hashed together.
            flag_words[i] = (b == 0 ? kChunkStart : 0u) | (final_block ? end_flags[i] : 0u);
        }
        __m128i m[16];
        load_message(ptrs, 0, m);
        __m128i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         set1(kIv[0]),
                         set1(kIv[1]),
                         set1(kIv[2]),
                         set1(kIv[3]),
                         counter_lo,
                         _mm_setzero_si128(),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(len_words)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(flag_words))};
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) round_fn(v, m, r);
        // All ones in lanes where blocks[i] > b, zero in the others. With block counts 1, 2, 16
        // and 16, lane 0 stops changing after b = 0 and lane 1 after b = 1, while the loop runs to
        // b = 15.
        const __m128i live = _mm_cmpgt_epi32(block_counts, set1(b));
        for (int i = 0; i < 8; ++i) h[i] = _mm_blendv_epi8(h[i], xor_(v[i], v[i + 8]), live);
    }
    transpose(h);
    transpose(h + 4);
    for (int i = 0; i < 4; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), h[i]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), h[4 + i]);
    }
}

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                     std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
    while (num_inputs >= 4) {
        hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
        // Keeps input i on counter + i across groups and into the portable call: with 7 inputs,
        // the last three start at counter + 4.
        if (increment_counter) counter += 4;
        inputs += 4;
        num_inputs -= 4;
        out += 4 * 32;
    }
    // Handles the zero to three inputs that do not fill a vector.
    hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

// One block, one input: the rows of the state are the four vectors, and the
// diagonal step rotates rows 1-3 so that it becomes a column step again.
void compress_sse41(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len, std::uint64_t counter,
                    std::uint8_t flags) {
    // All 64 bytes are read and mixed in whatever block_len says, so the caller must supply a full
    // block, with zeros after a short one for a standard BLAKE3 result.
    std::uint32_t m[16];
    std::memcpy(m, block, sizeof m);  // little-endian target
    __m128i row0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
    __m128i row1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
    __m128i row2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
    // Arguments run from the highest lane down, so lanes 0 to 3 are counter low, counter high,
    // block length and flags: state words 12 to 15.
    __m128i row3 = _mm_set_epi32(flags, block_len, static_cast<int>(counter >> 32), static_cast<int>(counter));
    // The same steps as g, but on whole rows, so one call mixes all four columns of a single
    // state.
    const auto half = [](__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i x, __m128i y) {
        a = add(add(a, b), x);
        d = rotr16(xor_(d, a));
        c = add(c, d);
        b = rotr12(xor_(b, c));
        a = add(add(a, b), y);
        d = rotr8(xor_(d, a));
        c = add(c, d);
        b = rotr7(xor_(b, c));
    };
    const auto gather = [&m](const std::uint8_t* s, int i0, int i1, int i2, int i3) {
        return _mm_set_epi32(static_cast<int>(m[s[i3]]), static_cast<int>(m[s[i2]]), static_cast<int>(m[s[i1]]),
                             static_cast<int>(m[s[i0]]));
    };
    for (int r = 0; r < 7; ++r) {
        const std::uint8_t* s = kSchedule.idx[r];
        // Lane i of the first vector is the first message word of column i and the second vector
        // has the second word, hence even and odd schedule positions.
        half(row0, row1, row2, row3, gather(s, 0, 2, 4, 6), gather(s, 1, 3, 5, 7));
        // Rotates row 1 left by one lane, row 2 by two and row 3 by three, which brings words 0,
        // 5, 10 and 15 together in lane 0.
        row1 = _mm_shuffle_epi32(row1, _MM_SHUFFLE(0, 3, 2, 1));
        row2 = _mm_shuffle_epi32(row2, _MM_SHUFFLE(1, 0, 3, 2));
        row3 = _mm_shuffle_epi32(row3, _MM_SHUFFLE(2, 1, 0, 3));
        half(row0, row1, row2, row3, gather(s, 8, 10, 12, 14), gather(s, 9, 11, 13, 15));
        // Undoes the rotations, so the next round starts with true columns and the final XOR pairs
        // the right words.
        row1 = _mm_shuffle_epi32(row1, _MM_SHUFFLE(2, 1, 0, 3));
        row2 = _mm_shuffle_epi32(row2, _MM_SHUFFLE(1, 0, 3, 2));
        row3 = _mm_shuffle_epi32(row3, _MM_SHUFFLE(0, 3, 2, 1));
    }
    // cv is overwritten only here, after its old value was loaded into rows 0 and 1, so the result
    // can go straight into the next block's call.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), xor_(row0, row2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), xor_(row1, row3));
}

}  // namespace vostrel_core::blake3::internal
