#include "core/identity.hpp"

namespace vostrel_core::core {

std::string format_content_id(std::string_view prefix, const blake3::Digest& digest) {
    std::string id;
    id.resize(prefix.size() + 1 + 2 * blake3::kDigestLen);
    id.replace(0, prefix.size(), prefix);
    id[prefix.size()] = '_';
    blake3::write_hex(digest, id.data() + prefix.size() + 1);
    return id;
}

std::string blake3_content_id(std::string_view prefix, std::string_view domain_tag_with_nul,
                              std::string_view payload) {
    blake3::Hasher h;
    h.update(domain_tag_with_nul);
    h.update(payload);
    return format_content_id(prefix, h.finalize());
}

ContentIdHasher::ContentIdHasher(std::string_view domain_tag_with_nul) {
    hasher_.update(domain_tag_with_nul);
}

std::string ContentIdHasher::content_id(std::string_view prefix) const {
    return format_content_id(prefix, hasher_.finalize());
}

}  // namespace vostrel_core::core
