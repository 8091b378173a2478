// The JSONL reader of tabular_source.hpp.
#include "platform/json/reader.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"
#include "prepare/tabular_source.hpp"

namespace vostrel_core::prepare {

namespace {

bool blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
    return true;
}

}  // namespace

Result<bool> read_bounded_jsonl_line(BufferedFile& r, std::string& line) {
    line.clear();
    auto too_long = [] { return invalid_data("JSONL line exceeds " + std::to_string(kJsonlLineLimit) + " bytes"); };
    auto next = r.lines_.next();
    // System errors pass through unchanged; any other failure of the line reader is reported as an
    // overlong line.
    if (!next) return next.error().has_os_error() ? std::move(next).error() : too_long();
    if (!*next) return false;
    // The limit counts a carriage return; only the line feed is cut.
    std::string_view text = (*next)->raw;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.size() > kJsonlLineLimit) return too_long();
    line.assign(text);
    return true;
}

Result<JsonlRows> JsonlRows::open(const fs::Path& path) {
    auto fd = fs::open_read(path);
    if (!fd.ok()) return invalid_data("cannot open JSONL source");
    JsonlRows rows(std::move(fd).value());
    auto first = TRY(rows.read_object());
    if (!first) return invalid_data("JSONL source has no records");
    // The headers are in name order, not file order: {"b":1,"a":2} gives a, b. They are copied
    // before the object is moved into first_.
    for (const auto& m : first->as_object()) rows.headers_.push_back(m.key);
    rows.first_ = std::move(first);
    return rows;
}

Result<std::optional<json::Value>> JsonlRows::read_object() {
    bool more = TRY(read_bounded_jsonl_line(*file_, line_));
    if (!more) return std::optional<json::Value>();
    std::string n = std::to_string(++line_number_);
    if (blank(line_)) return invalid_data("JSONL line " + n + " must not be blank");
    if (!utf8::is_valid(line_)) return invalid_data("JSONL line " + n + " is not valid UTF-8");
    auto value = json::parse_data(line_);
    if (!value.ok()) return invalid_data("JSONL line " + n + " is invalid JSON");
    if (!json::reject_duplicate_json_members(line_).ok())
        return invalid_data("JSONL line " + n + " contains duplicate object members");
    if (!value->is_object()) return invalid_data("JSONL line " + n + " must be a top-level object");
    // Members come out of the reader in byte order of their names.
    if (line_number_ > 1) {
        const auto& members = value->as_object().members();
        // The sizes are compared first, which keeps headers_[i] in range; as both lists are
        // sorted, the order of members within a line does not matter.
        bool same = members.size() == headers_.size();
        for (std::size_t i = 0; same && i < members.size(); ++i) same = members[i].key == headers_[i];
        if (!same) return invalid_data("JSONL line " + n + " does not match the file schema");
    }
    return std::optional<json::Value>(std::move(value).value());
}

Result<bool> JsonlRows::next(json::Value& row) {
    if (first_) {
        row = std::move(*first_);
        // A moved-from optional still holds a value, so without the reset the next call would
        // return an emptied row.
        first_.reset();
        return true;
    }
    auto object = TRY(read_object());
    if (!object) return false;
    row = std::move(*object);
    return true;
}

}  // namespace vostrel_core::prepare
