// Physical lines of a JSONL file: the bytes up to and including a line
// feed, or to the end of the file for a last piece without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "records/lines.hpp"

namespace vostrel_core::patch {

// The largest physical line a patch reads: a line's text at the JSONL line
// limit plus CR LF.
inline constexpr std::uint64_t kMaxPhysicalLineBytes = records::kMaxLineBytes + 2;

enum class LineReadFailure { io, too_large };

struct LineReadError {
    LineReadFailure kind;
    Error error;  // the operating-system error for io
};

// Reads physical lines from the descriptor's offset and returns line
// `number` (from 1) with its terminator, or none when the file ends first.
// Every line on the way is bounded.
std::variant<std::optional<std::string>, LineReadError> read_line_number(const fs::Fd& fd, std::uint64_t number);

// The terminator of a physical line: "\r\n", "\n" or nothing.
std::string_view line_terminator(std::string_view line);

}  // namespace vostrel_core::patch
