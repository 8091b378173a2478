// The JSONL reader of tabular_source.hpp.
#include <cstring>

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
    for (;;) {
        if (r.pos_ == r.len_) {
            r.pos_ = 0;
            r.len_ = TRY(fs::read_some(r.fd_, r.buffer_, BufferedFile::kBufferSize));
            if (r.len_ == 0) return !line.empty();
        }
        const char* start = r.buffer_ + r.pos_;
        std::size_t avail = r.len_ - r.pos_;
        const void* lf = std::memchr(start, '\n', avail);
        std::size_t piece = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) : avail;
        if (piece > kJsonlLineLimit - line.size())
            return invalid_data("JSONL line exceeds " + std::to_string(kJsonlLineLimit) + " bytes");
        line.append(start, piece);
        r.pos_ += piece + (lf ? 1 : 0);
        if (lf) return true;
    }
}

Result<JsonlRows> JsonlRows::open(const fs::Path& path) {
    auto fd = fs::open_read(path);
    if (!fd.ok()) return invalid_data("cannot open JSONL source");
    JsonlRows rows(std::move(fd).value());
    auto first = TRY(rows.read_object());
    if (!first) return invalid_data("JSONL source has no records");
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
        bool same = members.size() == headers_.size();
        for (std::size_t i = 0; same && i < members.size(); ++i) same = members[i].key == headers_[i];
        if (!same) return invalid_data("JSONL line " + n + " does not match the file schema");
    }
    return std::optional<json::Value>(std::move(value).value());
}

Result<bool> JsonlRows::next(json::Value& row) {
    if (first_) {
        row = std::move(*first_);
        first_.reset();
        return true;
    }
    auto object = TRY(read_object());
    if (!object) return false;
    row = std::move(*object);
    return true;
}

}  // namespace vostrel_core::prepare
