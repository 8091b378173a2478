/*
 * Converts 128-bit integers to decimal text and reads them from JSON numbers. Both directions work
 * on an unsigned magnitude and treat the sign separately, so the signed minimum needs no special
 * case. In reading, the range check comes after the digits are gathered, and the Where parameter
 * selects how a refusal is worded and positioned.
 */
#include "platform/json/int128.hpp"

namespace vostrel_core::json {

namespace {

std::string digits_text(unsigned __int128 magnitude, bool negative) {
    // The largest value, 2^128 - 1, has 39 digits. They are produced last digit first and then
    // reversed.
    char digits[40];
    int n = 0;
    // Testing after the first digit makes zero come out as "0".
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    std::string out = negative ? "-" : "";
    while (n > 0) out += digits[--n];
    return out;
}

}  // namespace

std::string u128_text(unsigned __int128 value) { return digits_text(value, false); }

std::string i128_text(__int128 value) {
    // The unsigned magnitude, so that the minimum does not overflow.
    unsigned __int128 magnitude =
        value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    return digits_text(magnitude, value < 0);
}

// Stores to out only on success; a refusal leaves it untouched.
template <class I, Int128Refusal Where>
Status Int128Of<I, Where>::read(Reader& r, I& out) {
    constexpr bool is_signed = std::is_signed_v<I>;
    constexpr bool at_end = Where == Int128Refusal::at_enclosing_end;
    const std::string_view name = is_signed ? "i128" : "u128";
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '-' && (*p < '0' || *p > '9')) return r.invalid_type(name);
    std::string_view text = TRY(r.parse_number_text());
    if (!is_integer_text(text)) {
        // The double serves only to quote the number in the refusal.
        auto value = number_as_double(text);
        if (!value) return r.error("number out of range");
        Error refusal = r.custom("invalid type: floating point `" + format_double(*value).value_or("inf") +
                                 "`, expected " + std::string(name));
        return at_end ? refusal : r.fix(std::move(refusal));
    }
    const bool negative = text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    unsigned __int128 magnitude = 0;
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (char c : digits) {
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so the magnitude cannot wrap. With a maximum of 255, 25
        // followed by 5 passes, but 6 fails because (255 - 6) / 10 is 24.
        if (magnitude > (max - digit) / 10)
            return at_end ? r.custom("number out of range") : r.error("number out of range");
        magnitude = magnitude * 10 + digit;
    }
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << 127;
    // Signed values reach 2^127 below zero and 2^127 - 1 above; for unsigned ones a minus sign is
    // accepted only before zero.
    const unsigned __int128 limit = is_signed ? (negative ? half : half - 1) : (negative ? 0 : max);
    if (magnitude > limit) {
        if (at_end) return r.custom("number out of range");
        return r.fix(r.custom("invalid value: integer `" + std::string(text) + "`, expected " + std::string(name)));
    }
    // Negating while unsigned lets a magnitude of 2^127 become the signed minimum without
    // overflow.
    out = negative ? static_cast<I>(-magnitude) : static_cast<I>(magnitude);
    return {};
}

// read() is defined in this source file, so each combination used elsewhere needs an instantiation
// here to link.
template struct Int128Of<unsigned __int128, Int128Refusal::at_number>;
template struct Int128Of<unsigned __int128, Int128Refusal::at_enclosing_end>;
template struct Int128Of<__int128, Int128Refusal::at_number>;
template struct Int128Of<__int128, Int128Refusal::at_enclosing_end>;

}  // namespace vostrel_core::json
