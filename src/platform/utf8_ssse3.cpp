// UTF-8 validation 16 bytes at a time with SSSE3, by three table lookups per
// byte pair (the high and low nibble of a byte and the high nibble of the
// next) and a check of the third and fourth bytes of long sequences. Enabled
// here: it runs only when the CPU reports SSSE3.
#include <cstdint>
#include <cstring>
#include <immintrin.h>

#include "platform/utf8_simd.hpp"

// The intrinsics are declared above for the instruction sets each needs;
// this file's own code is built for SSSE3, and nothing after it.
#pragma GCC push_options
#pragma GCC target("ssse3")

namespace vostrel_core::utf8::detail {
namespace {

__m128i ssse3_table(char a0, char a1, char a2, char a3, char a4, char a5, char a6, char a7, char a8, char a9, char a10,
                    char a11, char a12, char a13, char a14, char a15) {
    return _mm_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

// The lookup tables, by the high nibble of the first byte of a pair, its
// low nibble and the high nibble of the second byte.
struct Ssse3Tables {
    Ssse3Tables();  // defined here, so that it is built with this file's instructions
    __m128i byte_1_high, byte_1_low, byte_2_high;
    __m128i nibble;
    // Bytes that leave too little room after them for their sequence.
    __m128i incomplete;
};

Ssse3Tables::Ssse3Tables()
    : byte_1_high(ssse3_table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
                              kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                              kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4)),
      byte_1_low(ssse3_table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                             kCarry | kTooLarge, kBigLead, kBigLead, kBigLead, kBigLead, kBigLead, kBigLead, kBigLead,
                             kBigLead, kBigLead | kSurrogate, kBigLead, kBigLead)),
      byte_2_high(ssse3_table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                              kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                              kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                              kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                              kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
                              kTooShort, kTooShort)),
      nibble(_mm_set1_epi8(0x0F)),
      incomplete(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                               static_cast<char>(0xDF), static_cast<char>(0xBF))) {}

// The vector of bytes that stand n places before those of input.
template <int n>
__m128i before(__m128i input, __m128i prev) {
    return _mm_alignr_epi8(input, prev, 16 - n);
}

__m128i faults(const Ssse3Tables& t, __m128i input, __m128i prev) {
    const __m128i prev1 = before<1>(input, prev);
    const __m128i high1 = _mm_shuffle_epi8(t.byte_1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), t.nibble));
    const __m128i low1 = _mm_shuffle_epi8(t.byte_1_low, _mm_and_si128(prev1, t.nibble));
    const __m128i high2 = _mm_shuffle_epi8(t.byte_2_high, _mm_and_si128(_mm_srli_epi16(input, 4), t.nibble));
    const __m128i pairs = _mm_and_si128(_mm_and_si128(high1, low1), high2);
    // Third and fourth bytes of a sequence are the pairs of two continuations.
    const __m128i third = _mm_subs_epu8(before<2>(input, prev), _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(before<3>(input, prev), _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(must_continue, pairs);
}

}  // namespace

std::size_t checked_prefix_ssse3(const unsigned char* p, std::size_t n) {
    const Ssse3Tables t;
    __m128i prev = _mm_setzero_si128();
    __m128i pending = _mm_setzero_si128();  // the last block ended inside a sequence
    // True when the 64 bytes at `at` show no fault after those before them.
    auto block = [&](const unsigned char* at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 48));
        __m128i fault;
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
            fault = pending;
            pending = _mm_setzero_si128();
        } else {
            fault = _mm_or_si128(_mm_or_si128(faults(t, a, prev), faults(t, b, a)),
                                 _mm_or_si128(faults(t, c, b), faults(t, d, c)));
            pending = _mm_subs_epu8(d, t.incomplete);
        }
        prev = d;
        // Every byte zero (the one-instruction test needs SSE4.1).
        return _mm_movemask_epi8(_mm_cmpeq_epi8(fault, _mm_setzero_si128())) == 0xFFFF;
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

std::size_t checked_run_ssse3(const unsigned char* p, std::size_t n, bool* valid) {
    const Ssse3Tables t;
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i prev = _mm_setzero_si128();
    __m128i fault = _mm_setzero_si128();
    for (std::size_t i = 0;; i += 16) {
        __m128i v;
        std::uint32_t stops = 0;
        if (i + 16 <= n) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        } else {
            // The end stops the run too; the padding is never looked at.
            unsigned char last[16] = {};
            if (n > i) std::memcpy(last, p + i, n - i);
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
            stops = 1u << (n - i);
        }
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
        stops |= static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
        if (stops) {
            // Bytes from the stop on count as ASCII, so that a sequence it cuts shows.
            const int end = __builtin_ctz(stops);
            v = _mm_and_si128(v, _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(end)), index));
            fault = _mm_or_si128(fault, faults(t, v, prev));
            *valid = _mm_movemask_epi8(_mm_cmpeq_epi8(fault, _mm_setzero_si128())) == 0xFFFF;
            return i + end;
        }
        if (_mm_movemask_epi8(v) != 0)
            fault = _mm_or_si128(fault, faults(t, v, prev));
        else
            fault = _mm_or_si128(fault, _mm_subs_epu8(prev, t.incomplete));
        prev = v;
    }
}

}  // namespace vostrel_core::utf8::detail

#pragma GCC pop_options
