/*
 * Turns the change and changeset selectors of a command into exact identities. Aliases are
 * resolved by filtering the stored declarations and changesets down to those that fit the
 * workspace and its current HEAD, and the result must be unique; an ambiguous alias is an error,
 * not a choice. resolve_pair does this for pairs, and the public functions differ in when they
 * open the workspace, whether they check the dataset and what they do with exact or absent
 * selectors. When both selectors are absent, the workspace's adapter decides.
 */
#include "workspace/selector.hpp"

#include <vector>

#include "core/errors.hpp"
#include "store/workspace_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/declaration.hpp"
#include "workspace/errors.hpp"

namespace vostrel_core::workspace {
namespace {

// Both aliases are accepted in either position and mean the same: "@latest" does not pick the
// newest entry, it requires a unique one just as "@active" does.
bool is_alias(std::string_view selector) { return selector == kActiveAlias || selector == kLatestAlias; }

// Serves for none as well as for several, so the count tells the user which it was.
Error change_count_error(const std::string& change, std::size_t count) {
    return argument("cannot resolve --change " + change + ": found " + std::to_string(count) +
                    " compatible active change declarations; pass one explicit chg_... ID");
}

// All three must hold. A changeset based on r1 stops being compatible once HEAD is r2, even though
// it is still stored.
bool changeset_is_compatible(const store::DatasetChangeset& changeset, const WorkspaceConfig& config,
                             std::string_view head) {
    return changeset.dataset_id == config.dataset_id && changeset.adapter == config.adapter &&
           changeset.base_revision_id == head;
}

// The store of the canonical state directory and HEAD as "refs.json" names it.
struct StoreHead {
    // Only a reference, so the store must outlive this object; HEAD is a copy and does not follow
    // later moves.
    const store::WorkspaceStore& store;
    std::string head;
};

// Reads just the HEAD identity from the refs, without the history validation that Session::head()
// performs. Each resolution calls it once, so declarations and changesets are judged against the
// same HEAD.
Result<StoreHead> read_store_head(const store::WorkspaceStore& store) {
    std::string head = TRY(store.load_refs()).head;
    return StoreHead{store, std::move(head)};
}

Result<SelectorPair> resolve_pair(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                  const std::string& change, const std::string& changeset);

// Keeps the order of the store's list. An empty result is not an error here; the callers decide
// what each count means.
Result<std::vector<store::ChangeDeclaration>> active_declarations(const StoreHead& at, const WorkspaceConfig& config) {
    std::vector<store::ChangeDeclaration> active;
    for (auto& declaration : TRY(at.store.list_change_declarations()))
        if (change_is_active(declaration, config, at.head)) active.push_back(std::move(declaration));
    return active;
}

// The compatible changesets of the given declarations.
Result<std::vector<store::DatasetChangeset>> compatible_changesets(const StoreHead& at, const WorkspaceConfig& config,
                                                                   const std::vector<std::string_view>& change_ids) {
    // The result keeps the store's order and holds a changeset once even if its change is listed
    // twice. The identities are views, so the strings behind them must stay alive and unchanged
    // during the call.
    std::vector<store::DatasetChangeset> found;
    for (auto& changeset : TRY(at.store.list_changesets())) {
        bool answers = false;
        for (std::string_view id : change_ids) answers = answers || changeset.change_id == id;
        if (answers && changeset_is_compatible(changeset, config, at.head)) found.push_back(std::move(changeset));
    }
    return found;
}

// Handles four cases in turn: both aliases, only the change an alias, only the changeset an alias,
// and both exact. Exact identities come back as the loaded objects state them.
Result<SelectorPair> resolve_pair(const store::WorkspaceStore& store, const WorkspaceConfig& config,
                                  const std::string& change, const std::string& changeset) {
    StoreHead at = TRY(read_store_head(store));

    // The pair has to be unique, not the declaration. With two active declarations of which only
    // one has a compatible changeset, that pair is chosen; with one changeset for each, two pairs
    // are found and the call fails.
    if (is_alias(change) && is_alias(changeset)) {
        std::vector<store::ChangeDeclaration> active = TRY(active_declarations(at, config));
        if (active.empty()) return change_count_error(change, 0);
        // These views point into the active list, which must not be altered while they are in use.
        std::vector<std::string_view> ids;
        for (const auto& declaration : active) ids.push_back(declaration.change_id);
        std::vector<store::DatasetChangeset> pairs = TRY(compatible_changesets(at, config, ids));
        if (pairs.size() == 1) return SelectorPair{pairs.front().change_id, pairs.front().changeset_id};
        if (pairs.size() > 1)
            return argument("cannot resolve " + change + "/" + changeset + ": found " + std::to_string(pairs.size()) +
                            " compatible staged change pairs; pass explicit chg_... and changeset_... IDs");
        // No pair was found, and the error depends on why: a single active declaration is named
        // along with the staging step it lacks, while three active ones are reported as a count of
        // 3.
        if (active.size() == 1)
            return argument("cannot resolve --changeset " + changeset + ": found 0 compatible staged changesets for " +
                            active.front().change_id + "; run changeset-stage first");
        return change_count_error(change, active.size());
    }

    // The exact changeset determines the change here: its change_id is followed to the
    // declaration. Other active declarations do not matter, so this works where two aliases would
    // be ambiguous.
    if (is_alias(change)) {
        store::DatasetChangeset staged = TRY(at.store.load_changeset(changeset));
        if (!changeset_is_compatible(staged, config, at.head))
            return argument("--changeset " + changeset + " is not compatible with the active workspace HEAD");
        store::ChangeDeclaration declaration = TRY(at.store.load_change_declaration(staged.change_id));
        // A compatible changeset is not enough, since its declaration may no longer be active.
        if (!change_is_active(declaration, config, at.head))
            return argument("--changeset " + changeset + " does not belong to an active change declaration");
        return SelectorPair{std::move(declaration.change_id), std::move(staged.changeset_id)};
    }

    // An exact change only has to load; unlike the alias cases, it is not tested for being active.
    store::ChangeDeclaration declaration = TRY(at.store.load_change_declaration(change));
    if (is_alias(changeset)) {
        // The search is limited to this one change, so changesets of other declarations cannot
        // make it ambiguous. Finding 0 or 2 fails with the same message and the count.
        std::vector<store::DatasetChangeset> found =
            TRY(compatible_changesets(at, config, {std::string_view(declaration.change_id)}));
        if (found.size() != 1)
            return argument("cannot resolve --changeset " + changeset + ": found " + std::to_string(found.size()) +
                            " compatible staged changesets for " + declaration.change_id +
                            "; pass one explicit changeset_... ID");
        return SelectorPair{std::move(declaration.change_id), std::move(found.front().changeset_id)};
    }
    // Reached with two exact identities only through resolve_changeset_selectors_in_workspace, as
    // resolve_changeset_selectors returns such a pair before coming here.
    store::DatasetChangeset staged = TRY(at.store.load_changeset(changeset));
    return SelectorPair{std::move(declaration.change_id), std::move(staged.changeset_id)};
}

}  // namespace

// An exact identity is returned before the workspace is opened, so one that does not exist is not
// noticed here. An alias needs exactly one active declaration, whether or not anything is staged
// for it.
Result<std::string> resolve_change_selector(Session& session, const std::string& change) {
    if (!is_alias(change)) return change;
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    StoreHead at = TRY(read_store_head(*TRY(session.store())));
    std::vector<store::ChangeDeclaration> active = TRY(active_declarations(at, loaded.config));
    if (active.size() != 1) return change_count_error(change, active.size());
    return std::move(active.front().change_id);
}

// Once either selector is an alias, the exact one is loaded as well, so a wrong identity fails
// here in that case but passes through when both are exact.
Result<SelectorPair> resolve_changeset_selectors(Session& session, const std::string& change,
                                                 const std::string& changeset) {
    if (!is_alias(change) && !is_alias(changeset)) return SelectorPair{change, changeset};
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return resolve_pair(*TRY(session.store()), loaded.config, change, changeset);
}

// A lone selector is refused before the workspace is read. An empty result means the command has
// no staged change to act on, which is not an error.
Result<std::optional<SelectorPair>> resolve_optional_changeset_context(Session& session,
                                                                       const std::optional<std::string>& change,
                                                                       const std::optional<std::string>& changeset) {
    if (change.has_value() != changeset.has_value())
        return argument("--change and --changeset must be provided together or both omitted");
    if (change) return std::optional<SelectorPair>(TRY(resolve_changeset_selectors(session, *change, *changeset)));
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::on));
    return adapter_for(loaded.config).implicit_change(session, loaded);
}

// A selector-free ImageFolder command acts on the live directory.
Result<std::optional<SelectorPair>> ImageFolderAdapter::implicit_change(Session&, const LoadedWorkspace&) const {
    return std::optional<SelectorPair>();
}

// A keyed JSONL change is always a staged one: the unique active pair.
Result<std::optional<SelectorPair>> JsonlRecordAdapter::implicit_change(Session& session,
                                                                        const LoadedWorkspace& loaded) const {
    // Passing the aliases themselves sends this through the two-alias case, so its uniqueness rule
    // applies and its errors name "@active" and "@latest" although the user typed neither.
    return std::optional<SelectorPair>(
        TRY(resolve_pair(*TRY(session.store()), loaded.config, std::string(kActiveAlias), std::string(kLatestAlias))));
}

// Has no shortcut for exact identities, so both are loaded from the store even then. The live
// dataset is not checked.
Result<SelectorPair> resolve_changeset_selectors_in_workspace(Session& session, const std::string& change,
                                                              const std::string& changeset) {
    const LoadedWorkspace& loaded = *TRY(session.workspace(DatasetCheck::off));
    return resolve_pair(*TRY(session.store()), loaded.config, change, changeset);
}

}  // namespace vostrel_core::workspace
