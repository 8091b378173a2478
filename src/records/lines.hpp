// Reading a JSONL file by lines: batches of whole lines for a parallel scan,
// and one line at a time, hashing every byte read into the recordset
// identity on the way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/utf8.hpp"
#include "platform/worker_pool.hpp"

namespace vostrel_core::records {

// Longest line text, line end excluded.
inline constexpr std::uint64_t kMaxLineBytes = 16777216;

struct JsonlLine {
    std::uint64_t number = 0;     // physical line, from 1
    std::string_view text;        // line end cut; valid until the next read
    std::uint64_t raw_bytes = 0;  // bytes of the line, line end included
    std::string_view raw;         // the line with its line end; valid until the next read
};

// The line rules every pass over a JSONL file keeps, the parallel scans and
// the exact readers alike.

// Cuts the first line off whole-line text: up to and including its line
// feed, or to the end for a last line without one. The text loses the line
// feed and one carriage return before it.
inline JsonlLine take_line(std::string_view& lines, std::uint64_t number) {
    const std::size_t lf = lines.find('\n');
    const std::size_t len = lf == std::string_view::npos ? lines.size() : lf + 1;
    const std::string_view raw = lines.substr(0, len);
    lines.remove_prefix(len);
    std::string_view text = raw;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return JsonlLine{number, text, raw.size(), raw};
}

// What a pass holds to kMaxLineBytes: the line's text, or every byte before
// its line feed (a carriage return counts).
enum class LineLimit { text, before_line_feed };

// The bytes of a line that count against the limit.
inline std::uint64_t limited_bytes(const JsonlLine& line, LineLimit limit) {
    return limit == LineLimit::text ? line.text.size() : line.raw.size() - (line.raw.ends_with('\n') ? 1 : 0);
}

inline bool exceeds_line_limit(const JsonlLine& line, LineLimit limit) {
    return limited_bytes(line, limit) > kMaxLineBytes;
}

// A line of white space alone holds no record and is skipped.
inline bool is_blank_line(std::string_view text) { return utf8::trim_white_space(text).empty(); }

// Whole lines read from a descriptor, many at a time.
struct JsonlBatch {
    std::string_view lines;  // each ends with LF, but the file's last may not
    // A line whose text exceeds kMaxLineBytes follows these lines.
    bool overlong_next = false;
};

// A file that another process may still be writing: at the current end a
// reader waits for more bytes until `written` is set, then reads on to the
// end. Its batches are smaller, so each is taken soon after it was written.
struct GrowingFile {
    const std::atomic<bool>* written;
};

// How much a batch holds: enough to keep every core busy on one file, or
// enough for the one thread that reads it, which then touches less memory.
enum class BatchSize { for_all_cores, for_one_thread };

class JsonlBatchReader {
public:
    // Reads from the descriptor's current offset; the descriptor (and the
    // growing file's flag) must outlive the reader.
    explicit JsonlBatchReader(const fs::Fd& fd, const GrowingFile* growing = nullptr,
                              BatchSize size = BatchSize::for_all_cores);
    ~JsonlBatchReader();
    JsonlBatchReader(JsonlBatchReader&&) = default;
    JsonlBatchReader& operator=(JsonlBatchReader&&) = default;

    // The next batch, or none at the end of the file. A batch stays valid
    // until the second call after the one that returned it, so the next one
    // may be read while this one is still in use. A batch that stops before
    // an overlong line is the reader's last.
    Result<std::optional<JsonlBatch>> next();

private:
    Result<std::size_t> read_into(char* at, std::size_t room);

