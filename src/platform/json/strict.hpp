// Strict JSON check: one complete value, no object naming a member twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/reader.hpp"

namespace vostrel_core::json {

// Walks a value through json::Reader::visit, keeping one set of member
// names (after unescaping) per open object; builds no values.
class DuplicateRejectingVisitor {
public:
    json::Refusal on_null() { return {}; }
    json::Refusal on_bool(bool) { return {}; }
    json::Refusal on_number(std::string_view) { return {}; }
    json::Refusal on_string(std::string_view) { return {}; }
    json::Refusal begin_array() { return {}; }
    json::Refusal end_array() { return {}; }
    json::Refusal begin_object();
    json::Refusal on_key(std::string_view key);
    json::Refusal end_object();

    // The first repeated name, once a walk was refused for it.
    const std::optional<std::string>& duplicate() const { return duplicate_; }

private:
    std::vector<std::unordered_set<std::string>> open_;
    std::optional<std::string> duplicate_;
};

// How a repeated member is reported: under "invalid JSON" with the reader's
// position like every other failure, or as the bare
// "duplicate JSON object member "<name>"" that some documents' readers give.
enum class DuplicateReport { positioned, bare };

// Succeeds when the text is one JSON value, optionally surrounded by
// whitespace, with no repeated member name in any object. Failures read
// "invalid JSON: <reader message> at line L column C".
Status reject_duplicate_json_members(std::string_view text, DuplicateReport report = DuplicateReport::positioned);

}  // namespace vostrel_core::json
