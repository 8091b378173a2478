// Sixteen-way BLAKE3 compression with AVX-512F/VL: lane i of every vector
// belongs to input i. The build gives no per-file flag for this file, so the
// instruction set is enabled here; it runs only when the CPU reports both.
#pragma GCC target("avx2,avx512f,avx512vl")
// GCC 12 flags the deliberately undefined pass-through operand inside the
// unpack and rotate intrinsics of its own header.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <cstring>

#include "platform/hash/blake3_internal.hpp"

namespace vostrel_core::blake3::internal {

namespace {

// Hashes sixteen inputs at once, with one 32-bit state word of all sixteen in each 512-bit vector.
// hash_many_avx512 sends inputs of equal whole-block length through hash16 in groups of sixteen
// and hands the remainder to the AVX2 kernel; hash_chunks16_avx512 takes exactly sixteen chunks of
// possibly different lengths and freezes the lanes that end early. Both turn sixteen blocks into
// sixteen message vectors with transpose and run seven rounds per block. The eight state vectors
// are then written to a word table, from which each input's chaining value is collected.
inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
inline __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
inline __m512i set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }

// The same mixing step as in the narrower kernels, but AVX-512 has a rotate instruction, so no
// byte shuffles or shift pairs are needed. Each line after the first depends on the one before.
[[gnu::always_inline]] inline void g(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
    v[a] = add(add(v[a], v[b]), x);
    v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 16);
    v[c] = add(v[c], v[d]);
    v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 12);
    v[a] = add(add(v[a], v[b]), y);
    v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 8);
    v[c] = add(v[c], v[d]);
    v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 7);
}

[[gnu::always_inline]] inline void round_fn(__m512i* v, const __m512i* m, int r) {
    // Row r of the schedule says which message words this round uses, so the message itself is
    // never moved. In round 1 the row starts 2, 6, and the first call mixes in m[2] and m[6].
    const std::uint8_t* s = kSchedule.idx[r];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    // Diagonals, which need the results of the four column calls above.
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// 16x16 transpose of 32-bit words: 4x4 transposes inside each 128-bit lane,
// then a 4x4 transpose of the lanes.
inline void transpose(__m512i* v) {
    __m512i t[4][4];
    // Afterwards 128-bit lane L of t[g4][k] holds word 4L + k of rows 4*g4 to 4*g4 + 3. For
    // example, lane 2 of t[1][3] holds word 11 of rows 4 to 7.
    for (int g4 = 0; g4 < 4; ++g4) {
        __m512i ab_lo = _mm512_unpacklo_epi32(v[4 * g4], v[4 * g4 + 1]);
        __m512i ab_hi = _mm512_unpackhi_epi32(v[4 * g4], v[4 * g4 + 1]);
        __m512i cd_lo = _mm512_unpacklo_epi32(v[4 * g4 + 2], v[4 * g4 + 3]);
        __m512i cd_hi = _mm512_unpackhi_epi32(v[4 * g4 + 2], v[4 * g4 + 3]);
        t[g4][0] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
        t[g4][1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
        t[g4][2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
        t[g4][3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
    }
    for (int k = 0; k < 4; ++k) {
        // x0 and x2 collect the even lanes (0 and 2) of their sources, x1 and x3 the odd ones (1
        // and 3).
        __m512i x0 = _mm512_shuffle_i32x4(t[0][k], t[1][k], _MM_SHUFFLE(2, 0, 2, 0));
        __m512i x1 = _mm512_shuffle_i32x4(t[0][k], t[1][k], _MM_SHUFFLE(3, 1, 3, 1));
        __m512i x2 = _mm512_shuffle_i32x4(t[2][k], t[3][k], _MM_SHUFFLE(2, 0, 2, 0));
        __m512i x3 = _mm512_shuffle_i32x4(t[2][k], t[3][k], _MM_SHUFFLE(3, 1, 3, 1));
        // A second even/odd pick leaves a single lane number per result: v[k] gets lane 0 of
        // t[0][k] to t[3][k], v[4 + k] lane 1, v[8 + k] lane 2 and v[12 + k] lane 3. That is why 8
        // + k comes from x0 and 4 + k from x1.
        v[k] = _mm512_shuffle_i32x4(x0, x2, _MM_SHUFFLE(2, 0, 2, 0));
        v[8 + k] = _mm512_shuffle_i32x4(x0, x2, _MM_SHUFFLE(3, 1, 3, 1));
        v[4 + k] = _mm512_shuffle_i32x4(x1, x3, _MM_SHUFFLE(2, 0, 2, 0));
        v[12 + k] = _mm512_shuffle_i32x4(x1, x3, _MM_SHUFFLE(3, 1, 3, 1));
    }
}

void hash16(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
            bool increment_counter, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
            std::uint8_t* out) {
    __m512i h[8];
    for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
    std::uint32_t lo[16], hi[16];
    for (int i = 0; i < 16; ++i) {
        // The 64-bit sum carries into the high word before it is split, so lanes on either side of
        // a 2^32 boundary get different high halves.
        std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
        lo[i] = static_cast<std::uint32_t>(c);
        hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
    const __m512i counter_lo = _mm512_loadu_si512(lo);
    const __m512i counter_hi = _mm512_loadu_si512(hi);
    const __m512i block_len = set1(static_cast<std::uint32_t>(kBlockLen));

    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b + 1 == blocks) block_flags |= flags_end;
        __m512i m[16];
        // A 64-byte block fills one vector exactly, so each input needs a single load and one
        // transpose gives all sixteen message words.
        for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(inputs[i] + b * kBlockLen);
        transpose(m);
        __m512i v[16] = {h[0],         h[1],         h[2],         h[3],
                         h[4],         h[5],         h[6],         h[7],
                         set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                         counter_lo,   counter_hi,   block_len,    set1(block_flags)};
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) round_fn(v, m, r);
        for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
        // From the second block on flags_start is gone; flags_end is added again only when the
        // last block is reached.
        block_flags = flags;
    }
    // Eight vectors of sixteen lanes are not square, so the in-place transpose does not fit;
    // words[j][i] is word j of input i instead. The aligned store requires the 64-byte alignment.
    alignas(64) std::uint32_t words[8][16];
    for (int j = 0; j < 8; ++j) _mm512_store_si512(words[j], h[j]);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 8; ++j) {
            std::uint32_t w = words[j][i];
            std::uint8_t* p = out + 32 * i + 4 * j;
            // Written low byte first, the byte order of a BLAKE3 chaining value.
            p[0] = static_cast<std::uint8_t>(w);
            p[1] = static_cast<std::uint8_t>(w >> 8);
            p[2] = static_cast<std::uint8_t>(w >> 16);
            p[3] = static_cast<std::uint8_t>(w >> 24);
        }
}

}  // namespace

