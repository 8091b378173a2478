// JSON reader: a cursor over UTF-8 text with line/column positions and the
// error texts of the serde_json reader, a generic value visitor, and value
// parsing.
//
// Positions follow serde_json: line and column of the last byte consumed
// (1-based lines, column 0 before the first byte of a line); "peek" errors
// also count the byte looked at. Columns count bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::json {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// The classification serde_json gives a number when a typed field reads it.
struct ParsedNumber {
    enum Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Default nesting budget: 127 nested arrays/objects succeed, the 128th fails.
inline constexpr int kDefaultDepthBudget = 128;

class Reader {
public:
    explicit Reader(std::string_view text, int depth_budget = kDefaultDepthBudget)
        : text_(text), depth_(depth_budget) {}

    // ------------------------------------------------------------ cursor
    std::string_view text() const { return text_; }
    std::size_t index() const { return i_; }
    bool at_end() const { return i_ >= text_.size(); }
    // The next byte, without skipping whitespace.
    std::optional<char> peek() const {
        if (i_ < text_.size()) return text_[i_];
        return std::nullopt;
    }
    // Skips whitespace (space, tab, line feed, carriage return), then peeks.
    std::optional<char> peek_nonspace();
    void eat() { ++i_; }

    // ------------------------------------------------------------ errors
    Position position() const { return position_of(i_); }
    Position peek_position() const { return position_of(std::min(text_.size(), i_ + 1)); }
    // The message with " at line L column C" of position() / peek_position().
    Error error(std::string_view message) const;
    Error peek_error(std::string_view message) const;
    // A message without a position yet (a visitor's or record's refusal);
    // fix() later gives it the position at that moment, as serde does.
    Error custom(std::string message);
    Error fix(Error e);
    bool has_pending_custom() const { return pending_custom_; }

    // "invalid type: <what is next>, expected <expected>", consuming scalars
    // so the position lands after them; arrays and objects are not consumed.
    Error invalid_type(std::string_view expected);

    // ------------------------------------------------------------ tokens
    // Consumes one nesting level before an array or object is entered;
    // fails with "recursion limit exceeded" when the budget runs out.
    Status enter();
    void leave() { ++depth_; }

    // After 'n', 't' or 'f' was eaten: the rest of the literal.
    Status parse_ident(std::string_view rest);
    // After the opening quote was eaten. The result points into the text or
    // into scratch and lives until the next call using scratch.
    Result<std::string_view> parse_string(std::string& scratch);
    // The same checks and errors without decoding the text: for a string
    // whose value no one reads.
    Status skip_string();
    // At '-' or a digit: the exact number text (any size and precision).
    Result<std::string_view> parse_number_text();
    // At '-' or a digit: the number as serde_json classifies it for typed
    // fields; "number out of range" when it overflows a double.
    Result<ParsedNumber> parse_number();

    // Inside an array after '['. True when an element follows (the cursor is
    // at its first byte); false at ']' (not consumed).
    Result<bool> next_element(bool& first);
    // Inside an object after '{'. True when a key follows (the opening quote
    // is eaten, the key is returned in key); false at '}' (not consumed).
    Result<bool> next_key(bool& first, std::string& scratch, std::string_view& key);
    // Requires ':' after a key.
    Status object_colon();
    // Consumes the closing bracket after the elements or members.
    Status end_array();
    Status end_object();
    // Only whitespace may remain.
    Status end();

    // ------------------------------------------------------------ values
    // Walks one value with a visitor (see below).
    template <class V>
    Status visit(V& visitor);
    // Reads one value into a Value; repeated keys keep the last value at the
    // first key's place.
    Result<Value> read_value();
    // Walks one value without building it.
    Status skip_value();

private:
    Position position_of(std::size_t index) const;
    template <class Text>
    Result<std::string_view> string_body(Text& scratch);

