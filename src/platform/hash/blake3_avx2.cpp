// Eight-way BLAKE3 compression: lane i of every vector belongs to input i.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "platform/hash/blake3_internal.hpp"

namespace vostrel_core::blake3::internal {

namespace {

// Hashes eight inputs at once by keeping the same 32-bit state word of all eight in one 256-bit
// vector. hash_many_avx2 sends inputs of equal whole-block length through hash8 in groups of eight
// and leaves the remainder to the SSE4.1 kernel; hash_chunks8_avx2 takes exactly eight chunks
// whose lengths may differ. Both transpose the loaded blocks so that a vector holds one message
// word of all lanes, run seven rounds of round_fn per block, and transpose the chaining values
// back before storing them. Nothing is kept between calls.
inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
inline __m256i set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }

// _mm256_set_epi8 lists the highest byte first, so result byte 0 of a word comes from its byte 2:
// 0x11223344 becomes 0x33441122. The pattern is written twice because the shuffle works within
// each 128-bit half.
inline __m256i rotr16(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,  //
                                                  13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline __m256i rotr8(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1,  //
                                                  12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
// Twelve bits are not a whole number of bytes, so a byte shuffle cannot do this rotation; two
// shifts and an OR do.
inline __m256i rotr12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline __m256i rotr7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// Mixes four state words with two message words in all lanes. Each line after the first reads what
// the line before it wrote, so the order is fixed.
[[gnu::always_inline]] inline void g(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
    v[a] = add(add(v[a], v[b]), x);
    v[d] = rotr16(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr12(xor_(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), y);
    v[d] = rotr8(xor_(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr7(xor_(v[b], v[c]));
}

[[gnu::always_inline]] inline void round_fn(__m256i* v, const __m256i* m, int r) {
    const std::uint8_t* s = kSchedule.idx[r];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    // The four calls above mix the columns of the 4x4 state and these mix its diagonals, so they
    // must come second. Within either group the calls touch separate state words.
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// 8x8 transpose of 32-bit words: row i becomes column i.
inline void transpose(__m256i* v) {
    __m256i ab_lo = _mm256_unpacklo_epi32(v[0], v[1]);
    __m256i ab_hi = _mm256_unpackhi_epi32(v[0], v[1]);
    __m256i cd_lo = _mm256_unpacklo_epi32(v[2], v[3]);
    __m256i cd_hi = _mm256_unpackhi_epi32(v[2], v[3]);
    __m256i ef_lo = _mm256_unpacklo_epi32(v[4], v[5]);
    __m256i ef_hi = _mm256_unpackhi_epi32(v[4], v[5]);
    __m256i gh_lo = _mm256_unpacklo_epi32(v[6], v[7]);
    __m256i gh_hi = _mm256_unpackhi_epi32(v[6], v[7]);

    // Unpacking stays inside the 128-bit halves: with rows a to h, abcd_0 is a0 b0 c0 d0 in the
    // low half and a4 b4 c4 d4 in the high half.
    __m256i abcd_0 = _mm256_unpacklo_epi64(ab_lo, cd_lo);
    __m256i abcd_1 = _mm256_unpackhi_epi64(ab_lo, cd_lo);
    __m256i abcd_2 = _mm256_unpacklo_epi64(ab_hi, cd_hi);
    __m256i abcd_3 = _mm256_unpackhi_epi64(ab_hi, cd_hi);
    __m256i efgh_0 = _mm256_unpacklo_epi64(ef_lo, gh_lo);
    __m256i efgh_1 = _mm256_unpackhi_epi64(ef_lo, gh_lo);
    __m256i efgh_2 = _mm256_unpacklo_epi64(ef_hi, gh_hi);
    __m256i efgh_3 = _mm256_unpackhi_epi64(ef_hi, gh_hi);

    // 0x20 joins the two low halves and 0x31 the two high ones, which is why one pair of vectors
    // yields both row 0 and row 4.
    v[0] = _mm256_permute2x128_si256(abcd_0, efgh_0, 0x20);
    v[4] = _mm256_permute2x128_si256(abcd_0, efgh_0, 0x31);
    v[1] = _mm256_permute2x128_si256(abcd_1, efgh_1, 0x20);
    v[5] = _mm256_permute2x128_si256(abcd_1, efgh_1, 0x31);
    v[2] = _mm256_permute2x128_si256(abcd_2, efgh_2, 0x20);
    v[6] = _mm256_permute2x128_si256(abcd_2, efgh_2, 0x31);
    v[3] = _mm256_permute2x128_si256(abcd_3, efgh_3, 0x20);
    v[7] = _mm256_permute2x128_si256(abcd_3, efgh_3, 0x31);
}

// m[w] gets word w of the block at `offset` of each of the eight inputs.
inline void load_message(const std::uint8_t* const* inputs, std::size_t offset, __m256i m[16]) {
    // Bytes 0-31 of the eight blocks become m[0..7], bytes 32-63 become m[8..15].
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 8; ++i)
            m[8 * j + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + offset + 32 * j));
        transpose(m + 8 * j);
    }
}

void hash8(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
           bool increment_counter, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
           std::uint8_t* out) {
    __m256i h[8];
    for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
    std::uint32_t lo[8], hi[8];
    for (int i = 0; i < 8; ++i) {
        // Added in 64 bits before the split so that a carry reaches the high word: from counter
        // 0xFFFFFFFE, lane 2 gets low 0 and high 1.
        std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
        lo[i] = static_cast<std::uint32_t>(c);
        hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
    const __m256i counter_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i counter_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
    const __m256i block_len = set1(static_cast<std::uint32_t>(kBlockLen));

    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
        // ORed in rather than assigned, so a one-block input carries flags_start and flags_end
        // together.
        if (b + 1 == blocks) block_flags |= flags_end;
        __m256i m[16];
        load_message(inputs, b * kBlockLen, m);
        __m256i v[16] = {h[0],         h[1],         h[2],         h[3],
                         h[4],         h[5],         h[6],         h[7],
                         set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                         counter_lo,   counter_hi,   block_len,    set1(block_flags)};
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) round_fn(v, m, r);
        for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
        block_flags = flags;
    }
    // Until here h[i] holds word i of all lanes; afterwards it holds the whole chaining value of
    // input i, ready for one 32-byte store.
    transpose(h);
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
}

}  // namespace

void hash_chunks8_avx2(const std::uint8_t* const* inputs, const std::size_t* lens, const std::uint32_t* counters,
                       const std::uint8_t* end_flags, std::uint8_t* out) {
    // Zero-filled copies of the final blocks: they supply the padding and keep the 64-byte loads
    // from running past the end of an input.
    std::uint8_t last[8][kBlockLen] = {};
    std::uint32_t blocks[8], last_len[8];
    std::uint32_t most = 1;
    for (int i = 0; i < 8; ++i) {
        // An empty chunk still takes one block, of length 0. Otherwise the count rounds up: 65
        // bytes give 2 blocks and last_len 1, 64 bytes give 1 block and last_len 64.
        blocks[i] = lens[i] == 0 ? 1 : static_cast<std::uint32_t>((lens[i] + kBlockLen - 1) / kBlockLen);
        last_len[i] = static_cast<std::uint32_t>(lens[i] - (blocks[i] - 1) * kBlockLen);
        if (last_len[i] > 0) std::memcpy(last[i], inputs[i] + (blocks[i] - 1) * kBlockLen, last_len[i]);
        most = std::max(most, blocks[i]);
    }
    const __m256i block_counts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks));
    const __m256i counter_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(counters));
    __m256i h[8];
    for (int i = 0; i < 8; ++i) h[i] = set1(kIv[i]);
    for (std::uint32_t b = 0; b < most; ++b) {
        // A lane past its last block compresses that block again and keeps
        // its chaining value.
        const std::uint8_t* ptrs[8];
        std::uint32_t len_words[8], flag_words[8];
        for (int i = 0; i < 8; ++i) {
            // Stays true once a lane is finished, so a short input is not read beyond its end
            // while longer lanes go on.
            const bool final_block = b + 1 >= blocks[i];
            ptrs[i] = final_block ? last[i] : inputs[i] + b * kBlockLen;
            len_words[i] = final_block ? last_len[i] : static_cast<std::uint32_t>(kBlockLen);
            flag_words[i] = (b == 0 ? kChunkStart : 0u) | (final_block ? end_flags[i] : 0u);
        }
        __m256i m[16];
        load_message(ptrs, 0, m);
        __m256i v[16] = {h[0],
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
                         _mm256_setzero_si256(),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(len_words)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flag_words))};
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) round_fn(v, m, r);
        // Lane i takes the new value only while blocks[i] > b: a lane with 2 blocks updates at b =
        // 0 and 1, then keeps its result. The compare is signed, which suits counts of at most 16
        // for chunks up to kChunkLen.
        const __m256i live = _mm256_cmpgt_epi32(block_counts, set1(b));
        for (int i = 0; i < 8; ++i) h[i] = _mm256_blendv_epi8(h[i], xor_(v[i], v[i + 8]), live);
    }
    transpose(h);
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
    // Clears the upper register halves so that SSE code run afterwards pays no transition penalty.
    _mm256_zeroupper();
}

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                    std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
    while (num_inputs >= 8) {
        hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
        // The remaining inputs must continue the numbering: of 13 inputs, the last five go on with
        // counter + 8, four of them in one SSE4.1 step and one in portable code.
        if (increment_counter) counter += 8;
        inputs += 8;
        num_inputs -= 8;
        out += 8 * 32;
    }
    _mm256_zeroupper();
    hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vostrel_core::blake3::internal
