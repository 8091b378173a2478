// Streaming reader of one CSV dialect: a caller-chosen delimiter byte,
// quotation marks with doubled quotes, records ending at LF, CR or CRLF,
// empty lines skipped, a leading UTF-8 byte-order mark dropped, every
// stored field valid UTF-8 and bounded in length while it is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/posix.hpp"

namespace vostrel_core::csv {

struct Fault {
    enum class Kind { none, io, utf8, field_count, field_too_long };
    Kind kind = Kind::none;
    std::string description;  // names the record's position
};

// Where a record begins: its number (the first record is 1), its line and
// its byte offset in the file.
struct Position {
    std::uint64_t record = 0;
    std::uint64_t line = 0;
    std::uint64_t byte = 0;
};

struct Record {
    std::vector<std::string> fields;  // the first `size` are this record's
    std::size_t size = 0;
    Position position;
};

class Reader {
public:
    Reader(fs::Fd fd, char delimiter, std::size_t field_limit);

    enum class Outcome { record, end, failed };

    // Reads the next record into `out`. Once `expect_fields` was called a
    // record with another field count fails, and fields past the expected
    // count are counted without being kept.
    Outcome next(Record& out);
    void expect_fields(std::size_t count) { expected_ = count; }

    const Fault& fault() const { return fault_; }

private:
    bool fill();
    Outcome fail(Fault::Kind kind, std::string description);
    std::string where() const;
    bool end_field();

    fs::Fd fd_;
    char delimiter_;
    std::size_t field_limit_;
    std::size_t expected_ = SIZE_MAX;

    static constexpr std::size_t kBufferSize = 8192;
    char buffer_[kBufferSize];
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false, started_ = false;
    std::uint64_t offset_ = 0;  // file offset of buffer_[0]
    std::uint64_t line_ = 1;
    bool after_cr_ = false;
    std::uint64_t records_ = 0;
    Position position_;
    std::size_t fields_seen_ = 0;
    std::string* field_ = nullptr;  // the field being filled, or null when not kept
    Fault fault_;
    bool special_[256] = {};
};

}  // namespace vostrel_core::csv
