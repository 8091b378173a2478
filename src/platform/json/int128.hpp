// Codecs for 128-bit integer members (u128 and i128 in messages).
#pragma once

#include <string>
#include <string_view>

#include "platform/json/number.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::json {

// Decimal text of a 128-bit value.
std::string int128_text(unsigned __int128 magnitude, bool negative);

struct U128Codec {
    static Status read(Reader& r, unsigned __int128& out);
    static void write(Writer& w, unsigned __int128 v) { w.number_text(int128_text(v, false)); }
};

struct I128Codec {
    static Status read(Reader& r, __int128& out);
    static void write(Writer& w, __int128 v) {
        unsigned __int128 magnitude = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
        w.number_text(int128_text(magnitude, v < 0));
    }
};

}  // namespace vostrel_core::json
