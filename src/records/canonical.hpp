// The canonical value encoding of a record written while its line is parsed:
// a visitor for json::Reader that yields the bytes hash_canonical_value feeds
// for the parsed value (repeated members keep the last value, members in
// ascending name order) without building the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.hpp"

namespace vostrel_core::records {

class CanonicalEncoder {
public:
    // Starts a new value; the buffer is kept for the next one. With a
    // prefix, the buffer starts with it.
    void reset(std::string_view prefix = {});
    // The encoding of the value walked since reset().
    std::string_view bytes() const { return std::string_view(out_).substr(base_); }
    // Trades the buffer, the prefix and the encoding, for `other`: the bytes
    // change hands without a copy, and the encoder writes its next value
    // (after reset) into what `other` held.
    void swap_buffer(std::string& other) { out_.swap(other); }

    json::Refusal on_null();
    json::Refusal on_bool(bool value);
    json::Refusal on_number(std::string_view text);
    json::Refusal on_string(std::string_view text);
    json::Refusal begin_array();
    json::Refusal end_array();
    json::Refusal begin_object();
    json::Refusal on_key(std::string_view key);
    json::Refusal end_object();

private:
    struct Frame {
        std::size_t header = 0;  // offset of the type byte
        std::uint64_t count = 0;
        std::size_t first_member = 0;  // into members_, for objects
    };
    // A member's encoding runs from begin to the next member's begin, or to
    // the end of the buffer for the last one.
    struct Member {
        std::size_t begin = 0;
        std::size_t key_size = 0;
    };

    void element();
    void open(char type);
    void put_size(std::size_t at, std::uint64_t n);
    std::string_view key_of(const Member& m) const { return std::string_view(out_).substr(m.begin + 8, m.key_size); }
    std::size_t reorder(std::size_t first, std::size_t end);

    std::string out_;
    std::size_t base_ = 0;  // where the encoding starts, after the prefix
    std::vector<Frame> frames_;
    std::vector<Member> members_;
    std::vector<std::size_t> order_;
    std::string moved_;
};

}  // namespace vostrel_core::records