    std::string_view text_;
    std::size_t i_ = 0;
    int depth_;
    bool pending_custom_ = false;
};

// A visitor for Reader::visit has these members; each returns an empty
// optional to go on, or a refusal message that the reader positions:
//   std::optional<std::string> on_null();
//   std::optional<std::string> on_bool(bool);
//   std::optional<std::string> on_number(std::string_view text);
//   std::optional<std::string> on_string(std::string_view text);
//   std::optional<std::string> begin_array();
//   std::optional<std::string> end_array();
//   std::optional<std::string> begin_object();
//   std::optional<std::string> on_key(std::string_view key);
//   std::optional<std::string> end_object();
// and may have
//   bool wants_string() const;
// false when the next string value is not read: it is checked, not decoded,
// and on_string is not called, but
//   std::optional<std::string> on_skipped_string();
// when the visitor has it.
// Members of arrays and objects are walked with the same visitor.
using Refusal = std::optional<std::string>;

// Parses one whole document into a Value.
Result<Value> parse(std::string_view text, int depth_budget = kDefaultDepthBudget);

// Parses one value read as data rather than as a document (a JSONL line):
// at most 127 nested levels, number text kept exactly, a repeated member
// keeps its last value, and every object's members come out in ascending
// byte order of their names.
Result<Value> parse_data(std::string_view text);

// serde's Unexpected texts: "integer `5`", "floating point `1.5`",
// "string \"a\"", "boolean `true`", "null", "sequence", "map".
std::string unexpected_number(const ParsedNumber& n);
std::string unexpected_string(std::string_view s);

// ---------------------------------------------------------------- visit

template <class V>
Status Reader::visit(V& visitor) {
    auto peeked = peek_nonspace();
    if (!peeked) return peek_error("EOF while parsing a value");
    Refusal refusal;
    switch (*peeked) {
        case 'n':
            eat();
            TRY(parse_ident("ull"));
            refusal = visitor.on_null();
            break;
        case 't':
            eat();
            TRY(parse_ident("rue"));
            refusal = visitor.on_bool(true);
            break;
        case 'f':
            eat();
            TRY(parse_ident("alse"));
            refusal = visitor.on_bool(false);
            break;
        case '"': {
            eat();
            if constexpr (requires { visitor.wants_string(); }) {
                if (!visitor.wants_string()) {
                    TRY(skip_string());
                    if constexpr (requires { visitor.on_skipped_string(); }) refusal = visitor.on_skipped_string();
                    break;
                }
            }
            std::string scratch;
            auto s = TRY(parse_string(scratch));
            refusal = visitor.on_string(s);
            break;
        }
        case '[': {
            TRY(enter());
            eat();
            Status body = [&]() -> Status {
                if (auto r = visitor.begin_array()) return custom(std::move(*r));
                bool first = true;
                while (TRY(next_element(first))) TRY(visit(visitor));
                if (auto r = visitor.end_array()) return custom(std::move(*r));
                return {};
            }();
            leave();
            Status closing = end_array();
            if (!body) return fix(std::move(body).error());
            return closing;
        }
        case '{': {
            TRY(enter());
            eat();
            Status body = [&]() -> Status {
                if (auto r = visitor.begin_object()) return custom(std::move(*r));
                bool first = true;
                std::string scratch;
                std::string_view key;
                while (TRY(next_key(first, scratch, key))) {
                    if (auto r = visitor.on_key(key)) return custom(std::move(*r));
                    TRY(object_colon());
                    TRY(visit(visitor));
                }
                if (auto r = visitor.end_object()) return custom(std::move(*r));
                return {};
            }();
            leave();
            Status closing = end_object();
            if (!body) return fix(std::move(body).error());
            return closing;
        }
        default:
            if (*peeked == '-' || (*peeked >= '0' && *peeked <= '9')) {
                auto text = TRY(parse_number_text());
                refusal = visitor.on_number(text);
                break;
            }
            return peek_error("expected value");
    }
    if (refusal) return fix(custom(std::move(*refusal)));
    return {};
}

}  // namespace vostrel_core::json
