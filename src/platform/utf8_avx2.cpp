// UTF-8 validation 32 bytes at a time with AVX2, by three table lookups per
// byte pair (the high and low nibble of a byte and the high nibble of the
// next) and a check of the third and fourth bytes of long sequences. Enabled
// here: it runs only when the CPU reports AVX2.
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "platform/utf8_simd.hpp"

// The intrinsics are declared above for the instruction sets each needs;
// this file's own code is built for AVX2, and nothing after it.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace vostrel_core::utf8::detail {
namespace {

__m256i avx2_table(char a0, char a1, char a2, char a3, char a4, char a5, char a6, char a7, char a8, char a9, char a10,
                   char a11, char a12, char a13, char a14, char a15) {
    return _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0, a1, a2, a3, a4,
                            a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

// The lookup tables, by the high nibble of the first byte of a pair, its
// low nibble and the high nibble of the second byte.
struct Avx2Tables {
    Avx2Tables();  // defined here, so that it is built with this file's instructions
    __m256i byte_1_high, byte_1_low, byte_2_high;
    __m256i nibble;
    // Bytes that leave too little room after them for their sequence.
    __m256i incomplete;
};

Avx2Tables::Avx2Tables()
    : byte_1_high(avx2_table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
                             kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                             kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4)),
      byte_1_low(avx2_table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                            kCarry | kTooLarge, kBigLead, kBigLead, kBigLead, kBigLead, kBigLead, kBigLead, kBigLead,
                            kBigLead, kBigLead | kSurrogate, kBigLead, kBigLead)),
      byte_2_high(avx2_table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                             kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                             kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                             kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                             kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
                             kTooShort, kTooShort)),
      nibble(_mm256_set1_epi8(0x0F)),
      incomplete(_mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF), static_cast<char>(0xDF),
                                  static_cast<char>(0xBF))) {}

// The vector of bytes that stand n places before those of input.
template <int n>
__m256i before(__m256i input, __m256i prev) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - n);
}

__m256i faults(const Avx2Tables& t, __m256i input, __m256i prev) {
    const __m256i prev1 = before<1>(input, prev);
    const __m256i high1 = _mm256_shuffle_epi8(t.byte_1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), t.nibble));
    const __m256i low1 = _mm256_shuffle_epi8(t.byte_1_low, _mm256_and_si256(prev1, t.nibble));
    const __m256i high2 = _mm256_shuffle_epi8(t.byte_2_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), t.nibble));
    const __m256i pairs = _mm256_and_si256(_mm256_and_si256(high1, low1), high2);
    // Third and fourth bytes of a sequence are the pairs of two continuations.
    const __m256i third = _mm256_subs_epu8(before<2>(input, prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(before<3>(input, prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must_continue, pairs);
}

}  // namespace

std::size_t checked_prefix_avx2(const unsigned char* p, std::size_t n) {
    const Avx2Tables t;
    __m256i prev = _mm256_setzero_si256();
    __m256i pending = _mm256_setzero_si256();  // the last block ended inside a sequence
    // True when the 64 bytes at `at` show no fault after those before them.
    auto block = [&](const unsigned char* at) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
        __m256i fault;
        if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
            fault = pending;
            pending = _mm256_setzero_si256();
        } else {
            fault = _mm256_or_si256(faults(t, a, prev), faults(t, b, a));
            pending = _mm256_subs_epu8(b, t.incomplete);
        }
        prev = b;
        return _mm256_testz_si256(fault, fault) != 0;
    };
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        if (!block(p + i)) return restart_before(p, i);
    // The rest, padded with ASCII: a sequence cut by the end shows as too short.
    unsigned char last[64] = {};
    if (n > i) std::memcpy(last, p + i, n - i);
    if (!block(last)) return restart_before(p, i);
    return n;
}

std::size_t checked_run_avx2(const unsigned char* p, std::size_t n, bool* valid) {
    const Avx2Tables t;
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i control = _mm256_set1_epi8(0x1F);
    const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                           22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    __m256i prev = _mm256_setzero_si256();
    __m256i fault = _mm256_setzero_si256();
    for (std::size_t i = 0;; i += 32) {
        __m256i v;
        std::uint32_t stops = 0;
        if (i + 32 <= n) {
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        } else {
            // The end stops the run too; the padding is never looked at.
            unsigned char last[32] = {};
            if (n > i) std::memcpy(last, p + i, n - i);
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(last));
            stops = 1u << (n - i);
        }
        const __m256i hit =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                            _mm256_cmpeq_epi8(_mm256_max_epu8(v, control), control));
        stops |= static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
        if (stops) {
            // Bytes from the stop on count as ASCII, so that a sequence it cuts shows.
            const int end = __builtin_ctz(stops);
            v = _mm256_and_si256(v, _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(end)), index));
            fault = _mm256_or_si256(fault, faults(t, v, prev));
            *valid = _mm256_testz_si256(fault, fault) != 0;
            return i + end;
        }
        if (_mm256_movemask_epi8(v) != 0)
            fault = _mm256_or_si256(fault, faults(t, v, prev));
        else
            fault = _mm256_or_si256(fault, _mm256_subs_epu8(prev, t.incomplete));
        prev = v;
    }
}

}  // namespace vostrel_core::utf8::detail

#pragma GCC pop_options
