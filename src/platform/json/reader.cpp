/*
 * Reads JSON text through one forward cursor and reports a failure at the line and column the
 * cursor has reached. read_value builds a tree by recursion, while skip_value sends a visitor that
 * accepts everything through visit; both use the same token methods. A container is read in a
 * fixed order: enter, eat the bracket, call next_element or next_key until it returns false,
 * leave, then end_array or end_object to consume the closing bracket. parse also requires that
 * nothing but whitespace follows the value, and parse_data sorts the keys afterwards.
 */
#include "platform/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unordered_map>

#include "platform/hex.hpp"
#include "platform/json/string_scan.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string with_position(std::string_view message, Position p) {
    std::string out(message);
    out += " at line ";
    out += std::to_string(p.line);
    out += " column ";
    out += std::to_string(p.column);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- cursor

std::optional<char> Reader::peek_nonspace() {
    // Indentation of pretty documents: eight spaces at a time first.
    while (text_.size() - i_ >= 8 && std::memcmp(text_.data() + i_, "        ", 8) == 0) i_ += 8;
    while (i_ < text_.size() && is_space(text_[i_])) ++i_;
    return peek();
}

Position Reader::position_of(std::size_t index) const {
    std::string_view before = text_.substr(0, index);
    std::size_t last_newline = before.rfind('\n');
    std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    Position p;
    p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
    p.column = index - start_of_line;
    return p;
}

Error Reader::error(std::string_view message) const { return Error::msg(with_position(message, position())); }

Error Reader::peek_error(std::string_view message) const { return Error::msg(with_position(message, peek_position())); }

// The flag belongs to the reader and not to the Error, so the error returned here should reach
// fix() before fix() is given another one.
Error Reader::custom(std::string message) {
    pending_custom_ = true;
    return Error::msg(std::move(message));
}

// Adds a position at most once. The first call clears the flag, so while visit unwinds through
// nested containers the outer calls return the error unchanged. Errors made by error() or
// peek_error() already carry a position and don't set the flag.
Error Reader::fix(Error e) {
    if (!pending_custom_) return e;
    pending_custom_ = false;
    return Error::msg(with_position(e.root_message(), position()));
}

// Whitespace must already be skipped, since this looks at the very next byte. Scalars go through
// the normal token methods, so a malformed one returns its own syntax error instead of the type
// error.
Error Reader::invalid_type(std::string_view expected) {
    std::string unexpected;
    // At the end of the text this becomes a zero byte, which no case matches, so the default
    // branch answers "expected value".
    char c = peek().value_or('\0');
    switch (c) {
        case 'n': {
            eat();
            if (auto st = parse_ident("ull"); !st) return std::move(st).error();
            unexpected = "null";
            break;
        }
        case 't':
        case 'f': {
            eat();
            if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return std::move(st).error();
            unexpected = c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '"': {
            eat();
            std::string scratch;
            auto s = parse_string(scratch);
            if (!s) return std::move(s).error();
            unexpected = unexpected_string(*s);
            break;
        }
        case '[':
            unexpected = "sequence";
            break;
        case '{':
            unexpected = "map";
            break;
        default: {
            if (c != '-' && !is_digit(c)) return peek_error("expected value");
            auto text = parse_number_text();
            if (!text) return std::move(text).error();
            // Integers in the 64-bit ranges are named; other numbers are not.
            if (auto u = number_as_u64(*text)) {
                unexpected = "integer `" + std::to_string(*u) + "`";
            } else if (auto i = number_as_i64(*text)) {
                // Reached by negative integers. A value such as 18446744073709551616 fits neither
                // type and becomes plain "number".
                unexpected = "integer `" + std::to_string(*i) + "`";
            } else {
                unexpected = "number";
            }
        }
    }
    std::string message = "invalid type: " + unexpected + ", expected ";
    message += expected;
    return fix(custom(std::move(message)));
}

// ---------------------------------------------------------------- tokens

namespace {

// What a skipped string decodes into: nothing.
struct NoText {
    // Outside its std::string branches string_body uses only these three operations on its
    // scratch, so a skipped string runs through the same scanner and meets the same errors.
    void clear() {}
    void append(std::string_view) {}
    NoText& operator+=(char) { return *this; }
};

}  // namespace

// The level that would bring the counter to zero is refused, so a budget of 128 allows 127 open
// levels. It is given back before failing, so a failed enter needs no leave. Call this before
// eating the bracket, so that the error position counts the bracket itself.
Status Reader::enter() {
    if (--depth_ == 0) {
        ++depth_;
        return peek_error("recursion limit exceeded");
    }
    return {};
}

// Each byte is consumed before it is compared, so the error column includes the wrong one: "nux"
// fails at column 3. What follows the literal isn't checked here; in "nullx" the x is left for the
// next token method.
Status Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) return error("EOF while parsing a value");
        char c = text_[i_++];
        if (c != expected) return error("expected ident");
    }
    return {};
}

