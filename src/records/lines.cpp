#include "records/lines.hpp"

#include <cstring>

#include "core/errors.hpp"
#include "core/identity.hpp"

namespace vostrel_core::records {
namespace {

// Large reads keep the hasher on its many-chunk kernels.
constexpr std::size_t kBlockBytes = 1 << 20;

std::string_view cut_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

Error line_too_long(std::uint64_t line) {
    return core::raise(core::InvalidArgumentError("JSONL line " + std::to_string(line) + " exceeds " +
                                                  std::to_string(kMaxLineBytes) + " bytes"));
}

}  // namespace

JsonlLineReader::JsonlLineReader(const fs::Fd& fd) : fd_(&fd), block_(new char[kBlockBytes]) {
    hasher_.update(core::kJsonlRecordsetV1.tag);
}

Status JsonlLineReader::fill() {
    std::size_t n = TRY(fs::read_some(*fd_, block_.get(), kBlockBytes));
    begin_ = 0;
    end_ = n;
    if (n == 0) eof_ = true;
    hasher_.update(std::string_view(block_.get(), n));
    return {};
}

Result<std::optional<JsonlLine>> JsonlLineReader::next() {
    carry_.clear();
    bool carrying = false;
    for (;;) {
        if (begin_ == end_) {
            if (eof_) break;
            TRY(fill());
            if (eof_) break;
        }
        const char* start = block_.get() + begin_;
        std::size_t avail = end_ - begin_;
        const void* lf = std::memchr(start, '\n', avail);
        if (lf) {
            std::size_t len = static_cast<const char*>(lf) - start + 1;
            begin_ += len;
            std::string_view raw(start, len);
            if (carrying) {
                carry_.append(raw);
                raw = carry_;
            }
            JsonlLine line{++line_, cut_line_end(raw), raw.size(), raw};
            consumed_ += raw.size();
            if (line.text.size() > kMaxLineBytes) return line_too_long(line.number);
            return std::optional<JsonlLine>(line);
        }
        carry_.append(start, avail);
        carrying = true;
        begin_ = end_;
        // Even with a CR cut off, this text is too long already.
        if (carry_.size() > kMaxLineBytes + 1) return line_too_long(line_ + 1);
    }
    if (!carrying) return std::optional<JsonlLine>();
    JsonlLine line{++line_, cut_line_end(carry_), carry_.size(), carry_};
    consumed_ += carry_.size();
    if (line.text.size() > kMaxLineBytes) return line_too_long(line.number);
    return std::optional<JsonlLine>(line);
}

std::string JsonlLineReader::recordset_id() const {
    return core::format_content_id(core::kJsonlRecordsetV1.prefix, hasher_.finalize());
}

}  // namespace vostrel_core::records
