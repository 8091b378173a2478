// Typed records: a struct plus one field table drives reading (object form
// in any member order, or the positional array form in declared order),
// the compact and pretty writers, and hashing through any Sink.
//
//   struct Provenance {
//       std::string actor;
//       std::optional<std::string> task;
//       std::uint8_t schema_version = 0;
//       static constexpr std::string_view kJsonName = "Provenance";
//       static constexpr auto json_fields() {
//           return json::fields(json::field<&Provenance::actor>("actor"),
//                               json::field<&Provenance::task>("task", json::Absent::null),
//                               json::field<&Provenance::schema_version>("schema_version"));
//       }
//   };
//   auto p = json::decode<Provenance>(text);      // Result<Provenance>
//   std::string s = json::encode_pretty(*p);
//
// Optional members are std::optional: absent or null read as empty, and
// the field says whether an empty one is left out or written as null.
// Messages and positions are those of serde_json with serde's derive
// (deny_unknown_fields): "missing field `x`", "unknown field `x`, expected
// `a` or `b`", "duplicate field `x`", "invalid type: ..., expected ...",
// "invalid value: integer `-1`, expected u8", "invalid length 1, expected
// struct X with 2 elements", "unknown variant `x`, expected ...".
//
// A codec is a type with
//   static Status read(Reader&, T&);
//   static void write(Writer&, const T&);
// Codec<T> supplies the defaults; a field may name another codec, e.g.
// json::field<&S::count, json::UsizeCodec>("count") or one that bounds a
// text while it is read. A codec refuses a value with `return r.custom(msg);`
// and the reader appends serde's position; pass such errors up unchanged.
//
// Bounded documents name their limits once and pass them to the codecs:
//   inline const json::Limit kName{4096, "name exceeds 4096 bytes"};
//   inline const json::ListLimit kNames{{1000, "too many names"}};
//   json::field<&S::names, json::ListOf<json::BoundedText<kName>, kNames>>("names")
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/json/reader.hpp"

namespace vostrel_core::json {

template <class T, class = void>
struct Codec;

// ---------------------------------------------------------------- messages

// serde's list of expected names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

// ---------------------------------------------------------------- scalars

// Reads an integer within [min, max]. Out-of-range integers give "invalid
// value: integer `v`, expected <name>", fractions and exponents "invalid
// type: floating point `f`, expected <name>", like serde's visitors.
Status read_integer(Reader& r, std::string_view name, std::int64_t min, std::uint64_t max, std::int64_t& out_signed,
                    std::uint64_t& out_unsigned);

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        if constexpr (sizeof(I) == 2) return "i16";
        if constexpr (sizeof(I) == 4) return "i32";
        if constexpr (sizeof(I) == 8) return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        if constexpr (sizeof(I) == 2) return "u16";
        if constexpr (sizeof(I) == 4) return "u32";
        if constexpr (sizeof(I) == 8) return "u64";
    }
}

template <class I, class Name>
struct IntegerCodecBase {
    static Status read(Reader& r, I& out) {
        std::int64_t s = 0;
        std::uint64_t u = 0;
        TRY(read_integer(r, Name::value(), static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                         static_cast<std::uint64_t>(std::numeric_limits<I>::max()), s, u));
        if constexpr (std::is_signed_v<I>)
            out = static_cast<I>(s);
        else
            out = static_cast<I>(u);
        return {};
    }
    static void write(Writer& w, const I& v) {
        if constexpr (std::is_signed_v<I>)
            w.integer(v);
        else
            w.unsigned_integer(v);
    }
};

template <class I>
struct IntegerName {
    static constexpr std::string_view value() { return integer_name<I>(); }
};
struct UsizeName {
    static constexpr std::string_view value() { return "usize"; }
};

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> : IntegerCodecBase<I, IntegerName<I>> {};

// std::size_t members that serde names "usize" in its messages.
struct UsizeCodec : IntegerCodecBase<std::size_t, UsizeName> {};

template <>
struct Codec<bool> {
    static Status read(Reader& r, bool& out);
    static void write(Writer& w, bool v) { w.boolean(v); }
};

// ---------------------------------------------------------------- limits

// At most max elements, members or bytes; the one past it is refused with
// message, positioned where the enclosing value ends.
struct Limit {
    std::size_t max = std::numeric_limits<std::size_t>::max();
    std::string message;
};

struct ListLimit {
    Limit count;
    // What a value that is no list is refused as expecting.
    std::string_view expected = "a sequence";
    // The element past the bound is read before it is refused.
    bool read_past = false;
};

