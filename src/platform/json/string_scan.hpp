// The plain runs of JSON string text, shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <string_view>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/utf8.hpp"

namespace vostrel_core::json::detail {

// Offset of the first byte at or after `from` that ends a plain run: '"',
// '\\', a control character, or with `stop_at_high` any byte from 0x80; the
// size when there is none. `high` is set when the run holds a byte from 0x80.
inline std::size_t plain_run_end(std::string_view text, std::size_t from, bool stop_at_high, bool& high) {
    std::size_t i = from;
    const std::size_t n = text.size();
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    __m128i seen = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
        int mask = _mm_movemask_epi8(hit);
        if (stop_at_high) mask |= _mm_movemask_epi8(v);
        if (mask != 0) break;
        seen = _mm_or_si128(seen, v);
    }
    high = high || _mm_movemask_epi8(seen) != 0;
#endif
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c < 0x20 || (stop_at_high && c >= 0x80)) break;
        high = high || c >= 0x80;
    }
    return i;
}

// The end of the plain run at `from`, as plain_run_end finds it without
// stopping at high bytes, through the given kernel; `valid` cleared when the
// run is not well-formed UTF-8 on its own, checked in the same pass. The
// escapes between runs decode to whole code points, so a string is valid
// exactly when each of its runs is.
std::size_t checked_run_end(std::string_view text, std::size_t from, bool& valid, utf8::detail::Kernel kernel);

// The same through the active kernel (utf8::detail::active_kernel(), the
// widest unless a test forced another); a short ASCII run ends here.
inline std::size_t checked_run_end(std::string_view text, std::size_t from, bool& valid) {
#ifdef __SSE2__
    if (from + 16 <= text.size()) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        const __m128i control_max = _mm_set1_epi8(0x1F);
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max));
        const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (stops != 0) {
            const unsigned end = static_cast<unsigned>(__builtin_ctz(stops));
            if ((static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1u << end) - 1)) == 0) return from + end;
        }
    }
#endif
    return checked_run_end(text, from, valid, utf8::detail::active_kernel());
}

}  // namespace vostrel_core::json::detail
