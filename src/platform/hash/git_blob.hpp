// Git's blob object id: SHA-1 over "blob <size>\0" and the content, over
// OpenSSL's EVP interface, computed while the content streams by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vostrel_core::git_blob {

class Hasher {
public:
    // The header carries the size, so it is known before the first byte.
    // Allocation failure inside OpenSSL throws std::bad_alloc.
    explicit Hasher(std::uint64_t size);
    ~Hasher();
    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&& other) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::string_view bytes);
    // 40 lowercase hexadecimal digits; the hasher is spent afterwards.
    std::string finalize_hex();

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace vostrel_core::git_blob
