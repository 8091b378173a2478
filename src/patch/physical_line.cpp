/*
 * Scans an open JSONL file forward for one numbered line and measures a line's ending, so that
 * callers can swap a line's content and keep its terminator.
 */
#include "patch/physical_line.hpp"

#include "records/lines.hpp"

namespace vostrel_core::patch {

std::variant<std::optional<std::string>, LineReadError> read_line_number(const fs::Fd& fd, std::uint64_t number) {
    records::JsonlLineReader reader(fd);
    for (;;) {
        auto line = reader.next();
        if (!line.ok()) {
            Error e = std::move(line).error();
            LineReadFailure kind = e.has_os_error() ? LineReadFailure::io : LineReadFailure::too_large;
            return LineReadError{kind, std::move(e)};
        }
        if (!*line) return std::optional<std::string>();
        if ((*line)->number == number) return std::optional<std::string>(std::string((*line)->raw));
    }
}

std::string_view line_terminator(std::string_view line) {
    // CR LF is tested first: "a\r\n" ends with "\n" too, and would otherwise leave its CR in the
    // content.
    if (line.size() >= 2 && line.ends_with("\r\n")) return line.substr(line.size() - 2);
    if (line.ends_with('\n')) return line.substr(line.size() - 1);
    return {};
}

}  // namespace vostrel_core::patch
