// Canonical JSON numbers and the digests of JSONL records: every written
// form of one decimal value gives one text, and records are hashed by value
// (never through floating point).
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hash/blake3.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::records {

using Digest = blake3::Digest;

// Byte order of digests, compared a word at a time: what operator< gives,
// without a memcmp call per comparison.
struct DigestLess {
    static std::uint64_t word(const Digest& d, std::size_t i) {
        std::uint64_t w;
        std::memcpy(&w, d.data() + 8 * i, sizeof w);
        return __builtin_bswap64(w);
    }
    bool operator()(const Digest& a, const Digest& b) const {
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint64_t x = word(a, i), y = word(b, i);
            if (x != y) return x < y;
        }
        return false;
    }
};

// Domain tags, each with its terminating NUL byte.
inline constexpr std::string_view kRecordIdTag{"vostrel-jsonl-record-id-v1", 27};
inline constexpr std::string_view kRecordContentTag{"vostrel-jsonl-record-v1", 24};

// Significand without leading or trailing zeros, "e", exponent: "1.50" ->
// "15e-1", "-0" -> "0e0", "1e400" -> "1e400". `text` is JSON number text.
std::string canonical_number(std::string_view text);

// The canonical decimal text of a signed decimal integer text (optional sign,
// digits, leading zeros allowed) plus delta.
std::string add_small_to_signed_decimal(std::string_view text, std::int64_t delta);

// Numeric order of two canonical number texts.
std::strong_ordering compare_canonical_numbers(std::string_view a, std::string_view b);
// Numeric order of two JSON number texts.
std::strong_ordering compare_json_numbers(std::string_view a, std::string_view b);

// "b1"/"b0", "n" + canonical number, "s" + string bytes; none for null,
// arrays and objects.
std::optional<std::string> canonical_scalar_key(const json::Value& value);

enum class RecordIdKind { number, string };

// The record identity digest of a key of the given kind, from its payload:
// a number's canonical text or a string's bytes.
Digest record_id_hash(RecordIdKind kind, std::string_view payload);

// The record identity digest of an id member, from its JSON type and its
// text (the number text, or the string's value): numbers by canonical text,
// strings that are not blank by their exact bytes; none otherwise.
std::optional<Digest> record_id_digest(json::Type type, std::string_view text);
// The same for an id value.
std::optional<Digest> jsonl_record_id_digest(const json::Value& value);

// The bytes those digests hash, into `out`: for hashing many side by side.
// False where record_id_digest gives none. A content digest hashes
// kRecordContentTag and the canonical value encoding (CanonicalEncoder).
bool record_id_hash_input(json::Type type, std::string_view text, std::string& out);

// Feeds the canonical value encoding of `value` into the hasher. Object
// members are encoded in ascending byte order of their names.
void hash_canonical_value(blake3::Hasher& hasher, const json::Value& value);

// The record content digest of a whole record.
Digest canonical_record_digest(const json::Value& record);

// "rid_" + hex of a record identity digest; "record_" + hex of a content digest.
std::string record_id_text(const Digest& digest);
std::string record_content_text(const Digest& digest);

}  // namespace vostrel_core::records
