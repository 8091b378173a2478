/*
 * Turns tagged payloads into printable identities; the one-shot function runs through the
 * incremental hasher, so both give the same result for the same bytes.
 */
#include "core/identity.hpp"

#include <algorithm>

namespace vostrel_core::core {

std::string format_content_id(std::string_view prefix, const blake3::Digest& digest) {
    std::string id;
    // Prefix "rev" needs 3 + 1 + 64 = 68 characters.
    id.resize(prefix.size() + 1 + 2 * blake3::kDigestLen);
    id.replace(0, prefix.size(), prefix);
    id[prefix.size()] = '_';
    blake3::write_hex(digest, id.data() + prefix.size() + 1);
    return id;
}

std::string blake3_content_id(const IdentityKind& kind, std::string_view payload) {
    ContentIdHasher h(kind);
    h.update(payload);
    return h.content_id();
}

// Hashing the tag first keeps equal payloads under different tags from sharing a digest.
ContentIdHasher::ContentIdHasher(const IdentityKind& kind) : prefix_(kind.prefix) { hasher_.update(kind.tag); }

std::string ContentIdHasher::content_id() const { return format_content_id(prefix_, hasher_.finalize()); }

bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    // No early exit, so the loop vectorises.
    bool ok = true;
    for (char c : text) ok &= (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    return ok;
}

}  // namespace vostrel_core::core
