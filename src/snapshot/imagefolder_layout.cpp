/*
 * Splits dataset paths into split, label and remaining path, and recognises image files by name
 * alone, without opening them. parse_imagefolder_path first applies the canonical path rule, so
 * its slash searches can rely on non-empty segments, and then records whether the extension is
 * supported instead of refusing the path.
 */
#include "snapshot/imagefolder_layout.hpp"

#include <string>
#include <string_view>

#include "platform/utf8.hpp"
#include "snapshot/file_inventory.hpp"

namespace vostrel_core::snapshot {

bool has_supported_media_extension(std::string_view path) {
    auto ends_with = [&](std::string_view ext) {
        if (path.size() < ext.size()) return false;
        std::string_view tail = path.substr(path.size() - ext.size());
        // Only the path side is lowered, so each ext passed in must be lowercase.
        for (std::size_t i = 0; i < ext.size(); ++i) {
            char c = tail[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != ext[i]) return false;
        }
        return true;
    };
    return ends_with(".jpg") || ends_with(".jpeg") || ends_with(".png") || ends_with(".webp");
}

Status validate_relative_path(std::string_view path) {
    if (!snapshot::is_canonical_relative_path(path)) return make_error("inventory path must be canonical and relative");
    return {};
}

Result<ParsedImagePath> parse_imagefolder_path(std::string_view path) {
    TRY(validate_relative_path(path));
    std::size_t first = path.find('/');
    // Only the first two slashes divide the path; later ones stay in logical_path. For
    // "train/cat/a/b.jpg", first is 5 and second is 9, giving "train", "cat" and "a/b.jpg".
    std::size_t second = first == std::string_view::npos ? first : path.find('/', first + 1);
    if (second == std::string_view::npos) return make_error("expected <split>/<label>/<file>: " + std::string(path));
    std::string_view split = path.substr(0, first);
    if (split != "test" && split != "train" && split != "val")
        return make_error("unsupported split " + utf8::quote(split) + "; expected one of test, train, val");
    ParsedImagePath parsed;
    parsed.split = std::string(split);
    parsed.label = std::string(path.substr(first + 1, second - first - 1));
    parsed.logical_path = std::string(path.substr(second + 1));
    parsed.supported = has_supported_media_extension(parsed.logical_path);
    return parsed;
}

}  // namespace vostrel_core::snapshot
