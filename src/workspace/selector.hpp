// Which staged change a workspace command acts on: the optional pair of a
// change declaration and a changeset, from exact identities or the aliases
// "@active" and "@latest".
#pragma once

#include <optional>
#include <string>

#include "platform/error.hpp"
#include "workspace/descriptor.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::workspace {

inline constexpr std::string_view kActiveAlias = "@active";
inline constexpr std::string_view kLatestAlias = "@latest";

// Exact identities, never aliases.
struct SelectorPair {
    std::string change_id;
    std::string changeset_id;
};

// The exact change identity: an explicit one unchanged, an alias the one
// active declaration.
Result<std::string> resolve_change_selector(Session& session, const std::string& change);

// Both selectors as exact identities; reads nothing unless one is an alias.
Result<SelectorPair> resolve_changeset_selectors(Session& session, const std::string& change,
                                                 const std::string& changeset);

// Both selectors resolved in the workspace; neither: the unique active pair
// of a keyed JSONL workspace, no pair for an ImageFolder one; one alone is
// an argument error. Writes nothing.
Result<std::optional<SelectorPair>> resolve_optional_changeset_context(Session& session,
                                                                       const std::optional<std::string>& change,
                                                                       const std::optional<std::string>& changeset);

// Both selectors resolved against a loaded workspace.
Result<SelectorPair> resolve_changeset_selectors_in_workspace(Session& session, const std::string& change,
                                                              const std::string& changeset);

}  // namespace vostrel_core::workspace
