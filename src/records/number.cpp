/*
 * Reduces each JSON number to one canonical text, its significant digits, an "e" and a decimal
 * exponent, so that numbers of equal value compare and hash alike however they were spelled.
 * Exponents are added and compared as decimal text, so one with more digits than a machine integer
 * holds still works. Ordering, scalar keys, record id digests and record content digests are all
 * built on that canonical text. An id is hashed with a tag for its kind, while a whole record is
 * hashed by a recursive walk that does not depend on the order of object members.
 */
#include "records/number.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::records {
namespace {

// Zero in any length, such as "000", becomes the empty text, which callers test for.
std::string_view strip_leading_zeros(std::string_view digits) {
    std::size_t i = 0;
    while (i < digits.size() && digits[i] == '0') ++i;
    return digits.substr(i);
}

// Magnitudes as decimal texts without leading zeros.
std::strong_ordering compare_magnitudes(std::string_view a, std::string_view b) {
    // Without leading zeros the longer text is the larger number, and texts of equal length order
    // as their digits do. A leading zero would break this: "010" would rank above "9" rightly, but
    // also above "99".
    if (a.size() != b.size()) return a.size() <=> b.size();
    int c = a.compare(b);
    return c <=> 0;
}

// Adds from the last digit, building the sum backwards and reversing it at the end. The loop runs
// on while a carry is left: 95 + 7 pushes 2, 0 and then the carry 1, which reverses to "102".
std::string add_magnitudes(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(std::max(a.size(), b.size()) + 1);
    int carry = 0;
    for (std::size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
        int d = carry;
        if (i < a.size()) d += a[a.size() - 1 - i] - '0';
        if (i < b.size()) d += b[b.size() - 1 - i] - '0';
        out.push_back(static_cast<char>('0' + d % 10));
        carry = d / 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// a - b for magnitudes with a > b.
std::string subtract_magnitudes(std::string_view a, std::string_view b) {
    std::string out(a);
    int borrow = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[out.size() - 1 - i];
        // May go as low as -10, hence the + 10 below. For 100 - 1 the digits become 9, 9 and 0
        // from the right, and "099" is then stripped to "99".
        int d = (c - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
        borrow = d < 0;
        c = static_cast<char>('0' + (d + 10) % 10);
    }
    std::string_view rest = strip_leading_zeros(out);
    return rest.empty() ? std::string("0") : std::string(rest);
}

// Order of two canonical signed decimal integer texts.
std::strong_ordering compare_signed(std::string_view a, std::string_view b) {
    bool an = !a.empty() && a[0] == '-', bn = !b.empty() && b[0] == '-';
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    // The flags serve as counts here: substr(1) drops the minus sign, substr(0) keeps the whole
    // text. For two negatives the order is turned round, so -12 is less than -3 although 12 is
    // greater than 3.
    auto m = compare_magnitudes(a.substr(an), b.substr(bn));
    return an ? 0 <=> m : m;
}

struct Parts {
    bool negative;
    std::string_view digits;
    std::string_view exponent;
};

// The views point into the given text, which must outlive the result. A text without an "e" gets
// the exponent "0".
Parts split_canonical(std::string_view text) {
    Parts p{false, text, "0"};
    if (!text.empty() && text[0] == '-') {
        p.negative = true;
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    p.digits = text.substr(0, e);
    if (e != std::string_view::npos) p.exponent = text.substr(e + 1);
    return p;
}

// Writes the most significant byte first, whatever the machine's own byte order, so that digests
// agree across platforms.
void put_u64(blake3::Hasher& hasher, std::uint64_t n) {
    char bytes[8];
    for (int i = 7; i >= 0; --i, n >>= 8) bytes[i] = static_cast<char>(n & 0xFF);
    hasher.update(std::string_view(bytes, 8));
}

// The length goes first so that neighbouring texts cannot run together: "ab", "c" and "a", "bc"
// feed different bytes.
void put_text(blake3::Hasher& hasher, std::string_view text) {
    put_u64(hasher, text.size());
    hasher.update(text);
}

std::string prefixed_hex(std::string_view prefix, const Digest& digest) {
    std::string out(prefix);
    out.resize(prefix.size() + 2 * blake3::kDigestLen);
    blake3::write_hex(digest, out.data() + prefix.size());
    return out;
}

}  // namespace

// Expects a valid JSON number. The point is dropped and trailing zeros are cut, and the exponent
// makes up for both: 1.50 has two fraction digits and the digits 150, one zero is cut, and 0 + 1 -
// 2 gives "15e-1". Likewise 100 and 1E+2 both give "1e2".
std::string canonical_number(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    auto e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    std::string_view exponent = e == std::string_view::npos ? std::string_view("0") : text.substr(e + 1);
    std::int64_t fraction = 0;
    std::string digits;
    digits.reserve(mantissa.size());
    if (auto dot = mantissa.find('.'); dot != std::string_view::npos)
        fraction = static_cast<std::int64_t>(mantissa.size() - dot - 1);
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    std::string_view significant = strip_leading_zeros(digits);
    // Zero has a single form: its sign and exponent are dropped, so -0.0 and 0e7 are both "0e0".
    if (significant.empty()) return "0e0";
    std::size_t last = significant.find_last_not_of('0');
    auto trailing = static_cast<std::int64_t>(significant.size() - last - 1);
    significant = significant.substr(0, last + 1);
    std::string out;
    out.reserve(significant.size() + exponent.size() + 4);
    if (negative) out.push_back('-');
    out.append(significant);
    out.push_back('e');
    out.append(add_small_to_signed_decimal(exponent, trailing - fraction));
    return out;
}

// Adds delta to an integer text of any length, with an optional sign and leading zeros. The result
// has no plus sign, no leading zeros and no "-0", which compare_signed relies on.
std::string add_small_to_signed_decimal(std::string_view text, std::int64_t delta) {
    bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    std::string_view magnitude = strip_leading_zeros(text);
    if (delta == 0) {
        if (magnitude.empty()) return "0";
        return negative ? "-" + std::string(magnitude) : std::string(magnitude);
    }
    if (magnitude.empty()) return std::to_string(delta);
    bool delta_negative = delta < 0;
    // Negated as unsigned, because the lowest int64 has no positive counterpart.
    std::uint64_t abs_delta =
        delta_negative ? 0 - static_cast<std::uint64_t>(delta) : static_cast<std::uint64_t>(delta);
    std::string delta_text = std::to_string(abs_delta);
    // With equal signs the magnitudes add up and the sign stays. Otherwise the smaller magnitude
    // is taken from the larger, whose sign the result carries.
    if (negative == delta_negative) {
        std::string sum = add_magnitudes(magnitude, delta_text);
        return negative ? "-" + sum : sum;
    }
    auto order = compare_magnitudes(magnitude, delta_text);
    if (order == 0) return "0";
    if (order > 0) {
        std::string diff = subtract_magnitudes(magnitude, delta_text);
        return negative ? "-" + diff : diff;
    }
    // Cannot overflow: the magnitude is below abs_delta here. For "3" and a delta of -10 this
    // gives 10 - 3 and the sign of delta, "-7".
    std::uint64_t small = std::stoull(std::string(magnitude));
    std::string diff = std::to_string(abs_delta - small);
    return delta_negative ? "-" + diff : diff;
}

// Both texts must come from canonical_number, since zero is recognised by its digits being exactly
// "0".
std::strong_ordering compare_canonical_numbers(std::string_view a, std::string_view b) {
    Parts x = split_canonical(a), y = split_canonical(b);
    // Zero is settled before the exponents are looked at: "0e0" would get the adjusted exponent 1
    // and rank above 0.05, "5e-2", whose adjusted exponent is -1.
    bool x_zero = x.digits == "0", y_zero = y.digits == "0";
    if (x_zero && y_zero) return std::strong_ordering::equal;
    if (x_zero) return y.negative ? std::strong_ordering::greater : std::strong_ordering::less;
    if (y_zero) return x.negative ? std::strong_ordering::less : std::strong_ordering::greater;
    if (x.negative != y.negative) return x.negative ? std::strong_ordering::less : std::strong_ordering::greater;
    // Magnitude 0.d1d2... x 10^adjusted.
    std::string x_adjusted = add_small_to_signed_decimal(x.exponent, static_cast<std::int64_t>(x.digits.size()));
    std::string y_adjusted = add_small_to_signed_decimal(y.exponent, static_cast<std::int64_t>(y.digits.size()));
    auto magnitude = compare_signed(x_adjusted, y_adjusted);
    // With equal adjusted exponents the digits line up from the first, and the shorter text counts
    // as padded with zeros. For 100 and 150, "1e2" and "15e1", both exponents adjust to 3, the
    // first digits match, and then the padding 0 is below 5.
    if (magnitude == 0) {
        std::size_t n = std::max(x.digits.size(), y.digits.size());
        for (std::size_t i = 0; i < n && magnitude == 0; ++i) {
            char dx = i < x.digits.size() ? x.digits[i] : '0';
            char dy = i < y.digits.size() ? y.digits[i] : '0';
            magnitude = dx <=> dy;
        }
    }
    return x.negative ? 0 <=> magnitude : magnitude;
}

std::strong_ordering compare_json_numbers(std::string_view a, std::string_view b) {
    return compare_canonical_numbers(canonical_number(a), canonical_number(b));
}

// The leading letter keeps the types apart: the number 1 gives "n1e0" while the string "1e0" gives
// "s1e0". Null, arrays, objects and raw values have no key.
std::optional<std::string> canonical_scalar_key(const json::Value& value) {
    switch (value.type()) {
        case json::Type::boolean:
            return value.as_bool() ? "b1" : "b0";
        case json::Type::number:
            return "n" + canonical_number(value.as_number_text());
        case json::Type::string:
            return "s" + value.as_string();
        default:
            return std::nullopt;
    }
}

namespace {

std::string_view record_id_kind_tag(RecordIdKind kind) {
    // The length is spelled out because a view made from the literal alone would stop at the NUL,
    // which is part of the tag and ends the kind before the payload.
    return kind == RecordIdKind::number ? std::string_view("number\0", 7) : std::string_view("string\0", 7);
}

// The hashed bytes of a key, in order, into `put`: one layout for the single
// digest and for the input of the batched one.
template <class Put>
void put_record_id(RecordIdKind kind, std::string_view payload, Put&& put) {
    put(kRecordIdTag);
    put(record_id_kind_tag(kind));
    put(payload);
}

// The key an id member hashes as; a number's canonical text is kept in
// `canonical`. None for ids without an identity.
std::optional<std::pair<RecordIdKind, std::string_view>> record_id_key(json::Type type, std::string_view text,
                                                                       std::string& canonical) {
    if (type == json::Type::number) {
        // The returned view points into `canonical`, so the caller has to keep that string alive
        // until the key is hashed.
        canonical = canonical_number(text);
        return std::pair(RecordIdKind::number, std::string_view(canonical));
    }
    // A string id of white space alone has no identity, but any other string is hashed untrimmed,
    // so " a" and "a" are different ids.
    if (type == json::Type::string && !utf8::trim_white_space(text).empty())
        return std::pair(RecordIdKind::string, text);
    return std::nullopt;
}

}  // namespace

Digest record_id_hash(RecordIdKind kind, std::string_view payload) {
    blake3::Hasher hasher;
    put_record_id(kind, payload, [&](std::string_view bytes) { hasher.update(bytes); });
    return hasher.finalize();
}

// The ids 1 and 1.0 share a digest, as both are "1e0", while the string "1" gets another through
// its kind tag.
std::optional<Digest> record_id_digest(json::Type type, std::string_view text) {
    std::string canonical;
    auto key = record_id_key(type, text, canonical);
    if (!key) return std::nullopt;
    return record_id_hash(key->first, key->second);
}

std::optional<Digest> jsonl_record_id_digest(const json::Value& value) {
    if (value.is_number()) return record_id_digest(json::Type::number, value.as_number_text());
    if (value.is_string()) return record_id_digest(json::Type::string, value.as_string());
    return std::nullopt;
}

// Replaces what `out` held with the very bytes record_id_hash feeds its hasher, so hashing them
// gives the same digest. Without an identity it returns false and leaves `out` as it was.
bool record_id_hash_input(json::Type type, std::string_view text, std::string& out) {
    std::string canonical;
    auto key = record_id_key(type, text, canonical);
    if (!key) return false;
    out.clear();
    put_record_id(key->first, key->second, [&](std::string_view bytes) { out.append(bytes); });
    return true;
}

// Each value starts with a letter for its type, and strings, arrays and objects also give their
// size before their content, so that nesting shows in the bytes: [[1],2] and [[1,2]] differ.
// Changing a letter or the layout changes the digests.
void hash_canonical_value(blake3::Hasher& hasher, const json::Value& value) {
    switch (value.type()) {
        case json::Type::null:
            hasher.update("n");
            break;
        case json::Type::boolean:
            hasher.update(value.as_bool() ? "t" : "f");
            break;
        case json::Type::number:
            hasher.update("d");
            hasher.update(canonical_number(value.as_number_text()));
            break;
        case json::Type::string:
            hasher.update("s");
            put_text(hasher, value.as_string());
            break;
        case json::Type::array:
            hasher.update("a");
            put_u64(hasher, value.as_array().size());
            for (const auto& element : value.as_array()) hash_canonical_value(hasher, element);
            break;
        case json::Type::object: {
            const auto& members = value.as_object().members();
            hasher.update("o");
            put_u64(hasher, members.size());
            auto by_name = [](const json::Member& a, const json::Member& b) { return a.key < b.key; };
            // Members already in name order are hashed in place, without building the pointer list
            // below. Both paths must feed the same bytes.
            if (std::is_sorted(members.begin(), members.end(), by_name)) {
                for (const auto& m : members) {
                    put_text(hasher, m.key);
                    hash_canonical_value(hasher, m.value);
                }
                break;
            }
            std::vector<const json::Member*> order;
            order.reserve(members.size());
            for (const auto& m : members) order.push_back(&m);
            // Sorts pointers, leaving the record itself as it is. The sort is stable so that
            // members of equal name keep their given order, as they do on the path above.
            std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) { return by_name(*a, *b); });
            for (const auto* m : order) {
                put_text(hasher, m->key);
                hash_canonical_value(hasher, m->value);
            }
            break;
        }
        case json::Type::raw: {
            // Raw text is parsed and hashed as the value it spells, so a record hashes the same
            // whether a part of it was parsed before or not. Text that does not parse hashes as a
            // default json::Value.
            auto parsed = json::Reader(value.as_raw_text()).read_value();
            hash_canonical_value(hasher, parsed.ok() ? *parsed : json::Value());
            break;
        }
    }
}

Digest canonical_record_digest(const json::Value& record) {
    blake3::Hasher hasher;
    hasher.update(kRecordContentTag);
    hash_canonical_value(hasher, record);
    return hasher.finalize();
}

std::string record_id_text(const Digest& digest) { return prefixed_hex("rid_", digest); }
std::string record_content_text(const Digest& digest) { return prefixed_hex("record_", digest); }

}  // namespace vostrel_core::records
