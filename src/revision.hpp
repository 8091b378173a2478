// Dataset revisions and the validators every record reader applies to its fields.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error.hpp"

namespace vostrel_core::revision {

// Upper byte bound of validated free-text fields.
inline constexpr std::size_t kMaxStringBytes = 4096;

// Accepts exactly prefix, "_" and 64 digits of 0-9a-f; the label names the
// field in the message.
Status validate_content_id(std::string_view value, std::string_view prefix, std::string_view label);

// Accepts 1 to 4096 bytes; only the byte length counts.
Status validate_string(std::string_view value, std::string_view label);

}  // namespace vostrel_core::revision