struct MapLimit {
    Limit count;
    Limit key;  // bytes of each key
    // A repeated key is refused ("duplicate map key \"k\"") rather than
    // keeping the last value.
    bool unique_keys = false;
    // What a value that is no map is refused as expecting.
    std::string_view expected = "a map";
    // The refusal of a repeated key in place of the default one.
    std::string (*duplicate_key)(std::string_view key) = nullptr;
};

inline const Limit kAnyLength{};
inline const ListLimit kAnyList{};
inline const MapLimit kAnyMap{};

// A string at the cursor, refused past limit.max bytes.
Status read_text(Reader& r, std::string& out, const Limit& limit);

template <>
struct Codec<std::string> {
    static Status read(Reader& r, std::string& out) { return read_text(r, out, kAnyLength); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <const Limit& L>
struct BoundedText {
    static Status read(Reader& r, std::string& out) { return read_text(r, out, L); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

// Any number; "number out of range" when it overflows. Non-finite values
// are written as null.
template <>
struct Codec<double> {
    static Status read(Reader& r, double& out);
    static void write(Writer& w, double v) { w.number(v); }
};

// A generic value; written with sorted keys.
template <>
struct Codec<Value> {
    static Status read(Reader& r, Value& out);
    static void write(Writer& w, const Value& v) { w.value(v, KeyOrder::sorted); }
};

// ---------------------------------------------------------------- containers

template <class C>
struct OptionalOf {
    template <class T>
    static Status read(Reader& r, std::optional<T>& out) {
        if (r.peek_nonspace() == 'n') {
            r.eat();
            TRY(r.parse_ident("ull"));
            out.reset();
            return {};
        }
        return C::read(r, out.emplace());
    }
    template <class T>
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            C::write(w, *v);
        else
            w.null();
    }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

template <class C, const ListLimit& L = kAnyList>
struct ListOf {
    // Into a vector, or anything whose emplace_back() gives the place the
    // next element is read into.
    template <class List>
    static Status read(Reader& r, List& out) {
        auto p = r.peek_nonspace();
        if (!p) return r.peek_error("EOF while parsing a value");
        if (*p != '[') return r.invalid_type(L.expected);
        TRY(r.enter());
        r.eat();
        Status body = [&]() -> Status {
            bool first = true;
            std::size_t count = 0;
            while (TRY(r.next_element(first))) {
                bool past = ++count > L.count.max;
                if (past && !L.read_past) return r.custom(L.count.message);
                TRY(C::read(r, out.emplace_back()));
                if (past) return r.custom(L.count.message);
            }
            return {};
        }();
        r.leave();
        Status closing = r.end_array();
        if (!body) return r.fix(std::move(body).error());
        return closing;
    }
    template <class T>
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) C::write(w, e);
        w.end_array();
    }
};

template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

// Text-keyed map; unless the limit says otherwise a repeated key keeps the
// last value, as serde's maps do.
template <class C, const MapLimit& L = kAnyMap>
struct MapOf {
    template <class T>
    static Status read(Reader& r, std::map<std::string, T, std::less<>>& out) {
        auto p = r.peek_nonspace();
        if (!p) return r.peek_error("EOF while parsing a value");
        if (*p != '{') return r.invalid_type(L.expected);
        TRY(r.enter());
        r.eat();
        Status body = [&]() -> Status {
            bool first = true;
            std::string scratch;
            std::string_view key;
            std::size_t count = 0;
            while (TRY(r.next_key(first, scratch, key))) {
                if (key.size() > L.key.max) return r.custom(L.key.message);
                if (++count > L.count.max) return r.custom(L.count.message);
                if (L.unique_keys && out.contains(key))
                    return r.custom(L.duplicate_key ? L.duplicate_key(key) : "duplicate map key " + quoted(key));
                std::string k(key);
                TRY(r.object_colon());
                T value{};
                TRY(C::read(r, value));
                out.insert_or_assign(std::move(k), std::move(value));
            }
            return {};
        }();
        r.leave();
        Status closing = r.end_object();
        if (!body) return r.fix(std::move(body).error());
        return closing;
    }
    template <class T>
    static void write(Writer& w, const std::map<std::string, T, std::less<>>& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            C::write(w, e);
        }
        w.end_object();
    }
};

template <class T>
struct Codec<std::map<std::string, T, std::less<>>> : MapOf<Codec<T>> {};

// ---------------------------------------------------------------- enums

// Enums read and write by name. Declare, next to the enum (found by ADL),
//   constexpr std::span<const std::string_view> json_enum_names(MyEnum);
// returning the names indexed by the enumerators' values 0..n-1.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { json_enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

Status read_enum_index(Reader& r, std::span<const std::string_view> names, std::size_t& index);

// The index of name in names.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name);

// An enum's names indexed by its enumerators' values 0..n-1, and the type a
// value that is neither a name nor {"name": null} is refused as expecting,
// e.g. "enum Severity".
struct EnumNames {
    std::span<const std::string_view> names;
    std::string_view expected;
};

template <class E, const EnumNames& N>
struct EnumOf {
    static Status read(Reader& r, E& out) {
        auto p = r.peek_nonspace();
        if (!p) return r.peek_error("EOF while parsing a value");
        if (*p != '"' && *p != '{') return r.invalid_type(N.expected);
        std::size_t index = 0;
        TRY(read_enum_index(r, N.names, index));
        out = static_cast<E>(index);
        return {};
    }
    static void write(Writer& w, E v) { w.string(N.names[static_cast<std::size_t>(v)]); }
};

template <class E>
std::string_view enum_name(const EnumNames& n, E v) {
    return n.names[static_cast<std::size_t>(v)];
}

template <NamedEnum E>
struct Codec<E> {
    static Status read(Reader& r, E& out) {
        std::size_t index = 0;
        TRY(read_enum_index(r, json_enum_names(E{}), index));
        out = static_cast<E>(index);
        return {};
    }
    static void write(Writer& w, E v) {
        std::span<const std::string_view> names = json_enum_names(E{});
        w.string(names[static_cast<std::size_t>(v)]);
    }
};

template <NamedEnum E>
std::string_view enum_name(E v) {
    std::span<const std::string_view> names = json_enum_names(E{});
    return names[static_cast<std::size_t>(v)];
}

// ---------------------------------------------------------------- records

// How an empty optional member is written.
enum class Absent { omit, null };

template <class S>
struct Field {
    std::string_view name;
    bool optional = false;  // std::optional member: may be absent or null
    // May also be cut off the end of the positional form, keeping its value.
    bool defaulted = false;
    Absent absent = Absent::omit;
    Status (*read)(Reader&, S&) = nullptr;
    void (*write)(Writer&, const S&) = nullptr;
    bool (*present)(const S&) = nullptr;
};

namespace detail {
template <class M>
struct MemberPointer;
template <class S, class T>
struct MemberPointer<T S::*> {
    using record = S;
    using type = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <auto M, class C = Codec<typename detail::MemberPointer<decltype(M)>::type>>
constexpr Field<typename detail::MemberPointer<decltype(M)>::record> field(std::string_view name,
                                                                           Absent absent = Absent::omit) {
    using S = typename detail::MemberPointer<decltype(M)>::record;
    using T = typename detail::MemberPointer<decltype(M)>::type;
    Field<S> f;
    f.name = name;
    f.optional = detail::IsOptional<T>::value;
    f.absent = absent;
    f.read = [](Reader& r, S& s) -> Status { return C::read(r, s.*M); };
    f.write = [](Writer& w, const S& s) { C::write(w, s.*M); };
    f.present = [](const S& s) {
        if constexpr (detail::IsOptional<T>::value)
            return (s.*M).has_value();
        else
            return true;
    };
    return f;
}

// A field that must appear even though null is allowed.
template <class S>
constexpr Field<S> nullable(Field<S> f) {
    f.optional = false;
    f.absent = Absent::null;
    return f;
}

// A member that keeps its default when left out: absent from the object
// form or cut off the end of the positional form.
template <class S>
constexpr Field<S> omissible(Field<S> f) {
    f.optional = true;
    f.defaulted = true;
    return f;
}

template <class S, class... F>
constexpr std::array<Field<S>, 1 + sizeof...(F)> fields(Field<S> first, F... rest) {
    return {first, rest...};
}

template <class T>
concept Record = requires {
    { T::kJsonName } -> std::convertible_to<std::string_view>;
    T::json_fields();
};

namespace detail {

template <class S, std::size_t N>
std::array<std::string_view, N> field_names(const std::array<Field<S>, N>& table) {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
    return names;
}

std::string invalid_length_message(std::size_t got, std::string_view record, std::size_t expected);

// What a record does with a member its table does not declare.
enum class UnknownMembers { refuse, skip };

template <class S, std::size_t N>
Status read_record_members(Reader& r, S& out, const std::array<Field<S>, N>& table,
                           UnknownMembers unknown = UnknownMembers::refuse) {
    std::array<bool, N> seen{};
    bool first = true;
    std::string scratch;
    std::string_view key;
    std::size_t next = 0;  // written documents list members in table order
    while (TRY(r.next_key(first, scratch, key))) {
        std::size_t index = N;
        if (next < N && table[next].name == key) {
            index = next;
        } else {
            for (std::size_t i = 0; i < N; ++i)
                if (table[i].name == key) {
                    index = i;
                    break;
                }
        }
        next = index + 1;
        if (index == N && unknown == UnknownMembers::skip) {
            TRY(r.object_colon());
            TRY(r.skip_value());
            continue;
        }
        if (index == N) {
            auto names = field_names(table);
            return r.custom(unknown_field_message(key, names));
        }
        if (seen[index]) return r.custom("duplicate field `" + std::string(table[index].name) + "`");
        seen[index] = true;
        TRY(r.object_colon());
        TRY(table[index].read(r, out));
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && !table[i].optional) return r.custom("missing field `" + std::string(table[i].name) + "`");
    return {};
}

template <class S, std::size_t N>
Status read_record_elements(Reader& r, S& out, const std::array<Field<S>, N>& table, std::string_view name) {
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
        if (!TRY(r.next_element(first))) {
            for (std::size_t j = i; j < N; ++j)
                if (!table[j].defaulted) return r.custom(invalid_length_message(i, name, N));
            return {};
        }
        TRY(table[i].read(r, out));
    }
    return {};
}

}  // namespace detail

// A codec over a field table, for types that are no Record themselves:
// the object form in any member order or the positional form, written as
// an object in table order.
template <class T, auto Fields, const std::string_view& Name,
          detail::UnknownMembers Unknown = detail::UnknownMembers::refuse>
struct TableOf {
    static Status read(Reader& r, T& out) {
        static constexpr auto table = Fields();
        auto p = r.peek_nonspace();
        if (!p) return r.peek_error("EOF while parsing a value");
        if (*p != '{' && *p != '[') return r.invalid_type("struct " + std::string(Name));
        bool object = *p == '{';
        TRY(r.enter());
        r.eat();
        Status body = object ? detail::read_record_members(r, out, table, Unknown)
                             : detail::read_record_elements(r, out, table, Name);
        r.leave();
        Status closing = object ? r.end_object() : r.end_array();
        if (!body) return r.fix(std::move(body).error());
        return closing;
    }
    static void write(Writer& w, const T& v) {
        static constexpr auto table = Fields();
        w.begin_object();
        for (const auto& f : table) {
            if (f.present(v)) {
                w.key(f.name);
                f.write(w, v);
            } else if (f.absent == Absent::null) {
                w.key(f.name);
                w.null();
            }
        }
        w.end_object();
    }
};

// A record that declares `static constexpr bool kSkipUnknownMembers = true;`
// passes over members its table does not name instead of refusing them.
template <class T>
constexpr detail::UnknownMembers unknown_members_of() {
    if constexpr (requires { T::kSkipUnknownMembers; })
        return T::kSkipUnknownMembers ? detail::UnknownMembers::skip : detail::UnknownMembers::refuse;
    else
        return detail::UnknownMembers::refuse;
}

template <Record T>
struct Codec<T> : TableOf<T, T::json_fields, T::kJsonName, unknown_members_of<T>()> {};

// ---------------------------------------------------------------- documents

// Reads one whole document: the value, then only whitespace.
template <class T, class C = Codec<T>>
Result<T> decode(std::string_view text, int depth_budget = kDefaultDepthBudget) {
    Reader r(text, depth_budget);
    T out{};
    Status st = C::read(r, out);
    if (!st) return r.fix(std::move(st).error());
    TRY(r.end());
    return out;
}

template <class T, class C = Codec<T>>
void encode(Sink& sink, const T& v, Layout layout) {
    Writer w(sink, layout);
    C::write(w, v);
}

template <class T, class C = Codec<T>>
std::string encode_compact(const T& v) {
    std::string out;
    StringSink sink(out);
    encode<T, C>(sink, v, Layout::compact);
    return out;
}

template <class T, class C = Codec<T>>
std::string encode_pretty(const T& v) {
    std::string out;
    StringSink sink(out);
    encode<T, C>(sink, v, Layout::pretty);
    return out;
}

// The byte length of the encoding, without keeping it.
template <class T, class C = Codec<T>>
std::uint64_t encoded_size(const T& v, Layout layout) {
    CountingSink counter;
    encode<T, C>(counter, v, layout);
    return counter.count();
}

// The generic value the writer writes (same members, order and omissions).
template <class T, class C = Codec<T>>
Value to_value(const T& v) {
    Value out;
    Writer w(out);
    C::write(w, v);
    return out;
}

}  // namespace vostrel_core::json
