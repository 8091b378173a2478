/*
 * Validates, repairs, quotes, decodes, encodes, trims and case-maps UTF-8 text. Texts under 64
 * bytes are validated by the scalar loop alone; longer ones first go through the kernel
 * active_kernel() picks, which clears a prefix, and the scalar loop then finds the exact offset of
 * a fault. That loop and lossy() share sequence_length(), so they agree on where an invalid
 * sequence starts. decode_at() does no checks, so it and trim_white_space() need valid input. The
 * kernel choice in g_kernel is shared by all threads.
 */
#include "platform/utf8.hpp"

#include "platform/utf8_simd.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vostrel_core::utf8 {
namespace {

// Length of the valid sequence starting at p, or 0 when it is invalid.
// On invalid input, *bad receives the length of the maximal invalid prefix
// (at least 1), following the WHATWG / Unicode "maximal subpart" rule.
std::size_t sequence_length(const unsigned char* p, std::size_t avail, std::size_t* bad) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t need;
    // Only the second byte ever has a narrower range than 80..BF: E0 and F0 raise its lower bound
    // to shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 does so
    // to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        // The text ends inside the sequence. All bytes so far fitted, so they form one invalid
        // prefix: E2 82 at the end gives *bad = 2.
        if (i >= avail) {
            *bad = i;
            return 0;
        }
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            *bad = i;
            return 0;
        }
    }
    return need;
}

// An offset at or after i from which no 16-byte block up to the first byte
// from 0x80 remains; n when the rest is ASCII. Lines of text are mostly ASCII, so
// this skips 64 bytes per step.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
#ifdef __SSE2__
    for (; i + 64 <= n; i += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
        // The OR has a top bit set if any of the 64 bytes is from 0x80. The loop below then
        // narrows that down to a 16-byte block.
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    }
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (_mm_movemask_epi8(a) != 0) break;
    }
#endif
    return i;
}

// The sequence-at-a-time check, with a fast path over ASCII.
std::size_t scalar_prefix_length(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        i = skip_ascii(p, i, n);
        if (i == n) break;
        // Fast path over ASCII, a word at a time.
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // Tests the top bit of all eight bytes at once, so byte order does not matter. If one
            // is set, the loop goes on byte by byte until it reaches that byte.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t len = sequence_length(p + i, n - i, &bad);
        // i is the start of the bad sequence, not the byte that broke it: for 61 E2 82 41 the
        // answer is 1, though the fault shows at 3.
        if (len == 0) return i;
        i += len;
    }
    return n;
}

detail::Kernel detect_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return detail::Kernel::avx2;
    if (__builtin_cpu_supports("ssse3")) return detail::Kernel::ssse3;
    return detail::Kernel::scalar;
}

// Shorter texts are checked faster a sequence at a time.
constexpr std::size_t kVectorMinBytes = 64;

// The forced kernel, or -1 for best_kernel().
std::atomic<int> g_kernel{-1};

}  // namespace

std::size_t detail::restart_before(const unsigned char* p, std::size_t block) {
    // Steps back from a block boundary to the nearest byte that is not a continuation, so that the
    // scalar check starts on a whole sequence. With E2 82 at offsets 62 and 63 and block = 64, the
    // result is 62. If the four bytes before the boundary are all continuations, the check starts
    // over from 0.
    std::size_t r = block;
    for (int k = 0; k < 4 && r > 0; ++k)
        if ((p[--r] & 0xC0) != 0x80) return r;
    return 0;
}

detail::Kernel detail::best_kernel() {
    // The CPU is asked once, on the first call; initialization of a local static is thread-safe.
    static const Kernel kernel = detect_kernel();
    return kernel;
}

detail::Kernel detail::active_kernel() {
    // Relaxed order is enough because the number stands alone and no other data is published with
    // it.
    const int forced = g_kernel.load(std::memory_order_relaxed);
    return forced < 0 ? best_kernel() : static_cast<Kernel>(forced);
}

detail::Kernel detail::set_kernel(Kernel wanted) {
    const Kernel best = best_kernel();
    // The comparison relies on Kernel being declared from narrowest to widest; a new kernel must
    // keep that order.
    const Kernel chosen = static_cast<int>(wanted) <= static_cast<int>(best) ? wanted : best;
    g_kernel.store(static_cast<int>(chosen), std::memory_order_relaxed);
    return chosen;
}

