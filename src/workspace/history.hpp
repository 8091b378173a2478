// The revision history of a workspace: pages of it from HEAD, and the exact
// JSONL bytes of a sealed revision written to a new file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/record.hpp"
#include "store/revision.hpp"
#include "workspace/descriptor.hpp"

namespace vostrel_core::workspace {

inline constexpr std::int64_t kMaxRevisionPageSize = 200;

struct RevisionPage {
    bool has_more = false;
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    std::uint64_t returned = 0;
    std::vector<store::DatasetRevision> revisions;  // newest first

    json::Value to_value() const { return json::to_value(*this); }

    static constexpr std::string_view kJsonName = "RevisionPage";
    static constexpr auto json_fields() {
        using T = RevisionPage;
        return json::fields(json::field<&T::has_more>("has_more"), json::field<&T::limit>("limit"),
                            json::field<&T::offset>("offset"), json::field<&T::returned>("returned"),
                            json::field<&T::revisions>("revisions"));
    }
};

// One page of the history newest first; every revision up to one past the
// page is loaded and its stored state verified.
Result<RevisionPage> revision_log(const Path& state, std::int64_t offset, std::int64_t limit);

}  // namespace vostrel_core::workspace
