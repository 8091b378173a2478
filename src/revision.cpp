/*
 * Checks the form of identifiers and the byte length of text fields, without hashing or decoding
 * anything.
 */
#include "revision.hpp"

#include <string>

namespace vostrel_core::revision {

Status validate_content_id(std::string_view value, std::string_view prefix, std::string_view label) {
    // The length test comes first because it keeps the index of the underscore in range. With
    // prefix "review", "reviews_1" fails here since position 6 holds "s"; a bare "review_" passes
    // and fails on its empty digest.
    if (value.size() < prefix.size() + 1 || value.substr(0, prefix.size()) != prefix ||
        value[prefix.size()] != '_')
        return make_error(std::string(label) + " has an invalid prefix");
    std::string_view digest = value.substr(prefix.size() + 1);
    bool valid = digest.size() == 64;
    for (std::size_t i = 0; valid && i < digest.size(); ++i) {
        char c = digest[i];
        valid = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (!valid) return make_error(std::string(label) + " must contain a 64-character lowercase hexadecimal digest");
    return {};
}

Status validate_string(std::string_view value, std::string_view label) {
    if (value.empty() || value.size() > kMaxStringBytes)
        return make_error(std::string(label) + " must contain 1 to " + std::to_string(kMaxStringBytes) +
                          " UTF-8 bytes");
    return {};
}

}  // namespace vostrel_core::revision
