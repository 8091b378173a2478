#include "records/lines.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/identity.hpp"

namespace vostrel_core::records {
namespace {

// Room for a batch of lines and, after them, one longest line with CR LF;
// large reads keep the hasher on its many-chunk kernels.
constexpr std::size_t kBatchBytes = 8 << 20;
constexpr std::size_t kBufferBytes = kBatchBytes + kMaxLineBytes + 2;
constexpr std::size_t kReadBytes = 1 << 20;
// The batches of a growing file, taken soon after they are written, and of
// a reader that one thread consumes.
constexpr std::size_t kSmallBatchBytes = 1 << 20;
constexpr auto kGrowingPause = std::chrono::milliseconds(1);

// Buffers a finished reader leaves to the next reader on its thread: their
// pages are mapped in already, so reading many small files (the shards of a
// bundle) does not fault them in afresh for each file.
constexpr std::size_t kSpareBuffers = 2;
thread_local std::vector<std::unique_ptr<char[]>> spare_buffers;

std::unique_ptr<char[]> take_buffer() {
    if (spare_buffers.empty()) return std::unique_ptr<char[]>(new char[kBufferBytes]);
    std::unique_ptr<char[]> buffer = std::move(spare_buffers.back());
    spare_buffers.pop_back();
    return buffer;
}

void leave_buffer(std::unique_ptr<char[]> buffer) {
    if (buffer && spare_buffers.size() < kSpareBuffers) spare_buffers.push_back(std::move(buffer));
}

}  // namespace

Error jsonl_line_too_long(std::uint64_t number) {
    return core::raise(core::InvalidArgumentError("JSONL line " + std::to_string(number) + " exceeds " +
                                                  std::to_string(kMaxLineBytes) + " bytes"));
}

JsonlBatchReader::JsonlBatchReader(const fs::Fd& fd, const GrowingFile* growing, BatchSize size)
    : fd_(&fd),
      growing_(growing),
      batch_bytes_(growing || size == BatchSize::for_one_thread ? kSmallBatchBytes : kBatchBytes) {
    buffers_[0] = take_buffer();
    buffers_[1] = take_buffer();
}

JsonlBatchReader::~JsonlBatchReader() {
    leave_buffer(std::move(buffers_[0]));
    leave_buffer(std::move(buffers_[1]));
}

Result<std::size_t> JsonlBatchReader::read_into(char* at, std::size_t room) {
    for (;;) {
        // Taken before the read: once set, that read sees every byte written.
        const bool written = !growing_ || growing_->written->load(std::memory_order_acquire);
        std::size_t n = TRY(fs::read_some(*fd_, at, std::min(kReadBytes, room)));
        if (n > 0) return n;
        if (written) {
            eof_ = true;
            return n;
        }
        std::this_thread::sleep_for(kGrowingPause);
    }
}

Result<std::optional<JsonlBatch>> JsonlBatchReader::next() {
    if (done_) return std::optional<JsonlBatch>();
    // The other buffer starts with what followed the last batch: the start
    // of a line. The last batch itself stays untouched.
    char* buffer = buffers_[1 - current_].get();
    std::size_t end = tail_end_ - tail_begin_;
    std::memcpy(buffer, buffers_[current_].get() + tail_begin_, end);
    current_ = 1 - current_;
    tail_begin_ = tail_end_ = 0;
    while (!eof_ && end < batch_bytes_) end += TRY(read_into(buffer + end, kBufferBytes - end));
    std::size_t last = std::string_view(buffer, end).rfind('\n');
    // Without a line feed, read on until one comes or the line is too long.
    while (last == std::string_view::npos && !eof_ && end < kBufferBytes) {
        std::size_t from = end;
        end += TRY(read_into(buffer + end, kBufferBytes - end));
        const void* lf = std::memchr(buffer + from, '\n', end - from);
        if (lf) last = static_cast<const char*>(lf) - buffer;
    }
    if (eof_) {
        done_ = true;
        if (end == 0) return std::optional<JsonlBatch>();
        return std::optional<JsonlBatch>(JsonlBatch{std::string_view(buffer, end), false});
    }
    if (last == std::string_view::npos) {
        // A buffer full of one line's text: more than kMaxLineBytes + 1.
        done_ = true;
        return std::optional<JsonlBatch>(JsonlBatch{{}, true});
    }
    tail_begin_ = last + 1;
    tail_end_ = end;
    return std::optional<JsonlBatch>(JsonlBatch{std::string_view(buffer, last + 1), false});
}

std::vector<std::string_view> split_at_line_ends(std::string_view lines, std::size_t pieces) {
    std::vector<std::string_view> out;
    if (pieces < 1) pieces = 1;
    const std::size_t target = lines.size() / pieces + 1;
    while (!lines.empty()) {
        std::size_t cut = lines.size();
        if (out.size() + 1 < pieces && target < lines.size()) {
            std::size_t lf = lines.find('\n', target - 1);
            if (lf != std::string_view::npos) cut = lf + 1;
        }
        out.push_back(lines.substr(0, cut));
        lines.remove_prefix(cut);
    }
    return out;
}

JsonlLineReader::JsonlLineReader(const fs::Fd& fd, LineHashing hashing, LineLimit limit)
    : batches_(fd), hashing_(hashing == LineHashing::recordset), limit_(limit) {
    hasher_.update(core::kJsonlRecordsetV1.tag);
}

Result<std::optional<JsonlLine>> JsonlLineReader::next() {
    while (pending_.empty()) {
        if (overlong_next_) {
            // A whole buffer without a line feed: longer than any count.
            overlong_bytes_ = kMaxLineBytes + 2;
            return jsonl_line_too_long(line_ + 1);
        }
        auto batch = TRY(batches_.next());
        if (!batch) return std::optional<JsonlLine>();
        if (hashing_) hasher_.update(batch->lines);
        pending_ = batch->lines;
        overlong_next_ = batch->overlong_next;
    }
    const JsonlLine line = take_line(pending_, ++line_);
    consumed_ += line.raw_bytes;
    if (exceeds_line_limit(line, limit_)) {
        overlong_bytes_ = std::min<std::uint64_t>(line.raw_bytes, kMaxLineBytes + 2);
        return jsonl_line_too_long(line.number);
    }
    return std::optional<JsonlLine>(line);
}

std::string JsonlLineReader::recordset_id() const {
    return core::format_content_id(core::kJsonlRecordsetV1.prefix, hasher_.finalize());
}

}  // namespace vostrel_core::records
