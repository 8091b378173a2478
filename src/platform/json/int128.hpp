// Codecs for 128-bit integer members (u128 and i128 in messages).
#pragma once

#include <string>
#include <string_view>

#include "platform/json/number.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::json {

// Decimal texts of 128-bit values.
std::string u128_text(unsigned __int128 value);
std::string i128_text(__int128 value);

// Where a refusal is positioned: right after the number, as serde_json's own
// 128-bit readers do; or where the enclosing value ends, as a visitor's
// refusal is, naming every value beyond the type "number out of range".
enum class Int128Refusal { at_number, at_enclosing_end };

template <class I, Int128Refusal Where = Int128Refusal::at_number>
struct Int128Of {
    static Status read(Reader& r, I& out);
    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>)
            w.number_text(i128_text(v));
        else
            w.number_text(u128_text(v));
    }
};

using U128Codec = Int128Of<unsigned __int128>;
using I128Codec = Int128Of<__int128>;

}  // namespace vostrel_core::json
