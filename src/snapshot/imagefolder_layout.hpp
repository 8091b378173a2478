// The ImageFolder path layout: <split>/<label>/<file>.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vostrel_core::snapshot {

struct ParsedImagePath {
    std::string split;
    std::string label;
    std::string logical_path;
    bool supported = false;
    bool operator==(const ParsedImagePath&) const = default;
};

// The canonical relative path rule with the inventory's message.
Status validate_relative_path(std::string_view path);
// <split>/<label>/<logical path>; refuses other layouts.
Result<ParsedImagePath> parse_imagefolder_path(std::string_view path);
// Ends in .jpg, .jpeg, .png or .webp, ignoring ASCII case.
bool has_supported_media_extension(std::string_view path);

}  // namespace vostrel_core::snapshot
