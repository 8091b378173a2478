/*
 * Computes SHA-256 either in one call through hash(), or piecewise through a hasher that owns one
 * EVP context. The context is created by the constructor, started by reset() and fed by update();
 * finalize() reads it through a copy, so more updates may follow. OpenSSL failures all leave
 * through check() or new_ctx() as std::bad_alloc.
 */
#include "platform/hash/sha256.hpp"

#include "platform/hex.hpp"

#include <openssl/evp.h>

#include <new>
#include <utility>

namespace vostrel_core::sha256 {

namespace {

void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

EVP_MD_CTX* new_ctx() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) throw std::bad_alloc();
    return ctx;
}

}  // namespace

Hasher::Hasher() : ctx_(new_ctx()) { reset(); }

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

Hasher::Hasher(Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

void Hasher::reset() {
    // A moved-from hasher holds no context, so reset() gives it a new one and makes it usable
    // again.
    if (!ctx_) ctx_ = new_ctx();
    check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
}

void Hasher::update(std::span<const std::uint8_t> bytes) { check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size())); }

void Hasher::update(std::string_view bytes) { check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size())); }

Digest Hasher::finalize() const {
    // Finishing consumes an EVP context, so finish a copy.
    EVP_MD_CTX* copy = new_ctx();
    Digest d{};
    unsigned int len = 0;
    // The outcome is kept in ok rather than thrown at once, so that the copy is freed before
    // check() can throw.
    int ok = EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, d.data(), &len) == 1;
    EVP_MD_CTX_free(copy);
    check(ok && len == kDigestLen);
    return d;
}

std::string Hasher::finalize_hex() const { return to_hex(finalize()); }

Digest hash(std::span<const std::uint8_t> bytes) {
    Digest d{};
    unsigned int len = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr));
    return d;
}

Digest hash(std::string_view bytes) {
    return hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hash_hex(std::span<const std::uint8_t> bytes) { return to_hex(hash(bytes)); }
std::string hash_hex(std::string_view bytes) { return to_hex(hash(bytes)); }

std::string to_hex(const Digest& digest) { return hex::lower(digest); }

}  // namespace vostrel_core::sha256
