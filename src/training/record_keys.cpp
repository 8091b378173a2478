/*
 * Turns the identity inputs gathered so far into keys in two batched hashing passes, the second
 * over inputs built from the digests of the first.
 */
#include "training/record_keys.hpp"

#include "training/record_index.hpp"

namespace vostrel_core::training {

std::span<const RecordKeyLanes::Keys> RecordKeyLanes::hash() {
    auto bytes = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    std::array<std::span<const std::uint8_t>, kRound> inputs;
    blake3::Digest digests[kRound];
    for (std::size_t i = 0; i < pending_; ++i) inputs[i] = bytes(ids_[i]);
    blake3::hash_small_many(std::span(inputs.data(), pending_), digests);
    for (std::size_t i = 0; i < pending_; ++i) {
        keys_[i].id_digest = digests[i];
        training_split_key_input(seed_, digests[i], split_inputs_[i]);
        inputs[i] = bytes(split_inputs_[i]);
    }
    blake3::hash_small_many(std::span(inputs.data(), pending_), digests);
    for (std::size_t i = 0; i < pending_; ++i) keys_[i].split_key = digests[i];
    // The exchange empties the round for the next push while the span keeps the old count; the
    // keys behind it last until a later call overwrites them.
    return std::span(keys_.data(), std::exchange(pending_, 0));
}

}  // namespace vostrel_core::training
