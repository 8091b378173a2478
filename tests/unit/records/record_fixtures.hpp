// Small JSONL texts for the tests of record states.
#pragma once

#include <string>

namespace vostrel_core::testing {

// The lines {"id":from} to {"id":to - 1}.
inline std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "{\"id\":" + std::to_string(i) + "}\n";
    return out;
}

}  // namespace vostrel_core::testing
