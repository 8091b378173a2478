// Well-formed identities for test records: a prefix, "_" and 64 copies of
// one hexadecimal digit.
#pragma once

#include <string>
#include <string_view>

namespace vostrel_core::testing {

inline std::string sample_id(std::string_view prefix, char digit) {
    return std::string(prefix) + "_" + std::string(64, digit);
}

}  // namespace vostrel_core::testing
