// Bounded whole-file reads of transform plans, receipts and artifacts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "platform/json/strict.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::transform {

inline constexpr std::uint64_t kArtifactByteLimit = 1048576;

// Opens path (following links) without blocking, requires a regular file,
// refuses more than kArtifactByteLimit bytes with an argument error
// `too_large`, and reads at most one byte past the limit. Open and read
// failures carry `read_context`.
Result<std::string> read_artifact_file(const std::filesystem::path& path, const std::string& read_context,
                                       const std::string& too_large);

// A plan or receipt document as record T: UTF-8, strict JSON and mapped
// onto the record, each failure named by `label` alone ("transform plan is
// invalid"); the caller validates what it gets.
template <class T>
Result<T> parse_strict_artifact(std::string_view bytes, const std::string& label) {
    if (!utf8::is_valid(bytes)) return core::raise(core::InvalidArgumentError(label + " is not valid UTF-8"));
    if (!json::reject_duplicate_json_members(bytes).ok())
        return core::raise(core::InvalidArgumentError(label + " is invalid"));
    auto decoded = json::decode<T>(bytes);
    if (!decoded.ok()) return core::raise(core::InvalidArgumentError(label + " is invalid"));
    return std::move(decoded).value();
}

// A plan or receipt file's bytes, read as read_artifact_file reads, its
// failures named by `label` ("cannot read transform plan").
inline Result<std::string> read_artifact_document(const std::filesystem::path& path, const std::string& label) {
    return read_artifact_file(path, "cannot read " + label, label + " exceeds 1048576 bytes");
}

}  // namespace vostrel_core::transform
