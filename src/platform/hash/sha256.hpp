// SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vostrel_core::sha256 {

inline constexpr std::size_t kDigestLen = 32;
using Digest = std::array<std::uint8_t, kDigestLen>;

// Incremental hasher. Allocation failure inside OpenSSL throws std::bad_alloc
// like any other allocation; nothing else can fail.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&& other) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything so far; the hasher stays usable.
    Digest finalize() const;
    std::string finalize_hex() const;
    void reset();

private:
    EVP_MD_CTX* ctx_;
};

Digest hash(std::span<const std::uint8_t> bytes);
Digest hash(std::string_view bytes);
std::string hash_hex(std::span<const std::uint8_t> bytes);
std::string hash_hex(std::string_view bytes);

// Lowercase hexadecimal, most significant nibble of each byte first.
std::string to_hex(const Digest& digest);

}  // namespace vostrel_core::sha256
