// Value and level encodings of data pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vostrel_core::parquet {

// Decodes exactly `count` values of the RLE/bit-packed hybrid with bit width
// `width` (0..32) from `data`; each value must be <= `max_value`.
// Instantiated for 8-bit levels and 32-bit indices.
template <class T>
Status decode_hybrid(std::string_view data, int width, std::size_t count, std::uint32_t max_value, std::vector<T>& out);

// Levels of a column whose maximum level is 0: bit width 0, so the runs
// carry no value bytes and every level is 0. The runs must cover `count`
// values and use up `data`; bytes left over would be levels this width
// cannot hold.
Status check_zero_levels(std::string_view data, std::size_t count);

// Legacy levels: `count` values of `width` bits packed high bit first.
Status decode_bit_packed_msb(std::string_view data, int width, std::size_t count, std::uint32_t max_value,
                             std::vector<std::uint8_t>& out);

// DELTA_BINARY_PACKED: exactly `count` values of `width_bytes` (4 or 8),
// little-endian into `out`; `data` advances past the stream.
Status decode_delta_binary(std::string_view& data, std::size_t count, int width_bytes, std::string& out);

// The value count a DELTA_BINARY_PACKED stream declares, without decoding it.
Result<std::uint64_t> delta_binary_count(std::string_view data);

// Bit width needed for values up to max_value.
int bit_width_of(std::uint32_t max_value);

}  // namespace vostrel_core::parquet
