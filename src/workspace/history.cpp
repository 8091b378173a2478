#include "workspace/history.hpp"

#include <limits>
#include <unordered_set>

#include "core/errors.hpp"
#include "store/workspace_store.hpp"
#include "workspace/identity.hpp"
#include "workspace/revision_content.hpp"

namespace vostrel_core::workspace {

Result<RevisionPage> revision_log(const Path& state, std::int64_t offset, std::int64_t limit) {
    if (offset < 0) return core::raise(core::InvalidArgumentError("offset must be non-negative"));
    if (limit < 1 || limit > kMaxRevisionPageSize)
        return core::raise(
            core::InvalidArgumentError("limit must be between 1 and " + std::to_string(kMaxRevisionPageSize)));
    LoadedWorkspace loaded = TRY(load_workspace(state, DatasetCheck::off));
    store::WorkspaceStore store = TRY(store::WorkspaceStore::open(loaded.state_dir));
    store::DatasetRevision current = TRY(load_validated_head(store, loaded.config));

    const auto first = static_cast<std::uint64_t>(offset);
    const auto size = static_cast<std::uint64_t>(limit);
    const std::uint64_t end = first > std::numeric_limits<std::uint64_t>::max() - size - 1
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : first + size + 1;
    RevisionPage page;
    page.offset = first;
    page.limit = size;
    std::unordered_set<std::string> seen;
    for (std::uint64_t i = 0;; ++i) {
        if (i >= kMaxHistory)
            return make_error("revision history exceeds " + std::to_string(kMaxHistory) + " entries");
        if (!seen.insert(current.revision_id).second) return make_error("revision history contains a cycle");
        TRY(check_revision_state(store, current));
        const bool last = i + 1 >= end || !current.parent;
        std::optional<std::string> parent = current.parent;
        if (i >= first && page.revisions.size() < size + 1) page.revisions.push_back(std::move(current));
        if (last) break;
        current = TRY(store.load_revision(*parent));
    }
    page.has_more = page.revisions.size() == size + 1;
    if (page.has_more) page.revisions.pop_back();
    page.returned = page.revisions.size();
    return page;
}

}  // namespace vostrel_core::workspace
