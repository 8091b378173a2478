// Unicode normalization and case folding of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace vostrel_core::unicode {

// Normalization Form C of valid UTF-8.
std::string to_nfc(std::string_view bytes);

// Full case folding (statuses C and F) of valid UTF-8.
std::string fold_case_full(std::string_view bytes);

}  // namespace vostrel_core::unicode
