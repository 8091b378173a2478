// Page decompression. Every codec writes only into the declared size and
// must produce exactly that many bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/parquet/metadata.hpp"

namespace vostrel_core::parquet {

bool codec_supported(std::int32_t codec);

// Decompresses `input` into out[0, expected); fails when the stream yields
// fewer or more bytes.
Status decompress(Codec codec, std::string_view input, char* out, std::size_t expected);

}  // namespace vostrel_core::parquet
