#include "platform/json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vostrel_core::json {

std::optional<std::string> format_double(double value, ExponentSign sign) {
    if (!std::isfinite(value)) return std::nullopt;
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < e_pos; ++k)
        if (sci[k] != '.') digits += sci[k];
    int exp10 = 0;
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    // value = d1.d2... * 10^exp10 = 0.d1d2... * 10^p
    int p = exp10 + 1;
    int n = static_cast<int>(digits.size());

    if (p >= -4 && p <= 16) {
        if (p <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-p), '0');
            out += digits;
        } else if (p < n) {
            out.append(digits, 0, static_cast<std::size_t>(p));
            out += '.';
            out.append(digits, static_cast<std::size_t>(p));
        } else {
            out += digits;
            out.append(static_cast<std::size_t>(p - n), '0');
            out += ".0";
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        if (sign == ExponentSign::always && p - 1 >= 0) out += '+';
        out += std::to_string(p - 1);
    }
    return out;
}

bool is_number_text(std::string_view t) {
    std::size_t i = 0, n = t.size();
    auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
    if (i < n && t[i] == '-') ++i;
    if (!digit(i)) return false;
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

bool is_integer_text(std::string_view t) {
    return t.find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::int64_t> number_as_i64(std::string_view t) {
    if (t.empty() || !is_integer_text(t)) return std::nullopt;
    std::int64_t v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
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
    if (std::isinf(v)) return std::nullopt;
    return v;
}

}  // namespace vostrel_core::json
