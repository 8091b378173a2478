/*
 * Implements lookup and key ordering for JSON values and turns them into text. Writer has two
 * modes, fixed by its constructor: with a sink it streams tokens, and with a target Value it
 * builds a tree, each value going through put(). The public emitting methods therefore test
 * target_ first and leave sink_ alone in that mode. In text mode first_ holds one flag per open
 * container and, with after_key_, decides where commas and line breaks go. Writer::value() walks a
 * tree through the same streaming methods. Calls must be well nested, since key() and the end
 * methods use the innermost open entry unchecked.
 */
#include "platform/json/value.hpp"

#include <algorithm>
#include <charconv>

#include "platform/json/reader.hpp"
#include "platform/json/string_scan.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::json {

// ---------------------------------------------------------------- Object

const Value* Object::find(std::string_view key) const {
    // Linear scan in stored order, so among duplicate keys, which push_back() can create, the
    // first one wins.
    for (const auto& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}

// With duplicate keys only the first is replaced. The returned reference points into members_, so
// a later append may reallocate the vector and leave it dangling.
Value& Object::set(std::string key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    members_.push_back(Member{std::move(key), std::move(value)});
    return members_.back().value;
}

void Object::push_back(std::string key, Value value) { members_.push_back(Member{std::move(key), std::move(value)}); }

// These bodies need the complete Member type, which the header defines only after Object.
std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
Object::const_iterator Object::begin() const { return members_.begin(); }
Object::const_iterator Object::end() const { return members_.end(); }
Object::iterator Object::begin() { return members_.begin(); }
Object::iterator Object::end() { return members_.end(); }
// Member order counts: objects with the same members stored in a different order are unequal.
// Compare sorted() copies when order should not matter.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

// ---------------------------------------------------------------- Value

void Value::set_integer(std::int64_t n) { v_ = NumberText{std::to_string(n)}; }
void Value::set_unsigned(std::uint64_t n) { v_ = NumberText{std::to_string(n)}; }

Value::Value(double d) {
    // Without a text, v_ keeps its default alternative, which is null.
    if (auto text = format_double(d)) v_ = NumberText{std::move(*text)};
}

// A raw value is not a number here, even if its text is one, so it yields nullopt in all three
// numeric readings.
std::optional<std::int64_t> Value::as_i64() const {
    if (!is_number()) return std::nullopt;
    return number_as_i64(as_number_text());
}

std::optional<std::uint64_t> Value::as_u64() const {
    if (!is_number()) return std::nullopt;
    return number_as_u64(as_number_text());
}

std::optional<double> Value::as_double() const {
    if (!is_number()) return std::nullopt;
    return number_as_double(as_number_text());
}

const Value* Value::find(std::string_view key) const {
    // A raw value also returns null, because its text is not parsed for the lookup.
    if (!is_object()) return nullptr;
    return as_object().find(key);
}

Value Value::sorted() const {
    switch (type()) {
        case Type::array: {
            Array out;
            out.reserve(as_array().size());
            for (const auto& e : as_array()) out.push_back(e.sorted());
            return Value(std::move(out));
        }
        case Type::object: {
            Object out;
            out.members().reserve(as_object().size());
            for (const auto& m : as_object()) out.push_back(m.key, m.value.sorted());
            // std::string compares chars as unsigned bytes, which gives byte order even for
            // non-ASCII keys. The stable sort keeps duplicate keys in their stored order, so
            // find() still meets the same one first.
            std::stable_sort(out.members().begin(), out.members().end(),
                             [](const Member& a, const Member& b) { return a.key < b.key; });
            return Value(std::move(out));
        }
        // Scalars have no keys, and raw text is required to be in key order already, so a plain
        // copy is enough.
        default:
            return *this;
    }
}

// Sorting moves members between slots, so a pointer taken earlier into an object may refer to a
// different member afterwards.
void Value::sort_keys() {
    if (is_array()) {
        for (auto& e : as_array()) e.sort_keys();
    } else if (is_object()) {
        auto& members = as_object().members();
        for (auto& m : members) m.value.sort_keys();
        std::stable_sort(members.begin(), members.end(),
                         [](const Member& a, const Member& b) { return a.key < b.key; });
    }
}

// ---------------------------------------------------------------- escaping

namespace {

constexpr char kHex[] = "0123456789abcdef";

void write_unit(std::uint32_t u, Sink& sink) {
    char e[6] = {'\\', 'u', kHex[(u >> 12) & 15], kHex[(u >> 8) & 15], kHex[(u >> 4) & 15], kHex[u & 15]};
    sink.write(std::string_view(e, 6));
}

void write_escape(unsigned char c, Sink& sink) {
    switch (c) {
        case '"':
            sink.write("\\\"");
            break;
        case '\\':
            sink.write("\\\\");
            break;
        case '\b':
            sink.write("\\b");
            break;
        case '\t':
            sink.write("\\t");
            break;
        case '\n':
            sink.write("\\n");
            break;
        case '\f':
            sink.write("\\f");
            break;
        case '\r':
            sink.write("\\r");
            break;
        default:
            write_unit(c, sink);
    }
}

}  // namespace

// Copies stretches that need no escaping in one write each. run marks the first byte not yet
// written and i the scan position; everything before run has already reached the sink.
void escape_string(std::string_view text, Sink& sink, Escaping escaping) {
    const bool ascii = escaping == Escaping::ascii;
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        bool high = false;
        i = detail::plain_run_end(text, i, ascii, high);
        if (i == text.size()) break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Flush the plain stretch before its escape, or the output would be out of order. Two
        // adjacent escapes leave i equal to run and nothing to flush.
        if (i > run) sink.write(text.substr(run, i - run));
        if (c < 0x80) {
            write_escape(c, sink);
            ++i;
        } else {
            // Nothing else in this branch moves i, so the loop relies on decode_at to advance it
            // past the whole sequence.
            char32_t cp = utf8::decode_at(text, i);
            if (cp > 0xFFFF) {
                // Code points above U+FFFF need a surrogate pair. For U+1F600, v is 0xF600; its
                // upper bits give 0xD800 + 0x3D = 0xD83D and its low ten bits give 0xDC00 + 0x200
                // = 0xDE00.
                std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
                write_unit(0xD800 + (v >> 10), sink);
                write_unit(0xDC00 + (v & 0x3FF), sink);
            } else {
                write_unit(static_cast<std::uint32_t>(cp), sink);
            }
        }
        run = i;
    }
    if (run < text.size()) sink.write(text.substr(run));
}

