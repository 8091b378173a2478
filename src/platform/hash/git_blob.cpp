/*
 * Hashes the blob header when a hasher is built, then the content in stream order through
 * update(), and ends the digest once as hex. The size is hashed first, so the updates must add up
 * to exactly that many bytes for the id to match Git's.
 */
#include "platform/hash/git_blob.hpp"

#include <openssl/evp.h>

#include <new>
#include <utility>

#include "platform/hex.hpp"

namespace vostrel_core::git_blob {

namespace {

void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

}  // namespace

Hasher::Hasher(std::uint64_t size) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw std::bad_alloc();
    check(EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr));
    const std::string header = "blob " + std::to_string(size);
    // A std::string keeps a NUL behind its characters: size 5 hashes "blob 5" plus the NUL, 7
    // bytes.
    check(EVP_DigestUpdate(ctx_, header.c_str(), header.size() + 1));  // with its NUL
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

Hasher::Hasher(Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

void Hasher::update(std::string_view bytes) { check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size())); }

std::string Hasher::finalize_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(ctx_, digest, &len));
    return hex::lower(std::span<const std::uint8_t>(digest, len));
}

}  // namespace vostrel_core::git_blob
