#include "workspace/selector.hpp"

#include "core/errors.hpp"

namespace vostrel_core::workspace {

Result<std::optional<SelectorPair>> resolve_optional_changeset_context(const Path& state,
                                                                       const std::optional<std::string>& change,
                                                                       const std::optional<std::string>& changeset) {
    if (change.has_value() != changeset.has_value())
        return core::raise(
            core::InvalidArgumentError("--change and --changeset must be provided together or both omitted"));
    LoadedWorkspace loaded = TRY(load_workspace(state, DatasetCheck::on));
    if (!change) {
        if (!loaded.config.is_jsonl()) return std::optional<SelectorPair>();
        return std::optional<SelectorPair>(TRY(resolve_changeset_selectors_in_workspace(
            loaded, std::string(kActiveAlias), std::string(kLatestAlias))));
    }
    return std::optional<SelectorPair>(TRY(resolve_changeset_selectors_in_workspace(loaded, *change, *changeset)));
}

// Change declarations are not recorded yet, so no selector resolves.
Result<SelectorPair> resolve_changeset_selectors_in_workspace(const LoadedWorkspace&, const std::string& change,
                                                              const std::string&) {
    return core::raise(core::InvalidArgumentError("cannot resolve --change " + change +
                                                  ": found 0 compatible active change declarations; pass one "
                                                  "explicit chg_... ID"));
}

}  // namespace vostrel_core::workspace