const char* detail::kernel_name(Kernel kernel) {
    switch (kernel) {
        case Kernel::scalar:
            return "scalar";
        case Kernel::ssse3:
            return "ssse3";
        case Kernel::avx2:
            return "avx2";
    }
    return "unknown";
}

std::size_t detail::valid_prefix_length(std::string_view bytes, Kernel kernel) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t from = 0;
    switch (kernel) {
        case Kernel::avx2:
            from = checked_prefix_avx2(p, n);
            break;
        case Kernel::ssse3:
            from = checked_prefix_ssse3(p, n);
            break;
        case Kernel::scalar:
            break;
    }
    if (from == n) return n;
    // The bytes before from must be valid and end on a sequence boundary, since the scalar loop
    // sees nothing of them. Its answer counts from p + from, hence the sum. For the scalar kernel
    // from is 0 and the whole text is checked here.
    return from + scalar_prefix_length(p + from, n - from);
}

std::size_t valid_prefix_length(std::string_view bytes) {
    if (bytes.size() < kVectorMinBytes)
        return scalar_prefix_length(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return detail::valid_prefix_length(bytes, detail::active_kernel());
}

bool is_valid(std::string_view bytes) { return valid_prefix_length(bytes) == bytes.size(); }

std::string invalid_sequence_message(std::string_view bytes) {
    return "invalid utf-8 sequence from index " + std::to_string(valid_prefix_length(bytes));
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        std::size_t bad = 0;
        std::size_t len = sequence_length(p + i, n - i, &bad);
        if (len) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            // One replacement character stands for the whole invalid prefix, and reading resumes
            // at the byte that broke it: E2 82 41 becomes U+FFFD followed by A. bad is at least 1,
            // so the loop moves on.
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

std::string quote(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 15];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

char32_t decode_at(std::string_view bytes, std::size_t& pos) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
    // The first byte alone decides the length, and the bytes after it are read without a bounds
    // check, so pos must be at the start of a complete sequence.
    unsigned char c = p[0];
    if (c < 0x80) {
        pos += 1;
        return c;
    }
    if (c < 0xE0) {
        pos += 2;
        return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    }
    if (c < 0xF0) {
        pos += 3;
        // Four bits come from the first byte and six from each of the others: E2 82 AC gives
        // 0x2000 | 0x80 | 0x2C = U+20AC.
        return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    }
    pos += 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string_view trim_white_space(std::string_view bytes) {
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[begin]);
        // Settles ASCII without a property lookup: only the space and 09..0D are white space
        // there.
        if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) break;
        std::size_t next = begin;
        if (!is_white_space(decode_at(bytes, next))) break;
        begin = next;
    }
    std::size_t end = bytes.size();
    while (end > begin) {
        // Walks back over continuation bytes to the first byte of the last code point, as
        // decode_at() only reads forward. It stops at begin, so text already trimmed in front is
        // not read again.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        if (!is_white_space(decode_at(bytes, pos))) break;
        end = start;
    }
    return bytes.substr(begin, end - begin);
}

std::string map_case(std::string_view bytes, CaseMapping mapping) {
    bool ascii = true;
    for (char c : bytes) ascii &= static_cast<unsigned char>(c) < 0x80;
    // Pure ASCII needs no ICU: the letters of the two cases lie 32 apart, and the length stays the
    // same.
    if (ascii) {
        std::string out(bytes);
        for (char& c : out) {
            if (mapping == CaseMapping::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (mapping == CaseMapping::lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is the root locale: no language tailoring.
    std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return std::string(bytes);
    auto run = [&](std::string& out) {
        // ICU functions return at once when status already holds an error, so the overflow of a
        // first run must be cleared before the second.
        status = U_ZERO_ERROR;
        auto size = static_cast<int32_t>(out.size());
        auto length = static_cast<int32_t>(bytes.size());
        return mapping == CaseMapping::upper
                   ? ucasemap_utf8ToUpper(map.get(), out.data(), size, bytes.data(), length, &status)
                   : ucasemap_utf8ToLower(map.get(), out.data(), size, bytes.data(), length, &status);
    };
    // A guess that lets most texts finish in one run, since mapping can lengthen text, as when one
    // code point becomes several.
    std::string out(bytes.size() * 3 + 16, '\0');
    int32_t needed = run(out);
    // On overflow ICU still returns the full length needed, so a second run with exactly that size
    // suffices. The missing room for a terminating NUL is only a warning, which U_FAILURE does not
    // count.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(needed), '\0');
        needed = run(out);
    }
    if (U_FAILURE(status)) return std::string(bytes);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

}  // namespace vostrel_core::utf8