// Alternates between raw runs and escapes. Text without escapes is returned as a view of the
// input; the first escape starts a decoded copy in scratch, and later runs are appended to it.
template <class Text>
Result<std::string_view> Reader::string_body(Text& scratch) {
    scratch.clear();
    const std::size_t n = text_.size();
    // Escapes decode to whole code points: the raw runs are what may be invalid.
    bool valid = true;
    while (true) {
        std::size_t start = i_;
        i_ = detail::checked_run_end(text_, i_, valid);
        if (i_ == n) return error("EOF while parsing a string");
        char c = text_[i_];
        if (c == '"') {
            std::string_view out;
            if constexpr (std::is_same_v<Text, std::string>) {
                // Each escape adds at least one byte, so an empty scratch here means that there
                // was none and no copy is needed.
                if (scratch.empty()) {
                    out = text_.substr(start, i_ - start);
                } else {
                    scratch.append(text_.substr(start, i_ - start));
                    out = scratch;
                }
            }
            ++i_;
            // Invalid UTF-8 is reported only at the closing quote, so a bad escape, a control
            // character or the end of the text found earlier in the string wins over it.
            if (!valid) return error("invalid unicode code point");
            return out;
        }
        // The end of the text, the quote and the backslash are dealt with, which leaves a control
        // character. It is consumed first so that the column counts it.
        if (c != '\\') {
            ++i_;
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // The raw run before the backslash must be copied before the decoded character to keep the
        // order.
        scratch.append(text_.substr(start, i_ - start));
        ++i_;
        if (i_ == n) return error("EOF while parsing a string");
        char e = text_[i_++];
        switch (e) {
            case '"':
                scratch += '"';
                break;
            case '\\':
                scratch += '\\';
                break;
            case '/':
                scratch += '/';
                break;
            case 'b':
                scratch += '\b';
                break;
            case 'f':
                scratch += '\f';
                break;
            case 'n':
                scratch += '\n';
                break;
            case 'r':
                scratch += '\r';
                break;
            case 't':
                scratch += '\t';
                break;
            case 'u': {
                // Consumes all four bytes even when one isn't a hex digit, so the error position
                // falls after the group. With fewer than four bytes left the cursor moves to the
                // end of the text.
                auto hex4 = [&]() -> Result<std::uint32_t> {
                    if (n - i_ < 4) {
                        i_ = n;
                        return error("EOF while parsing a string");
                    }
                    std::uint32_t v = 0;
                    bool ok = true;
                    for (int k = 0; k < 4; ++k) {
                        int h = hex::value(text_[i_ + static_cast<std::size_t>(k)]);
                        if (h < 0) ok = false;
                        // A bad digit is negative; clamping it to 0 keeps it from wrapping in the
                        // unsigned sum, and ok remembers the failure.
                        v = v * 16 + static_cast<std::uint32_t>(std::max(h, 0));
                    }
                    i_ += 4;
                    if (!ok) return error("invalid escape");
                    return v;
                };
                std::uint32_t cp = TRY(hex4());
                if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    for (char want : {'\\', 'u'}) {
                        if (i_ == n) return error("EOF while parsing a string");
                        if (text_[i_++] != want) return error("unexpected end of hex escape");
                    }
                    std::uint32_t low = TRY(hex4());
                    if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
                    // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if constexpr (std::is_same_v<Text, std::string>) utf8::append(scratch, static_cast<char32_t>(cp));
                break;
            }
            default:
                return error("invalid escape");
        }
    }
}

Result<std::string_view> Reader::parse_string(std::string& scratch) { return string_body(scratch); }

Status Reader::skip_string() {
    NoText none;
    TRY(string_body(none));
    return {};
}

// The first byte is read without a bounds check, so the caller must have seen a '-' or a digit.
// The result is a view of the input and is not converted, so no digit is lost.
Result<std::string_view> Reader::parse_number_text() {
    const std::size_t start = i_;
    const std::size_t n = text_.size();
    auto peek_digit = [&] { return i_ < n && is_digit(text_[i_]); };
    if (text_[i_] == '-') ++i_;
    if (i_ == n) return error("EOF while parsing a value");
    char c = text_[i_++];
    if (c == '0') {
        // The digit after a leading zero is only looked at, so "01" is reported at column 2
        // through the peek position.
        if (peek_digit()) return peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (peek_digit()) ++i_;
    } else {
        return error("invalid number");
    }
    if (i_ < n && text_[i_] == '.') {
        ++i_;
        // A text that ends after the point, like "1.", gets the EOF message, while "1.x" is an
        // invalid number.
        if (!peek_digit()) return peek_error(i_ < n ? "invalid number" : "EOF while parsing a value");
        while (peek_digit()) ++i_;
    }
    if (i_ < n && (text_[i_] == 'e' || text_[i_] == 'E')) {
        ++i_;
        if (i_ < n && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
        if (i_ == n) return error("EOF while parsing a value");
        // This byte is consumed before the test, unlike the one after the point, so error() and
        // not peek_error() gives the column that includes it.
        if (!is_digit(text_[i_++])) return error("invalid number");
        while (peek_digit()) ++i_;
    }
    return text_.substr(start, i_ - start);
}

// Prefers u64, then i64, and turns to a double only when neither can hold the value.
Result<ParsedNumber> Reader::parse_number() {
    std::string_view text = TRY(parse_number_text());
    ParsedNumber out{ParsedNumber::f64};
    if (is_integer_text(text)) {
        bool negative = text[0] == '-';
        std::string_view digits = negative ? text.substr(1) : text;
        std::uint64_t magnitude = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (res.ec == std::errc()) {
            if (!negative) {
                out.kind = ParsedNumber::u64;
                out.u = magnitude;
                return out;
            }
            // "-0" is a float to serde_json; -2^63 is the last signed value.
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                out.kind = ParsedNumber::i64;
                // Negating as unsigned avoids signed overflow: 5 becomes 2^64 - 5, which converts
                // to -5, and 2^63 stays 2^63, which converts to the smallest int64.
                out.i = static_cast<std::int64_t>(0 - magnitude);
                return out;
            }
        }
    }
    // Fractions, exponents, "-0" and integers outside both ranges arrive here, so
    // 18446744073709551616 is read as a double and not refused.
    auto d = number_as_double(text);
    if (!d) return error("number out of range");
    out.f = *d;
    return out;
}

// The caller starts first at true and passes the same variable each time. In "[1,]" the second
// call eats the comma, sees the bracket and reports a trailing comma. In "[,1]" the first call
// returns true with the cursor on the comma, and the value reader then refuses it.
Result<bool> Reader::next_element(bool& first) {
    auto p = peek_nonspace();
    if (!p) return peek_error("EOF while parsing a list");
    if (*p == ']') return false;
    if (*p == ',' && !first) {
        eat();
        p = peek_nonspace();
    } else if (first) {
        first = false;
    } else {
        return peek_error("expected `,` or `]`");
    }
    if (!p) return peek_error("EOF while parsing a value");
    if (*p == ']') return peek_error("trailing comma");
    return true;
}

// Separators work as in next_element, but the key is read here too. The returned key may point
// into scratch, so it must be used or copied before the next call with the same scratch.
Result<bool> Reader::next_key(bool& first, std::string& scratch, std::string_view& key) {
    auto p = peek_nonspace();
    if (!p) return peek_error("EOF while parsing an object");
    if (*p == '}') return false;
    if (*p == ',' && !first) {
        eat();
        p = peek_nonspace();
    } else if (first) {
        first = false;
    } else {
        return peek_error("expected `,` or `}`");
    }
    if (!p) return peek_error("EOF while parsing a value");
    if (*p == '"') {
        eat();
        key = TRY(parse_string(scratch));
        return true;
    }
    if (*p == '}') return peek_error("trailing comma");
    return peek_error("key must be a string");
}

Status Reader::object_colon() {
    auto p = peek_nonspace();
    if (!p) return peek_error("EOF while parsing an object");
    if (*p != ':') return peek_error("expected `:`");
    eat();
    return {};
}

// After next_element has returned false the bracket is next and this succeeds. The other branches
// matter when a caller stops early: visit calls this even after a refusal, so that the cursor
// passes a closing bracket that comes next before fix() takes the position.
Status Reader::end_array() {
    auto p = peek_nonspace();
    if (!p) return peek_error("EOF while parsing a list");
    if (*p == ']') {
        eat();
        return {};
    }
    if (*p == ',') {
        eat();
        auto q = peek_nonspace();
        // At the end of the text q is empty, which doesn't equal the bracket, so the answer is
        // "trailing characters".
        return peek_error(q == ']' ? "trailing comma" : "trailing characters");
    }
    return peek_error("trailing characters");
}

Status Reader::end_object() {
    auto p = peek_nonspace();
    if (!p) return peek_error("EOF while parsing an object");
    if (*p == '}') {
        eat();
        return {};
    }
    // Unlike end_array, this doesn't look past a comma, so any comma here is reported as a
    // trailing one.
    return peek_error(*p == ',' ? "trailing comma" : "trailing characters");
}

Status Reader::end() {
    if (peek_nonspace()) return peek_error("trailing characters");
    return {};
}

// ---------------------------------------------------------------- values

namespace {

// Accepts each event, so only syntax and nesting can fail. Returning false from wants_string
// spares the decoding of string values; keys still pass through next_key and are decoded.
struct SkipVisitor {
    bool wants_string() const { return false; }
    Refusal on_null() { return {}; }
    Refusal on_bool(bool) { return {}; }
    Refusal on_number(std::string_view) { return {}; }
    Refusal on_string(std::string_view) { return {}; }
    Refusal begin_array() { return {}; }
    Refusal end_array() { return {}; }
    Refusal begin_object() { return {}; }
    Refusal on_key(std::string_view) { return {}; }
    Refusal end_object() { return {}; }
};

// Past this many members an object gets a key index, so repeated-key
// handling stays linear on large objects.
constexpr std::size_t kIndexThreshold = 32;

}  // namespace

Status Reader::skip_value() {
    SkipVisitor v;
    return visit(v);
}

// Recurses once per nested value, with enter() bounding the depth. The strings and number texts
// put into the Value are copies, so the tree doesn't depend on the input buffer.
Result<Value> Reader::read_value() {
    auto peeked = peek_nonspace();
    if (!peeked) return peek_error("EOF while parsing a value");
    switch (*peeked) {
        case 'n':
            eat();
            TRY(parse_ident("ull"));
            return Value();
        case 't':
            eat();
            TRY(parse_ident("rue"));
            return Value(true);
        case 'f':
            eat();
            TRY(parse_ident("alse"));
            return Value(false);
        case '"': {
            eat();
            std::string scratch;
            auto s = TRY(parse_string(scratch));
            // The view may point into the local scratch, which ends with this block, so the value
            // needs its own string.
            return Value(std::string(s));
        }
        case '[': {
            TRY(enter());
            eat();
            Array items;
            bool first = true;
            while (TRY(next_element(first))) items.push_back(TRY(read_value()));
            leave();
            TRY(end_array());
            return Value(std::move(items));
        }
        case '{': {
            TRY(enter());
            eat();
            Object obj;
            // Maps a key to its place in members. It stays empty while the object is small, which
            // spares small objects the hashing.
            std::unordered_map<std::string, std::size_t> index;
            bool first = true;
            std::string scratch;
            std::string_view key_view;
            while (TRY(next_key(first, scratch, key_view))) {
                // The view may point into scratch, which the next next_key call clears, while the
                // object needs a key of its own.
                std::string key(key_view);
                TRY(object_colon());
                Value value = TRY(read_value());
                auto& members = obj.members();
                if (members.size() < kIndexThreshold) {
                    obj.set(std::move(key), std::move(value));
                    // The 32nd distinct key brings the size to the threshold, and the index is
                    // filled once from the members so far. From the next key on the index decides,
                    // so it must stay in step with members. A repeated key that leaves the size
                    // below 32 doesn't trigger it.
                    if (members.size() == kIndexThreshold)
                        for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].key, k);
                } else if (auto it = index.find(key); it != index.end()) {
                    // Only the value is replaced, so the member stays where its key first
                    // appeared.
                    members[it->second].value = std::move(value);
                } else {
                    // The size is taken before push_back, so it is the slot the new member will
                    // get; the key is copied here because the next line moves it away.
                    index.emplace(key, members.size());
                    obj.push_back(std::move(key), std::move(value));
                }
            }
            leave();
            TRY(end_object());
            return Value(std::move(obj));
        }
        default:
            if (*peeked == '-' || is_digit(*peeked)) {
                auto text = TRY(parse_number_text());
                // Keeping the text instead of a converted number preserves digits that a double
                // would round away.
                return Value::number_text(std::string(text));
            }
            return peek_error("expected value");
    }
}

Result<Value> parse(std::string_view text, int depth_budget) {
    Reader reader(text, depth_budget);
    Value v = TRY(reader.read_value());
    // Without this, a second value or stray text after the first, as in "1 2", would be accepted.
    TRY(reader.end());
    return v;
}

Result<Value> parse_data(std::string_view text) {
    Value v = TRY(parse(text, kDefaultDepthBudget));
    // Sorting waits until the tree is complete, when repeated keys have already been settled in
    // input order.
    v.sort_keys();
    return v;
}

std::string unexpected_number(const ParsedNumber& n) {
    switch (n.kind) {
        case ParsedNumber::u64:
            return "integer `" + std::to_string(n.u) + "`";
        case ParsedNumber::i64:
            return "integer `" + std::to_string(n.i) + "`";
        case ParsedNumber::f64:
            break;
    }
    // format_double is empty only for non-finite values. parse_number refuses overflow, so the
    // "inf" fallback is for a ParsedNumber filled in some other way.
    return "floating point `" + format_double(n.f).value_or("inf") + "`";
}

std::string unexpected_string(std::string_view s) { return "string " + utf8::quote(s); }

}  // namespace vostrel_core::json
