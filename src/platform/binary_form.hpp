// Private binary files: a magic line, a BLAKE3 checksum of the payload and
// the payload, little-endian integers and length-prefixed texts, read front
// to back by a cursor whose every take fails past the end.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/fingerprint.hpp"
#include "platform/hash/blake3.hpp"

namespace vostrel_core::binary_form {

// Shifting makes the byte order independent of the host: 0x0102 is written as 02 01 and six zero
// bytes.
inline void put_u64(std::string& out, std::uint64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    out.append(bytes, 8);
}

// Reads eight bytes without a length check, so the caller must have them; Cursor::u64 takes them
// first.
inline std::uint64_t get_u64(const char* p) {
    std::uint64_t v = 0;
    // Without the unsigned char cast, a byte of 0x80 or more could sign-extend and set all the
    // higher bits.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// The length counts bytes and there is no terminator, so the text may contain NUL; "ab" takes 8 +
// 2 bytes.
inline void put_text(std::string& out, std::string_view text) {
    put_u64(out, text.size());
    out.append(text);
}

// Five integers, 40 bytes, in the order that Cursor::fingerprint reads them.
inline void put_fingerprint(std::string& out, const fs::FileFingerprint& f) {
    put_u64(out, f.device);
    put_u64(out, f.inode);
    put_u64(out, f.size);
    put_u64(out, static_cast<std::uint64_t>(f.mtime_ns));
    put_u64(out, static_cast<std::uint64_t>(f.ctime_ns));
}

// Holds a view, not a copy, so the bytes must outlive the cursor and the views it returns.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : rest_(bytes) {}
    bool done() const { return rest_.empty(); }
    std::string_view rest() const { return rest_; }
    std::optional<std::string_view> take(std::size_t n) {
        // A failed take consumes nothing. In text(), though, the length before it has already been
        // consumed.
        if (n > rest_.size()) return std::nullopt;
        std::string_view out = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return out;
    }
    std::optional<std::uint64_t> u64() {
        auto bytes = take(8);
        if (!bytes) return std::nullopt;
        return get_u64(bytes->data());
    }
    std::optional<std::string_view> text() {
        auto size = u64();
        if (!size) return std::nullopt;
        return take(*size);
    }
    std::optional<fs::FileFingerprint> fingerprint() {
        // Declarators are evaluated left to right, which keeps the reads in file order.
        auto device = u64(), inode = u64(), size = u64(), mtime = u64(), ctime = u64();
        if (!device || !inode || !size || !mtime || !ctime) return std::nullopt;
        return fs::FileFingerprint{*device, *inode, *size, static_cast<std::int64_t>(*mtime),
                                   static_cast<std::int64_t>(*ctime)};
    }

private:
    std::string_view rest_;
};

// The file: magic, checksum, payload.
inline std::string seal(std::string_view magic, std::string_view payload) {
    // The checksum covers the payload alone; the magic is compared directly in open().
    const blake3::Digest checksum = blake3::hash(payload);
    std::string out;
    out.reserve(magic.size() + checksum.size() + payload.size());
    out.append(magic);
    out.append(reinterpret_cast<const char*>(checksum.data()), checksum.size());
    out.append(payload);
    return out;
}

// The payload of a whole, undamaged file of this magic; nullopt otherwise.
inline std::optional<std::string_view> open(std::string_view bytes, std::string_view magic) {
    // The length test comes first so that the substr below cannot start past the end.
    if (bytes.size() < magic.size() + blake3::kDigestLen || !bytes.starts_with(magic)) return std::nullopt;
    bytes.remove_prefix(magic.size());
    const std::string_view payload = bytes.substr(blake3::kDigestLen);
    const blake3::Digest checksum = blake3::hash(payload);
    if (std::memcmp(checksum.data(), bytes.data(), checksum.size()) != 0) return std::nullopt;
    return payload;
}

}  // namespace vostrel_core::binary_form