std::string quoted(std::string_view text) {
    std::string out;
    // Room for the text and two quotes; escapes may still make the string grow.
    out.reserve(text.size() + 2);
    out.push_back('"');
    StringSink sink(out);
    escape_string(text, sink);
    out.push_back('"');
    return out;
}

// ---------------------------------------------------------------- Writer

void Writer::newline_indent() {
    static constexpr std::string_view line = "\n                                ";
    // Two spaces per open container, so depth 2 gives 4. Usual depths take a single write of the
    // newline and spaces; deeper ones repeat the spaces without the newline.
    std::size_t width = 2 * first_.size();
    std::size_t n = std::min(width, line.size() - 1);
    sink_->write(line.substr(0, 1 + n));
    for (width -= n; width > 0; width -= n) {
        n = std::min(width, line.size() - 1);
        sink_->write(line.substr(1, n));
    }
}

// With nothing open the value becomes the root, replacing what the target held. Otherwise it is
// appended to the innermost container. Pointers in open_ stay valid because a container grows only
// while it is innermost, when none of its children are open.
Value& Writer::put(Value v) {
    if (open_.empty()) return *target_ = std::move(v);
    Value& parent = *open_.back();
    if (parent.is_array()) return parent.as_array().emplace_back(std::move(v));
    auto& members = parent.as_object().members();
    members.push_back(Member{std::move(key_), std::move(v)});
    // A moved-from string has an unspecified value, so it is reset explicitly.
    key_.clear();
    return members.back().value;
}

void Writer::quote(std::string_view s) {
    sink_->write("\"");
    escape_string(s, *sink_, escaping_);
    sink_->write("\"");
}

void Writer::before_value() {
    // key() has already written the comma and indentation for this member, so its value follows
    // directly. The flag is cleared so that the next element gets its own separator.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A root value has no separator and no indentation.
    if (first_.empty()) return;
    if (!first_.back()) sink_->write(",");
    first_.back() = false;
    if (layout_ == Layout::pretty) newline_indent();
}

void Writer::null() {
    if (target_) return void(put(Value()));
    before_value();
    sink_->write("null");
}

void Writer::boolean(bool b) {
    if (target_) return void(put(Value(b)));
    before_value();
    sink_->write(b ? "true" : "false");
}

