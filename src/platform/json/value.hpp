// JSON values and writers.
//
// Numbers keep their exact text. Objects store members in insertion order;
// writers put keys in ascending byte order at every depth by default, as
// every generic document is printed, and write insertion order on request.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/number.hpp"

namespace vostrel_core::json {

// ---------------------------------------------------------------- sinks

// Byte sink that writers target. Writers hand over whole runs (tokens,
// unescaped string stretches), never single bytes through the interface.
class Sink {
public:
    virtual void write(std::string_view bytes) = 0;

protected:
    ~Sink() = default;
};

// Appends to a caller-owned string.
class StringSink final : public Sink {
public:
    explicit StringSink(std::string& out) : out_(&out) {}
    void write(std::string_view bytes) override { out_->append(bytes); }

private:
    std::string* out_;
};

// Counts bytes without keeping them.
class CountingSink final : public Sink {
public:
    void write(std::string_view bytes) override { count_ += bytes.size(); }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t count_ = 0;
};

// Feeds anything with update(std::string_view), such as a hasher.
template <class H>
class UpdateSink final : public Sink {
public:
    explicit UpdateSink(H& target) : target_(&target) {}
    void write(std::string_view bytes) override { target_->update(bytes); }

private:
    H* target_;
};

// ---------------------------------------------------------------- values

// `raw` holds a value already written as compact JSON text (keys in byte
// order, strings with UTF-8 escaping); writers splice it unchanged.
enum class Type { null, boolean, number, string, array, object, raw };

class Value;
struct Member;

// Number text as written in the document, e.g. "1.0", "-0", "1e400".
struct NumberText {
    std::string text;
    bool operator==(const NumberText&) const = default;
};

// Compact JSON text of one value, as the writer would print it.
struct RawText {
    std::string text;
    bool operator==(const RawText&) const = default;
};

using Array = std::vector<Value>;

// Members in insertion order.
class Object {
public:
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Replaces the value of an existing key in place, or appends.
    Value& set(std::string key, Value value);
    // Appends without looking for an existing key.
    void push_back(std::string key, Value value);

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();
    const std::vector<Member>& members() const { return members_; }
    std::vector<Member>& members() { return members_; }

    bool operator==(const Object& other) const;

private:
    std::vector<Member> members_;
};

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I n) {
        if constexpr (std::is_signed_v<I>)
            set_integer(static_cast<std::int64_t>(n));
        else
            set_unsigned(static_cast<std::uint64_t>(n));
    }
    // Non-finite doubles have no JSON text and become null.
    Value(double d);
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(NumberText n) : v_(std::move(n)) {}
    Value(RawText r) : v_(std::move(r)) {}

    // A number from its text; the caller guarantees is_number_text(text).
    static Value number_text(std::string text) { return Value(NumberText{std::move(text)}); }
    // Written text of a value; the caller guarantees it is what the compact
    // writer prints for that value with sorted keys. Compares by its text.
    static Value raw_text(std::string compact) { return Value(RawText{std::move(compact)}); }
    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is_null() const { return type() == Type::null; }
    bool is_bool() const { return type() == Type::boolean; }
    bool is_number() const { return type() == Type::number; }
    bool is_string() const { return type() == Type::string; }
    bool is_array() const { return type() == Type::array; }
    bool is_object() const { return type() == Type::object; }
    bool is_raw() const { return type() == Type::raw; }

    // Unchecked accessors: the type must match.
    bool as_bool() const { return std::get<bool>(v_); }
    const std::string& as_number_text() const { return std::get<NumberText>(v_).text; }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }
    const std::string& as_raw_text() const { return std::get<RawText>(v_).text; }

    // Checked numeric readings: set when this is a number whose text is an
    // integer in range (no fraction, no exponent), or any finite number.
    std::optional<std::int64_t> as_i64() const;
    std::optional<std::uint64_t> as_u64() const;
    std::optional<double> as_double() const;

    // Member lookup on objects; null for other types or absent keys.
    const Value* find(std::string_view key) const;

    // A copy whose objects have keys in ascending byte order at every depth.
    Value sorted() const;
    // The same order, in place.
    void sort_keys();

    bool operator==(const Value& other) const = default;

private:
    void set_integer(std::int64_t n);
    void set_unsigned(std::uint64_t n);

    std::variant<std::monostate, bool, NumberText, std::string, Array, Object, RawText> v_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

// ---------------------------------------------------------------- writers

enum class Layout {
    compact,  // no whitespace
    pretty,   // two-space indentation, ": " after keys, no final newline
};

// Generic values are written with sorted keys unless asked otherwise; typed
// records (record.hpp) keep their declared order.
enum class KeyOrder {
    sorted,     // ascending byte order at every depth
    insertion,  // members as stored
};

enum class Escaping {
    utf8,   // only '"', '\\' and control characters below 0x20
    ascii,  // those and every non-ASCII character as \uXXXX, surrogate pairs above U+FFFF
};

// Appends the escaped string body (without quotes). Ascii escaping needs
// valid UTF-8.
void escape_string(std::string_view text, Sink& sink, Escaping escaping = Escaping::utf8);

// The text as a JSON string literal, quotes included.
std::string quoted(std::string_view text);

// Streaming writer. The caller emits a well-formed sequence of calls;
// key() must precede each object member value.
class Writer {
public:
    explicit Writer(Sink& sink, Layout layout = Layout::compact, Escaping escaping = Escaping::utf8)
        : sink_(&sink), layout_(layout), escaping_(escaping) {}
    // Builds the written value into target instead of writing text: objects
    // keep the order their members were written in.
    explicit Writer(Value& target) : target_(&target) {}

    void null();
    void boolean(bool b);
    void integer(std::int64_t n);
    void unsigned_integer(std::uint64_t n);
    // Writes format_double's text, or null for non-finite values.
    void number(double d);
    // The caller guarantees is_number_text(text).
    void number_text(std::string_view text);
    void string(std::string_view s);
    void begin_array();
    void end_array();
    void begin_object();
    void key(std::string_view k);
    void end_object();
    // Splices a value's compact text (see Value::raw_text); other layouts
    // and escapings write it again from its parsed form.
    void raw(std::string_view compact);

    void value(const Value& v, KeyOrder order = KeyOrder::sorted);

    Layout layout() const { return layout_; }

private:
    void before_value();
    void newline_indent();
    void quote(std::string_view s);
    // Value target: places v in the open container (or as the root) and
    // returns where it now lives.
    Value& put(Value v);

    Sink* sink_ = nullptr;
    Layout layout_ = Layout::compact;
    Escaping escaping_ = Escaping::utf8;
    std::vector<bool> first_;  // per open container: no element written yet
    bool after_key_ = false;
    Value* target_ = nullptr;
    std::vector<Value*> open_;  // value target: the open containers
    std::string key_;           // value target: the key of the next member
};

void write(Sink& sink, const Value& v, Layout layout, KeyOrder order = KeyOrder::sorted);
std::string to_compact(const Value& v, KeyOrder order = KeyOrder::sorted);
std::string to_pretty(const Value& v, KeyOrder order = KeyOrder::sorted);

}  // namespace vostrel_core::json
