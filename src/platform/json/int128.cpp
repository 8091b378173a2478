#include "platform/json/int128.hpp"

namespace vostrel_core::json {

namespace {

// The number at the cursor as sign and magnitude; a fraction or exponent is
// a type error and a magnitude beyond 128 bits is out of range.
Status read_magnitude(Reader& r, std::string_view name, unsigned __int128& magnitude, bool& negative,
                      std::string& text_out) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '-' && (*p < '0' || *p > '9')) return r.invalid_type(name);
    std::string_view text = TRY(r.parse_number_text());
    text_out = std::string(text);
    if (!is_integer_text(text)) {
        auto value = number_as_double(text);
        if (!value) return r.error("number out of range");
        return r.fix(r.custom("invalid type: floating point `" + format_double(*value).value_or("inf") +
                              "`, expected " + std::string(name)));
    }
    negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    magnitude = 0;
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (char c : text) {
        unsigned digit = static_cast<unsigned>(c - '0');
        if (magnitude > (max - digit) / 10) return r.error("number out of range");
        magnitude = magnitude * 10 + digit;
    }
    return {};
}

}  // namespace

std::string int128_text(unsigned __int128 magnitude, bool negative) {
    char digits[40];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    std::string out = negative ? "-" : "";
    while (n > 0) out += digits[--n];
    return out;
}

Status U128Codec::read(Reader& r, unsigned __int128& out) {
    unsigned __int128 magnitude = 0;
    bool negative = false;
    std::string text;
    TRY(read_magnitude(r, "u128", magnitude, negative, text));
    if (negative && magnitude != 0)
        return r.fix(r.custom("invalid value: integer `" + text + "`, expected u128"));
    out = magnitude;
    return {};
}

Status I128Codec::read(Reader& r, __int128& out) {
    unsigned __int128 magnitude = 0;
    bool negative = false;
    std::string text;
    TRY(read_magnitude(r, "i128", magnitude, negative, text));
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 127;
    if (magnitude > (negative ? limit : limit - 1))
        return r.fix(r.custom("invalid value: integer `" + text + "`, expected i128"));
    out = negative ? static_cast<__int128>(-magnitude) : static_cast<__int128>(magnitude);
    return {};
}

}  // namespace vostrel_core::json
