// Line-by-line reading of a JSONL file that hashes every byte read into the
// recordset identity on the way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "platform/hash/blake3.hpp"

namespace vostrel_core::records {

// Longest line text, line end excluded.
inline constexpr std::uint64_t kMaxLineBytes = 16777216;

struct JsonlLine {
    std::uint64_t number = 0;  // physical line, from 1
    std::string_view text;     // line end cut; valid until the next read
    std::uint64_t raw_bytes = 0;  // bytes of the line, line end included
    std::string_view raw;         // the line with its line end; valid until the next read
};

class JsonlLineReader {
public:
    // Reads from the descriptor's current offset; the descriptor must outlive
    // the reader.
    explicit JsonlLineReader(const fs::Fd& fd);

    // The next line, or none at the end of the file. A failed read returns
    // the operating-system error alone; a line text above kMaxLineBytes the
    // argument error "JSONL line N exceeds 16777216 bytes".
    Result<std::optional<JsonlLine>> next();

    // Bytes of the lines returned so far.
    std::uint64_t bytes() const { return consumed_; }
    // "records_" and the hex digest of every byte read so far.
    std::string recordset_id() const;

private:
    Status fill();

    const fs::Fd* fd_;
    std::unique_ptr<char[]> block_;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    std::string carry_;  // a line that crosses blocks
    std::uint64_t line_ = 0;
    std::uint64_t consumed_ = 0;
    blake3::Hasher hasher_;
};

}  // namespace vostrel_core::records
