/*
 * Turns a record state's pages into one sealed byte string and back, so that a load can skip
 * parsing their JSON. Encoding writes the members in a fixed order; decoding reads them in that
 * same order through one cursor and stops at the first that disagrees with the state or with the
 * current page files. Neither direction reports an error: nullopt tells the caller to do without
 * this form. A change to one side needs the same change to the other.
 */
#include "records/state_cache.hpp"

#include <cstdint>
#include <cstring>

#include "platform/binary_form.hpp"
#include "platform/hash/blake3.hpp"

namespace vostrel_core::records {
namespace {

// Layout: magic, checksum of everything after it, then
//   text record_state_id, u64 clock the page files were proven at,
//   u64 page count, and per page:
//   text page_id, u64 page_index, 5 x u64 page file fingerprint,
//   u64 fact count, facts (32-byte record ID, 32-byte content hash, u64 line).
// Integers little-endian; a text is its u64 length and its bytes.
constexpr std::string_view kMagic = "vostrel-record-state-cache-v2\n";
// 72 bytes with 32-byte digests, so a full page of 50000 facts takes 3600000.
constexpr std::size_t kFactBytes = 2 * blake3::kDigestLen + 8;

using binary_form::Cursor;
using binary_form::get_u64;
using binary_form::put_fingerprint;
using binary_form::put_text;
using binary_form::put_u64;

}  // namespace

std::optional<std::string> encode_state_cache(const JsonlRecordStateBundle& bundle,
                                              std::span<const fs::FileFingerprint> page_files,
                                              std::int64_t recorded_ns) {
    const auto& pages = bundle.pages();
    // The loop reads page_files[i] for each page, so the two must be of equal length.
    if (page_files.size() != pages.size()) return std::nullopt;
    std::string payload;
    payload.reserve(128 + pages.size() * 128 + bundle.state().indexed_records * kFactBytes);
    put_text(payload, bundle.state().record_state_id);
    put_u64(payload, static_cast<std::uint64_t>(recorded_ns));
    put_u64(payload, pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const JsonlRecordPage& page = pages[i];
        put_text(payload, page.page_id);
        put_u64(payload, page.page_index);
        put_fingerprint(payload, page_files[i]);
        put_u64(payload, page.facts.size());
        for (const auto& fact : page.facts) {
            // The form has no place for the letter case, and a page's identity covers its text as
            // written. One upper-case digit therefore gives up the whole state.
            if ((fact.record_id_case | fact.content_hash_case) != 0) return std::nullopt;
            payload.append(reinterpret_cast<const char*>(fact.record_id.data()), fact.record_id.size());
            payload.append(reinterpret_cast<const char*>(fact.content_hash.data()), fact.content_hash.size());
            put_u64(payload, fact.line);
        }
    }
    return binary_form::seal(kMagic, payload);
}

std::optional<std::vector<JsonlRecordPage>> decode_state_cache(std::string_view bytes, const JsonlRecordState& state,
                                                               std::span<const fs::FileFingerprint> page_files) {
    const std::optional<std::string_view> payload = binary_form::open(bytes, kMagic);
    if (!payload) return std::nullopt;

    Cursor in(*payload);
    // A read that yields nothing differs from an engaged optional, so one test covers both a short
    // payload and another value.
    if (in.text() != std::optional<std::string_view>(state.record_state_id)) return std::nullopt;
    const auto recorded_ns = in.u64();
    if (!recorded_ns) return std::nullopt;
    const std::size_t page_count = state.page_ids.size();
    if (in.u64() != std::optional<std::uint64_t>(page_count) || page_files.size() != page_count) return std::nullopt;
    std::vector<JsonlRecordPage> pages(page_count);
    for (std::size_t i = 0; i < page_count; ++i) {
        JsonlRecordPage& page = pages[i];
        if (in.text() != std::optional<std::string_view>(state.page_ids[i])) return std::nullopt;
        if (in.u64() != std::optional<std::uint64_t>(i)) return std::nullopt;
        // An equal fingerprint is not enough: a file changed within the same clock tick could keep
        // it.
        if (in.fingerprint() != std::optional<fs::FileFingerprint>(page_files[i]) ||
            page_files[i].racily_clean(static_cast<std::int64_t>(*recorded_ns)))
            return std::nullopt;
        auto count = in.u64();
        // Checked before the multiplication below, which therefore stays at or under 3600000 and
        // cannot overflow.
        if (!count || *count == 0 || *count > kPageSize) return std::nullopt;
        auto facts = in.take(*count * kFactBytes);
        if (!facts) return std::nullopt;
        page.page_index = i;
        page.page_id = state.page_ids[i];
        // The case members keep their default 0, the one value the encoder lets through.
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
    // Bytes left over mean that the payload is not exactly this layout.
    if (!in.done()) return std::nullopt;
    return pages;
}

}  // namespace vostrel_core::records