void hash_chunks16_avx512(const std::uint8_t* const* inputs, const std::size_t* lens, const std::uint32_t* counters,
                          const std::uint8_t* end_flags, std::uint8_t* out) {
    std::uint8_t last[16][kBlockLen] = {};
    std::uint32_t blocks[16], last_len[16];
    std::uint32_t most = 1;
    for (int i = 0; i < 16; ++i) {
        // Rounds up, with at least one block: length 0 gives 1 block of length 0, and 130 bytes
        // give 3 blocks with last_len 2.
        blocks[i] = lens[i] == 0 ? 1 : static_cast<std::uint32_t>((lens[i] + kBlockLen - 1) / kBlockLen);
        last_len[i] = static_cast<std::uint32_t>(lens[i] - (blocks[i] - 1) * kBlockLen);
        // Only the final block is copied; earlier blocks are full and are read in place. The test
        // also keeps the pointer of an empty input unused.
        if (last_len[i] > 0) std::memcpy(last[i], inputs[i] + (blocks[i] - 1) * kBlockLen, last_len[i]);
        if (blocks[i] > most) most = blocks[i];
    }
    const __m512i block_counts = _mm512_loadu_si512(blocks);
    const __m512i counter_lo = _mm512_loadu_si512(counters);
    __m512i h[8];
    for (int i = 0; i < 8; ++i) h[i] = set1(kIv[i]);
    for (std::uint32_t b = 0; b < most; ++b) {
        // A lane past its last block compresses that block again and keeps
        // its chaining value.
        std::uint32_t len_words[16], flag_words[16];
        __m512i m[16];
        for (int i = 0; i < 16; ++i) {
            // Also holds for lanes that are already done, which keeps their loads inside the
            // padded copy.
            const bool final_block = b + 1 >= blocks[i];
            m[i] = _mm512_loadu_si512(final_block ? last[i] : inputs[i] + b * kBlockLen);
            len_words[i] = final_block ? last_len[i] : static_cast<std::uint32_t>(kBlockLen);
            // A chunk of one block gets kChunkStart and its end flags in the same compression.
            flag_words[i] = (b == 0 ? kChunkStart : 0u) | (final_block ? end_flags[i] : 0u);
        }
        transpose(m);
        __m512i v[16] = {h[0],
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
                         _mm512_setzero_si512(),
                         _mm512_loadu_si512(len_words),
                         _mm512_loadu_si512(flag_words)};
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) round_fn(v, m, r);
        // One bit per lane, set while that lane still has block b. The blend takes the new value
        // where the bit is set and the old h[i] elsewhere.
        const __mmask16 live = _mm512_cmpgt_epi32_mask(block_counts, set1(b));
        for (int i = 0; i < 8; ++i) h[i] = _mm512_mask_blend_epi32(live, h[i], xor_(v[i], v[i + 8]));
    }
    alignas(64) std::uint32_t words[8][16];
    for (int j = 0; j < 8; ++j) _mm512_store_si512(words[j], h[j]);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 8; ++j) std::memcpy(out + 32 * i + 4 * j, &words[j][i], 4);  // little-endian target
    _mm256_zeroupper();
}

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
    while (num_inputs >= 16) {
        hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
        // Without increment_counter all inputs share one counter, so it must stay as it is. With
        // it, 27 inputs leave 11 for the AVX2 kernel, starting at counter + 16.
        if (increment_counter) counter += 16;
        inputs += 16;
        num_inputs -= 16;
        out += 16 * 32;
    }
    _mm256_zeroupper();
    hash_many_avx2(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vostrel_core::blake3::internal
