/*
 * Converts between numbers and JSON number text. The formatter takes the shortest digits from
 * std::to_chars and then only places the decimal point, so the text still reads back to the same
 * double. The integer readers first refuse fractions and exponents, then require from_chars to use
 * up the whole text. Nothing is kept between calls.
 */
#include "platform/json/number.hpp"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vostrel_core::json {

std::optional<std::string> format_double(double value, ExponentSign sign) {
    if (!std::isfinite(value)) return std::nullopt;
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* end = res.ptr;
    const char* at = buf;
    bool negative = *at == '-';
    if (negative) ++at;
    const char* e_pos = static_cast<const char*>(std::memchr(at, 'e', static_cast<std::size_t>(end - at)));
    // The shortest form of a double has at most 17 significant digits, so 32 is enough.
    char digits[32];
    int n = 0;
    for (const char* k = at; k < e_pos; ++k)
        if (*k != '.') digits[n++] = *k;
    int exp10 = 0;
    // from_chars accepts a minus but not a plus, so only the plus is stepped over.
    std::from_chars(e_pos + (e_pos[1] == '+' ? 2 : 1), end, exp10);
    // value = d1.d2... * 10^exp10 = 0.d1d2... * 10^p
    int p = exp10 + 1;

    char out[64];
    int o = 0;
    if (negative) out[o++] = '-';
    auto put = [&](const char* from, int count) {
        std::memcpy(out + o, from, static_cast<std::size_t>(count));
        o += count;
    };
    auto fill = [&](char c, int count) {
        std::memset(out + o, c, static_cast<std::size_t>(count));
        o += count;
    };
    if (p >= -4 && p <= 16) {
        if (p <= 0) {
            // 0.00001 has digits "1" and p = -4, giving "0." + "0000" + "1".
            put("0.", 2);
            fill('0', -p);
            put(digits, n);
        } else if (p < n) {
            // 12.5 has digits "125" and p = 2, so the point goes after "12".
            put(digits, p);
            out[o++] = '.';
            put(digits + p, n - p);
        } else {
            // 1500 has digits "15" and p = 4, giving "15" + "00" + ".0". Zero has the single digit
            // "0" and p = 1, giving "0.0".
            put(digits, n);
            fill('0', p - n);
            put(".0", 2);
        }
    } else {
        out[o++] = digits[0];
        if (n > 1) {
            out[o++] = '.';
            put(digits + 1, n - 1);
        }
        out[o++] = 'e';
        if (sign == ExponentSign::always && p - 1 >= 0) out[o++] = '+';
        o = static_cast<int>(std::to_chars(out + o, out + sizeof out, p - 1).ptr - out);
    }
    return std::string(out, static_cast<std::size_t>(o));
}

bool is_number_text(std::string_view t) {
    std::size_t i = 0, n = t.size();
    auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
    if (i < n && t[i] == '-') ++i;
    if (!digit(i)) return false;
    // A leading zero ends the integer part, so "01" stops at the 1 and fails the final length
    // test.
    if (t[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < n && t[i] == '.') {
        ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    return i == n;
}

bool is_integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

std::optional<std::int64_t> number_as_i64(std::string_view t) {
    if (t.empty() || !is_integer_text(t)) return std::nullopt;
    std::int64_t v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first byte it can't use, so "12x" is caught by the pointer test and
    // an overflow by the error code.
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> number_as_u64(std::string_view t) {
    if (t.empty() || t[0] == '-' || !is_integer_text(t)) return std::nullopt;
    std::uint64_t v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<double> number_as_double(std::string_view t) {
    std::string text(t);  // strtod needs a terminated buffer
    double v = std::strtod(text.c_str(), nullptr);
    // Only overflow is refused; a text too small for a double, such as 1e-400, passes with the
    // result strtod gives.
    if (std::isinf(v)) return std::nullopt;
    return v;
}

}  // namespace vostrel_core::json
