// The identity digests and split keys of many records, hashed side by side:
// each record's identity input is scanned into a slot of the round, and a
// full round shares the SIMD lanes twice, for the identities and then for
// the split keys over them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/hash/blake3.hpp"

namespace vostrel_core::training {

class RecordKeyLanes {
public:
    struct Keys {
        blake3::Digest id_digest;
        blake3::Digest split_key;
    };
    static constexpr std::size_t kRound = 32;

    explicit RecordKeyLanes(std::string_view seed) : seed_(seed) {}

    // Where the next record's identity digest input goes.
    std::string& input() { return ids_[pending_]; }
    // Takes the filled input; true when the round is full and hash() is due.
    bool push() { return ++pending_ == kRound; }
    // The keys of the records pushed since the last call, in push order.
    std::span<const Keys> hash();

private:
    std::string seed_;
    std::array<std::string, kRound> ids_;
    std::array<std::string, kRound> split_inputs_;
    std::array<Keys, kRound> keys_;
    std::size_t pending_ = 0;
};

}  // namespace vostrel_core::training