    const fs::Fd* fd_;
    const GrowingFile* growing_;
    std::size_t batch_bytes_;
    std::unique_ptr<char[]> buffers_[2];
    int current_ = 0;                            // the buffer of the last batch
    std::size_t tail_begin_ = 0, tail_end_ = 0;  // what follows that batch
    bool eof_ = false;
    bool done_ = false;
};

// The lines of whole-line text, numbered from first_number.
template <class F>
void for_each_line(std::string_view lines, std::uint64_t first_number, F&& f) {
    std::uint64_t number = first_number;
    while (!lines.empty()) f(take_line(lines, number++));
}

// Cuts whole-line text into at most `pieces` parts of similar size, each
// cut right after a line feed.
std::vector<std::string_view> split_at_line_ends(std::string_view lines, std::size_t pieces);

// Parts a batch is cut into per worker: small enough that the workers
// finish a batch together, whatever else each of them ran first.
inline constexpr std::size_t kPartsPerWorker = 4;

// Reads the file from the descriptor's offset batch by batch. Each batch is
// cut at line ends into parts that `scan(part)` reads on `workers` threads,
// while one task reads the next batch and `whole` takes the whole batch:
// a callable runs `whole(batch)` as one more task; a blake3::Hasher is fed
// the batch with its subtrees hashed on the same threads. Then
// `merge(result, part_bytes)` takes the parts in file order, one call at a
// time: a batch's parts as one more task while the next batch is scanned,
// the last batch's on this thread. A `copy`, when given, takes every batch
// in file order as one more task. False when a read fails, a line is
// overlong, or a merge says no: the caller then reads the file again with
// an exact reader. A growing file is read as it is written.
template <class Part, class Scan, class Whole, class Merge>
bool scan_batches_in_parallel(const fs::Fd& fd, std::size_t workers, Scan&& scan, Whole&& whole, Merge&& merge,
                              const std::function<void(std::string_view)>* copy = nullptr,
                              const GrowingFile* growing = nullptr) {
    constexpr bool hasher = std::is_same_v<std::remove_cvref_t<Whole>, blake3::Hasher>;
    JsonlBatchReader reader(fd, growing);
    std::optional<Result<std::optional<JsonlBatch>>> batch;
    batch.emplace(reader.next());
    // The scanned parts of the batch before, with their sizes, until merged.
    std::vector<Part> scanned_before;
    std::vector<std::size_t> sizes_before;
    auto merge_before = [&] {
        for (std::size_t p = 0; p < scanned_before.size(); ++p)
            if (!merge(scanned_before[p], static_cast<std::uint64_t>(sizes_before[p]))) return false;
        return true;
    };
    for (;;) {
        if (!*batch || (**batch && (**batch)->overlong_next)) return false;
        if (!**batch) return merge_before();
        const std::string_view lines = (**batch)->lines;
        const std::vector<std::string_view> parts =
            split_at_line_ends(lines, workers > 1 ? kPartsPerWorker * workers : 1);
        std::optional<Result<std::optional<JsonlBatch>>> following;
        std::optional<blake3::SplitUpdate> split;
        std::size_t whole_jobs = 1;
        if constexpr (hasher) {
            split.emplace(whole, lines, workers);
            whole_jobs = split->jobs();
        }
        const std::size_t copy_jobs = copy ? 1 : 0;
        const std::size_t first_part = 2 + copy_jobs + whole_jobs;
        bool merged = true;
        auto scanned = worker_pool::try_parallel_map<Part>(
            workers, parts.size() + first_part,
            [&](std::size_t i) -> Result<Part> {
                if (i >= first_part) return scan(parts[i - first_part]);
                if (i == 0) {
                    following.emplace(reader.next());
                } else if (i == 1) {
                    merged = merge_before();
                } else if (i <= 1 + copy_jobs) {
                    (*copy)(lines);
                } else if constexpr (hasher) {
                    split->run(i - 2 - copy_jobs);
                } else {
                    whole(lines);
                }
                return Part{};
            },
            "cannot start JSONL scan workers");
        if (!scanned || !following || !merged) return false;
        if constexpr (hasher) split->finish();
        scanned_before.clear();
        sizes_before.clear();
        for (std::size_t p = 0; p < parts.size(); ++p) {
            scanned_before.push_back(std::move((*scanned)[p + first_part]));
            sizes_before.push_back(parts[p].size());
        }
        batch = std::move(following);
    }
}

// Whether a line reader hashes what it reads into the recordset identity.
enum class LineHashing { recordset, none };

class JsonlLineReader {
public:
    // Reads from the descriptor's current offset; the descriptor must outlive
    // the reader.
    explicit JsonlLineReader(const fs::Fd& fd, LineHashing hashing = LineHashing::recordset,
                             LineLimit limit = LineLimit::text);

    // The next line, or none at the end of the file. A failed read returns
    // the operating-system error alone; a line above the limit the argument
    // error "JSONL line N exceeds 16777216 bytes".
    Result<std::optional<JsonlLine>> next();

    // Once next() refused a line as too long: its bytes with the line end,
    // counted up to kMaxLineBytes + 2. Zero otherwise.
    std::uint64_t overlong_bytes() const { return overlong_bytes_; }

    // Bytes of the lines returned so far.
    std::uint64_t bytes() const { return consumed_; }
    // "records_" and the hex digest of every byte read so far, when hashing.
    std::string recordset_id() const;

private:
    JsonlBatchReader batches_;
    std::string_view pending_;  // lines of the batch not returned yet
    bool overlong_next_ = false;
    std::uint64_t line_ = 0;
    std::uint64_t consumed_ = 0;
    bool hashing_;
    LineLimit limit_;
    std::uint64_t overlong_bytes_ = 0;
    blake3::Hasher hasher_;
};

// The line-too-long error of line `number`.
Error jsonl_line_too_long(std::uint64_t number);

}  // namespace vostrel_core::records