void Writer::integer(std::int64_t n) {
    if (target_) return void(put(Value(n)));
    before_value();
    // The longest 64-bit integer text has 20 characters, sign included, so to_chars cannot run out
    // of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    sink_->write(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void Writer::unsigned_integer(std::uint64_t n) {
    if (target_) return void(put(Value(n)));
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    sink_->write(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void Writer::number(double d) {
    if (target_) return void(put(Value(d)));
    auto text = format_double(d);
    // Tested before before_value(), because null() calls it itself; calling it twice would write a
    // second comma.
    if (!text) return null();
    before_value();
    sink_->write(*text);
}

void Writer::number_text(std::string_view text) {
    if (target_) return void(put(Value::number_text(std::string(text))));
    before_value();
    sink_->write(text);
}

void Writer::string(std::string_view s) {
    if (target_) return void(put(Value(s)));
    before_value();
    quote(s);
}

void Writer::begin_array() {
    // put() returns where the new container now lives, so later calls fill it in place.
    if (target_) return open_.push_back(&put(Value::array()));
    before_value();
    sink_->write("[");
    first_.push_back(true);
}

void Writer::end_array() {
    if (target_) return open_.pop_back();
    bool empty = first_.back();
    // Pop before indenting, so the closing bracket lines up with the line that opened the array.
    // An empty array stays on one line as [].
    first_.pop_back();
    if (layout_ == Layout::pretty && !empty) newline_indent();
    sink_->write("]");
}

void Writer::begin_object() {
    if (target_) return open_.push_back(&put(Value::object()));
    before_value();
    sink_->write("{");
    first_.push_back(true);
}

void Writer::key(std::string_view k) {
    if (target_) return void(key_.assign(k));
    if (!first_.back()) sink_->write(",");
    first_.back() = false;
    if (layout_ == Layout::pretty) newline_indent();
    sink_->write("\"");
    escape_string(k, *sink_, escaping_);
    sink_->write(layout_ == Layout::pretty ? "\": " : "\":");
    // Tells before_value() to skip the separator for the member's value.
    after_key_ = true;
}

void Writer::end_object() {
    if (target_) return open_.pop_back();
    bool empty = first_.back();
    first_.pop_back();
    if (layout_ == Layout::pretty && !empty) newline_indent();
    sink_->write("}");
}

// Splicing is right only when the output has the same form as the stored text, that is, compact
// with UTF-8 escaping. A target keeps the text as a raw value.
void Writer::raw(std::string_view compact) {
    if (target_) return void(put(Value::raw_text(std::string(compact))));
    if (layout_ == Layout::compact && escaping_ == Escaping::utf8) {
        before_value();
        return sink_->write(compact);
    }
    auto parsed = Reader(compact).read_value();
    // Text that does not parse is written as null, so the surrounding document stays well formed.
    value(parsed.ok() ? *parsed : Value());
}

void Writer::value(const Value& v, KeyOrder order) {
    // A target receives a copy of the whole tree at once, with no walk through the streaming
    // methods.
    if (target_) return void(put(order == KeyOrder::sorted ? v.sorted() : v));
    switch (v.type()) {
        case Type::null:
            return null();
        case Type::boolean:
            return boolean(v.as_bool());
        case Type::number:
            return number_text(v.as_number_text());
        case Type::string:
            return string(v.as_string());
        case Type::raw:
            return raw(v.as_raw_text());
        case Type::array:
            begin_array();
            for (const auto& e : v.as_array()) value(e, order);
            return end_array();
        case Type::object: {
            begin_object();
            const auto& members = v.as_object().members();
            if (order == KeyOrder::sorted) {
                // Sorts pointers rather than members, so v stays untouched and no subtree is
                // copied. Nested objects get their own view as value() recurses.
                std::vector<const Member*> view;
                view.reserve(members.size());
                for (const auto& m : members) view.push_back(&m);
                std::stable_sort(view.begin(), view.end(),
                                 [](const Member* a, const Member* b) { return a->key < b->key; });
                for (const Member* m : view) {
                    key(m->key);
                    value(m->value, order);
                }
            } else {
                for (const auto& m : members) {
                    key(m.key);
                    value(m.value, order);
                }
            }
            return end_object();
        }
    }
}

// Uses the writer's default UTF-8 escaping, so raw values are spliced in compact layout and parsed
// again in pretty layout.
void write(Sink& sink, const Value& v, Layout layout, KeyOrder order) {
    Writer w(sink, layout);
    w.value(v, order);
}

std::string to_compact(const Value& v, KeyOrder order) {
    std::string out;
    StringSink sink(out);
    write(sink, v, Layout::compact, order);
    return out;
}

std::string to_pretty(const Value& v, KeyOrder order) {
    std::string out;
    StringSink sink(out);
    write(sink, v, Layout::pretty, order);
    return out;
}

}  // namespace vostrel_core::json
