/*
 * Builds serde-style error wording and reads the scalars, strings and enum names that the header's
 * codecs delegate here. Each reader peeks at the first byte after whitespace and picks its error
 * from that: end of input, wrong type, or a parse that goes ahead. Nothing is consumed before that
 * choice, so a type error is raised with the cursor still on the offending value. Results travel
 * through out parameters, and failures return early as a Status that the calling codec passes up.
 */
#include "platform/json/record.hpp"

namespace vostrel_core::json {

// Callers handle an empty list themselves, because here it would yield just "one of " with nothing
// after it.
std::string one_of(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names) {
    std::string out = "unknown field `" + std::string(key) + "`, ";
    return out + (names.empty() ? "there are no fields" : "expected " + one_of(names));
}

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, ";
    return out + (names.empty() ? "there are no variants" : "expected " + one_of(names));
}

namespace detail {

// `expected` is the full table size, even when trailing fields may be cut off; `got` counts the
// elements read before the array ended.
std::string invalid_length_message(std::size_t got, std::string_view record, std::size_t expected) {
    return "invalid length " + std::to_string(got) + ", expected struct " + std::string(record) + " with " +
           std::to_string(expected) + (expected == 1 ? " element" : " elements");
}

}  // namespace detail

Status read_integer(Reader& r, std::string_view name, std::int64_t min, std::uint64_t max, std::int64_t& out_signed,
                    std::uint64_t& out_unsigned) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '-' && (*p < '0' || *p > '9')) return r.invalid_type(name);
    ParsedNumber n = TRY(r.parse_number());
    std::string unexpected;
    // For u8 the bounds are 0 and 255, so 256 is refused in the u64 branch and -1 in the i64
    // branch.
    switch (n.kind) {
        case ParsedNumber::u64:
            if (n.u <= max) {
                out_unsigned = n.u;
                // Signed callers pass a max no greater than INT64_MAX, so the cast keeps their
                // value; unsigned callers ignore out_signed.
                out_signed = static_cast<std::int64_t>(n.u);
                return {};
            }
            return r.fix(r.custom("invalid value: " + unexpected_number(n) + ", expected " + std::string(name)));
        case ParsedNumber::i64:
            if (n.i >= min) {
                out_signed = n.i;
                return {};
            }
            return r.fix(r.custom("invalid value: " + unexpected_number(n) + ", expected " + std::string(name)));
        // Even a whole value such as 1.0 is a type error here, not a range error.
        case ParsedNumber::f64:
            break;
    }
    return r.fix(r.custom("invalid type: " + unexpected_number(n) + ", expected " + std::string(name)));
}

Status Codec<bool>::read(Reader& r, bool& out) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p == 't' || *p == 'f') {
        r.eat();
        // The first letter is already eaten, so only the rest of the word is matched.
        TRY(r.parse_ident(*p == 't' ? "rue" : "alse"));
        out = *p == 't';
        return {};
    }
    return r.invalid_type("a boolean");
}

Status read_text(Reader& r, std::string& out, const Limit& limit) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '"') return r.invalid_type("a string");
    r.eat();
    std::string scratch;
    auto s = TRY(r.parse_string(scratch));
    // Exactly limit.max bytes still pass. The error is returned without fix, leaving its position
    // to the enclosing container or to decode.
    if (s.size() > limit.max) return r.custom(limit.message);
    out.assign(s);
    return {};
}

Status Codec<double>::read(Reader& r, double& out) {
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    if (*p != '-' && (*p < '0' || *p > '9')) return r.invalid_type("f64");
    ParsedNumber n = TRY(r.parse_number());
    switch (n.kind) {
        case ParsedNumber::u64:
            // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
            out = static_cast<double>(n.u);
            break;
        case ParsedNumber::i64:
            out = static_cast<double>(n.i);
            break;
        case ParsedNumber::f64:
            out = n.f;
            break;
    }
    return {};
}

Status Codec<Value>::read(Reader& r, Value& out) {
    out = TRY(r.read_value());
    return {};
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

Status read_enum_index(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
    // Sets index as soon as the name matches, so in the object form index may already be written
    // when a later step fails.
    auto find = [&](std::string_view name) -> Status {
        if (auto found = find_name(names, name)) {
            index = *found;
            return {};
        }
        return r.fix(r.custom(unknown_variant_message(name, names)));
    };
    auto p = r.peek_nonspace();
    if (!p) return r.peek_error("EOF while parsing a value");
    std::string scratch;
    if (*p == '"') {
        r.eat();
        return find(TRY(r.parse_string(scratch)));
    }
    // EnumOf screens out other types first with its own expected text; Codec<E> relies on this
    // refusal.
    if (*p != '{') return r.peek_error("expected value");
    // {"variant": null}, the externally tagged form of a unit variant.
    TRY(r.enter());
    r.eat();
    // The lambda catches the early returns of TRY, so leave() balances enter() on failure too.
    Status body = [&]() -> Status {
        auto q = r.peek_nonspace();
        if (!q) return r.peek_error("EOF while parsing a value");
        if (*q != '"') return r.invalid_type("variant identifier");
        r.eat();
        TRY(find(TRY(r.parse_string(scratch))));
        TRY(r.object_colon());
        auto v = r.peek_nonspace();
        if (!v) return r.peek_error("EOF while parsing a value");
        if (*v != 'n') return r.invalid_type("unit variant");
        r.eat();
        return r.parse_ident("ull");
    }();
    r.leave();
    TRY(std::move(body));
    // Only one member is allowed: in {"a": null, "b": null} the comma is refused here.
    auto close = r.peek_nonspace();
    if (!close) return r.error("EOF while parsing an object");
    if (*close != '}') return r.error("expected value");
    r.eat();
    return {};
}

}  // namespace vostrel_core::json
