#include "records/state_cache.hpp"

#include <cstdint>
#include <cstring>

#include "platform/hash/blake3.hpp"

namespace vostrel_core::records {
namespace {

// Layout: magic, checksum of everything after it, then
//   text record_state_id, u64 page count, and per page:
//   text page_id, u64 page_index, 5 x u64 page file fingerprint,
//   u64 fact count, facts (32-byte record ID, 32-byte content hash, u64 line).
// Integers little-endian; a text is its u64 length and its bytes.
constexpr std::string_view kMagic = "vostrel-record-state-cache-v1\n";
constexpr std::size_t kFactBytes = 2 * blake3::kDigestLen + 8;

void put_u64(std::string& out, std::uint64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    out.append(bytes, 8);
}

std::uint64_t get_u64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

void put_text(std::string& out, std::string_view text) {
    put_u64(out, text.size());
    out.append(text);
}

void put_fingerprint(std::string& out, const fs::FileFingerprint& f) {
    put_u64(out, f.device);
    put_u64(out, f.inode);
    put_u64(out, f.size);
    put_u64(out, static_cast<std::uint64_t>(f.mtime_ns));
    put_u64(out, static_cast<std::uint64_t>(f.ctime_ns));
}

// Reads the payload front to back; every take fails past its end.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : rest_(bytes) {}
    bool done() const { return rest_.empty(); }
    std::optional<std::string_view> take(std::size_t n) {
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
        fs::FileFingerprint f;
        auto device = u64(), inode = u64(), size = u64(), mtime = u64(), ctime = u64();
        if (!device || !inode || !size || !mtime || !ctime) return std::nullopt;
        f.device = *device;
        f.inode = *inode;
        f.size = *size;
        f.mtime_ns = static_cast<std::int64_t>(*mtime);
        f.ctime_ns = static_cast<std::int64_t>(*ctime);
        return f;
    }

private:
    std::string_view rest_;
};

}  // namespace

std::optional<std::string> encode_state_cache(const JsonlRecordStateBundle& bundle,
                                              std::span<const fs::FileFingerprint> page_files) {
    const auto& pages = bundle.pages();
    if (page_files.size() != pages.size()) return std::nullopt;
    std::string payload;
    payload.reserve(128 + pages.size() * 128 + bundle.state().indexed_records * kFactBytes);
    put_text(payload, bundle.state().record_state_id);
    put_u64(payload, pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const JsonlRecordPage& page = pages[i];
        put_text(payload, page.page_id);
        put_u64(payload, page.page_index);
        put_fingerprint(payload, page_files[i]);
        put_u64(payload, page.facts.size());
        for (const auto& fact : page.facts) {
            if ((fact.record_id_case | fact.content_hash_case) != 0) return std::nullopt;
            payload.append(reinterpret_cast<const char*>(fact.record_id.data()), fact.record_id.size());
            payload.append(reinterpret_cast<const char*>(fact.content_hash.data()), fact.content_hash.size());
            put_u64(payload, fact.line);
        }
    }
    const blake3::Digest checksum = blake3::hash(payload);
    std::string out;
    out.reserve(kMagic.size() + checksum.size() + payload.size());
    out.append(kMagic);
    out.append(reinterpret_cast<const char*>(checksum.data()), checksum.size());
    out.append(payload);
    return out;
}

std::optional<std::vector<JsonlRecordPage>> decode_state_cache(std::string_view bytes, const JsonlRecordState& state,
                                                               std::span<const fs::FileFingerprint> page_files) {
    if (bytes.size() < kMagic.size() + blake3::kDigestLen || !bytes.starts_with(kMagic)) return std::nullopt;
    bytes.remove_prefix(kMagic.size());
    const std::string_view payload = bytes.substr(blake3::kDigestLen);
    const blake3::Digest checksum = blake3::hash(payload);
    if (std::memcmp(checksum.data(), bytes.data(), checksum.size()) != 0) return std::nullopt;

    Cursor in(payload);
    if (in.text() != std::optional<std::string_view>(state.record_state_id)) return std::nullopt;
    const std::size_t page_count = state.page_ids.size();
    if (in.u64() != std::optional<std::uint64_t>(page_count) || page_files.size() != page_count) return std::nullopt;
    std::vector<JsonlRecordPage> pages(page_count);
    for (std::size_t i = 0; i < page_count; ++i) {
        JsonlRecordPage& page = pages[i];
        if (in.text() != std::optional<std::string_view>(state.page_ids[i])) return std::nullopt;
        if (in.u64() != std::optional<std::uint64_t>(i)) return std::nullopt;
        if (in.fingerprint() != std::optional<fs::FileFingerprint>(page_files[i])) return std::nullopt;
        auto count = in.u64();
        if (!count || *count == 0 || *count > kPageSize) return std::nullopt;
        auto facts = in.take(*count * kFactBytes);
        if (!facts) return std::nullopt;
        page.page_index = i;
        page.page_id = state.page_ids[i];
        page.facts.resize(*count);
        const char* p = facts->data();
        for (auto& fact : page.facts) {
            std::memcpy(fact.record_id.data(), p, fact.record_id.size());
            std::memcpy(fact.content_hash.data(), p + blake3::kDigestLen, fact.content_hash.size());
            fact.line = get_u64(p + 2 * blake3::kDigestLen);
            p += kFactBytes;
        }
        if (!page.validate_fields()) return std::nullopt;
    }
    if (!in.done()) return std::nullopt;
    return pages;
}

}  // namespace vostrel_core::records
