/*
 * Runs one parsed command from its row in a constant table and reports either success or a coded
 * error. `run` picks the row by the variant index; `dispatch` then takes it through the pre-check,
 * the store and its lock, the arm and the printing, and stops early when the pre-check or the lock
 * fails. Compile-time checks tie the rows to the `Command` variant and to kCommandNames, which is
 * what lets the run-time path index and dereference without testing. A separate list of names
 * decides which code a malformed command line gets.
 */
#include "main/dispatch.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "main/arms/arms.hpp"
#include "main/command_line.hpp"

namespace vostrel_core::main {
namespace {

using F = Family;
using L = LockMode;
using S = Shape;

// One row per command, in `Command` order; each names its arm, written in
// the file of its family, e.g. `arm<Check, arms::run_check>`.
constexpr CommandSpec kCommands[] = {
    {"agent-skill", L::None, std::nullopt, S::SkillEnvelope, arm<AgentSkill, arms::run_agent_skill>},
    {"repository-install", L::None, F::Repository, S::ContractEnvelope,
     arm<RepositoryInstall, arms::run_repository_install>},
    {"repository-check", L::None, F::Repository, S::ContractEnvelope, arm<RepositoryCheck, arms::run_repository_check>},
    {"artifact-schema", L::None, std::nullopt, S::ContractEnvelope, arm<ArtifactSchema, arms::run_artifact_schema>},
    {"capabilities", L::None, std::nullopt, S::OwnDocument, arm<Capabilities, arms::run_capabilities>},
    {"describe", L::None, std::nullopt, S::OwnDocument, arm<Describe, arms::run_describe>},
    {"tutorial", L::None, F::Workspace, S::Envelope, arm<Tutorial, arms::run_tutorial>},
    {"run", L::None, F::Run, S::Envelope, arm<Run, arms::run_run>, precheck<Run, arms::precheck_run>},
    {"init", L::None, F::Workspace, S::Envelope, arm<Init, arms::run_init>},
    {"export", L::Shared, F::Export, S::Envelope, session_arm<Export, arms::run_export>,
     precheck<Export, arms::precheck_export>},
    {"export-info", L::None, F::Bundle, S::Envelope, arm<ExportInfo, arms::run_export_info>},
    {"consume-plan", L::None, F::Consumption, S::Envelope, arm<ConsumePlan, arms::run_consume_plan>},
    {"consume-info", L::None, F::Consumption, S::Envelope, arm<ConsumeInfo, arms::run_consume_info>},
    {"view-check", L::Shared, F::View, S::Envelope, session_arm<ViewCheck, arms::run_view_check>},
    {"check", L::Exclusive, F::Workspace, S::Envelope, session_arm<Check, arms::run_check>},
    {"changeset-begin", L::Exclusive, F::Workspace, S::Envelope,
     session_arm<ChangesetBegin, arms::run_changeset_begin>},
    {"changeset-stage", L::Exclusive, F::Workspace, S::Envelope,
     session_arm<ChangesetStage, arms::run_changeset_stage>},
    {"review-plan", L::Exclusive, F::Workspace, S::Envelope, session_arm<ReviewPlan, arms::run_review_plan>},
    {"log", L::Shared, F::Workspace, S::Envelope, session_arm<Log, arms::run_log>},
    {"materialize", L::Shared, F::Materialize, S::Envelope, session_arm<Materialize, arms::run_materialize>},
    {"locate", L::Shared, F::Locate, S::Envelope, session_arm<Locate, arms::run_locate>},
    {"patch-draft", L::Shared, F::PatchRequest, S::Envelope, session_arm<PatchDraft, arms::run_patch_draft>},
    {"patch-preview", L::Shared, F::PatchRequest, S::Envelope, session_arm<PatchPreview, arms::run_patch_preview>},
    {"patch-apply", L::Exclusive, F::PatchTransaction, S::Envelope, session_arm<PatchApply, arms::run_patch_apply>},
    {"patch-undo", L::Exclusive, F::PatchTransaction, S::Envelope, session_arm<PatchUndo, arms::run_patch_undo>},
    {"hf-import-apply", L::None, F::HubImport, S::Envelope, arm<HfImportApply, arms::run_hf_import_apply>},
    {"hf-import-plan", L::None, F::HubImport, S::Envelope, arm<HfImportPlan, arms::run_hf_import_plan>},
    {"prepare-apply", L::None, F::Preparation, S::Envelope, arm<PrepareApply, arms::run_prepare_apply>},
    {"prepare-plan", L::None, F::Preparation, S::Envelope, arm<PreparePlan, arms::run_prepare_plan>},
    {"transform-plan", L::None, F::Transform, S::Envelope, arm<TransformPlan, arms::run_transform_plan>},
    {"transform-apply", L::None, F::Transform, S::Envelope, arm<TransformApply, arms::run_transform_apply>},
    {"transform-info", L::None, F::Transform, S::Envelope, arm<TransformInfo, arms::run_transform_info>},
    {"seal", L::Exclusive, F::Workspace, S::Envelope, session_arm<Seal, arms::run_seal>},
    {"status", L::Shared, F::Workspace, S::Envelope, session_arm<Status, arms::run_status>},
    {"inventory", L::None, F::Inventory, S::InventoryEnvelope, arm<Inventory, arms::run_inventory>},
    {"inspect", L::None, F::Inspection, S::Envelope, arm<Inspect, arms::run_inspect>},
    {"record-diff", L::None, F::Inspection, S::Envelope, arm<RecordDiff, arms::run_record_diff>},
    {"review", L::None, F::Review, S::ReviewEnvelope, arm<Review, arms::run_review>},
    {"snapshot", L::None, F::Snapshot, S::SnapshotEnvelope, arm<Snapshot, arms::run_snapshot>},
    {"snapshot-info", L::None, F::Manifest, S::SnapshotInfoEnvelope, arm<SnapshotInfo, arms::run_snapshot_info>},
    {"snapshot-diff", L::None, F::Manifest, S::DeclaredOrderDocument, arm<SnapshotDiff, arms::run_snapshot_diff>},
    {"findings", L::None, F::Report, S::QueryDocument, arm<Findings, arms::run_findings>},
    // The arm classifies loading the report with the report family itself.
    {"finding", L::None, F::Finding, S::QueryDocument, arm<Finding, arms::run_finding>},
    {"explain", L::None, F::Report, S::QueryDocument, arm<Explain, arms::run_explain>},
};

// Holds for a command whose `state` member can be used as a path. The table check and
// `state_directory` share this one test, so they can't disagree about which commands have a
// directory.
template <class C>
concept HasStateDirectory = requires(const C& c) {
    { c.state } -> std::convertible_to<const std::filesystem::path&>;
};

// Expands over every row index and joins three conditions, so a single bad row makes the whole
// result false. Take "export" at index 9: its lock is Shared, so `Export` needs a usable `state`
// and its arm must come from `session_arm`. With a plain `arm` there, the third condition would
// compare true with false and the build would stop.
template <std::size_t... I>
constexpr bool table_matches_command(std::index_sequence<I...>) {
    return ((kCommands[I].name == kCommandNames[I]) && ...) &&
           ((kCommands[I].lock == LockMode::None || HasStateDirectory<std::variant_alternative_t<I, Command>>) &&
            ...) &&
           (((kCommands[I].lock != LockMode::None) == kCommands[I].arm.takes_session()) && ...);
}
// The array takes its size from its rows, so a forgotten row would otherwise just make it shorter
// and leave the last variant index without an entry.
static_assert(std::size(kCommands) == std::variant_size_v<Command>);
static_assert(table_matches_command(std::make_index_sequence<std::variant_size_v<Command>>{}),
              "every row names its command, every locking command has a state directory and an arm that "
              "takes the session opened under its lock, and no other arm takes one");

// Membership is a choice of its own and can't be derived from the table: "materialize" takes a
// lock and is absent, while "repository-install" takes none and is present. Of the 44 commands, 12
// are left out.
constexpr std::string_view kListedCommands[] = {
    "repository-install",
    "repository-check",
    "artifact-schema",
    "run",
    "init",
    "export",
    "export-info",
    "view-check",
    "check",
    "changeset-begin",
    "changeset-stage",
    "review-plan",
    "log",
    "locate",
    "patch-draft",
    "patch-preview",
    "patch-apply",
    "patch-undo",
    "hf-import-apply",
    "hf-import-plan",
    "prepare-apply",
    "prepare-plan",
    "transform-plan",
    "transform-apply",
    "transform-info",
    "seal",
    "status",
    "inventory",
    "review",
    "findings",
    "finding",
    "explain",
};
// Catches a line added or lost by accident. The spelling isn't compared with kCommandNames, so a
// renamed command has to be changed here as well.
static_assert(std::size(kListedCommands) == 32);

// Only called for rows with a lock mode, whose commands all carry one.
std::filesystem::path state_directory(const Command& command) {
    return std::visit(
        [](const auto& c) -> std::filesystem::path {
            // `std::visit` compiles the lambda for every alternative, including those without a
            // `state`, so the choice has to be made at compile time. The empty path serves only
            // those alternatives.
            if constexpr (HasStateDirectory<std::decay_t<decltype(c)>>)
                return c.state;
            else
                return {};
        },
        command);
}

RunError lock_failure(Error error) {
    // Read before the error is moved into the result on the next line.
    const bool busy = error.is<core::WorkspaceBusyError>();
    return RunError{busy ? "WORKSPACE_BUSY" : "WORKSPACE_ERROR", 2, std::move(error)};
}

}  // namespace

// Consumes the result, and may be called only when `ok()` is false: with a document inside, the
// `std::get<2>` below would throw.
RunError ArmResult::failure(std::optional<Family> family) && {
    // A failure whose code the arm chose itself passes through unchanged, even when the command
    // has a family.
    if (auto* failure = std::get_if<1>(&v_)) return std::move(*failure);
    Error error = std::get<2>(std::move(v_));
    // An arm without a family raises its own codes; reaching here is a slip.
    if (!family) return run_error("INTERNAL_ERROR", std::move(error));
    return classify(*family, std::move(error));
}

// The index isn't checked; it must be below 44, as the index of a `Command` holding a value is.
const CommandSpec& command_spec(std::size_t index) { return kCommands[index]; }

bool is_listed_command(std::string_view word) {
    for (std::string_view name : kListedCommands)
        if (name == word) return true;
    return false;
}

// The match is exact and needs a first word. "export" gives INVALID_ARGUMENT, while "snapshot", a
// real but unlisted command, gives ARGUMENT_ERROR, as do "Export" and an empty optional.
std::string_view argument_error_code(std::optional<std::string_view> first_word) {
    return first_word && is_listed_command(*first_word) ? "INVALID_ARGUMENT" : "ARGUMENT_ERROR";
}

std::variant<LockedStore, RunError> take_locked_store(const std::filesystem::path& state, LockMode mode) {
    auto store = store::WorkspaceStore::open(state);
    if (!store.ok()) return lock_failure(std::move(store).error());
    // Any mode other than Exclusive takes the shared lock, so the caller has to rule out None
    // first.
    auto lock = mode == LockMode::Exclusive ? store->lock_exclusive() : store->lock_shared();
    if (!lock.ok()) return lock_failure(std::move(lock).error());
    // Store and lock leave together. The lock is declared after the store in LockedStore, so it is
    // destroyed first.
    return LockedStore{std::move(store).value(), std::move(lock).value()};
}

std::optional<RunError> dispatch(const CommandSpec& entry, const Command& command) {
    // Runs before anything is opened, so a command with bad input reports that even while another
    // process holds the workspace.
    if (entry.precheck)
        if (auto failure = entry.precheck(command)) return failure;

    // The session keeps the lock with the store it was taken on; a locking
    // command opens its workspace through nothing else.
    std::optional<workspace::Session> session;
    // For a row without a lock the session stays empty and the arm receives a null pointer.
    if (entry.lock != LockMode::None) {
        const std::filesystem::path state = state_directory(command);
        auto taken = take_locked_store(state, entry.lock);
        // Lock failures carry their own codes and skip the family, so they look the same for every
        // command.
        if (auto* failure = std::get_if<RunError>(&taken)) return std::move(*failure);
        LockedStore& locked = std::get<LockedStore>(taken);
        // The sweep mode follows the lock: "check" runs exclusively and passes all_leftovers,
        // "status" runs shared and passes exclusive_leftovers.
        session.emplace(state, std::move(locked.store), std::move(locked.lock),
                        entry.lock == LockMode::Exclusive ? workspace::LeftoverSweep::all_leftovers
                                                          : workspace::LeftoverSweep::exclusive_leftovers);
    }

    // A session arm dereferences this pointer without a test. Table rows are checked at compile
    // time, but a CommandSpec built elsewhere must itself pair a lock with a session arm.
    ArmResult result = entry.arm(command, session ? &*session : nullptr);
    std::optional<RunError> outcome;
    if (!result.ok()) {
        outcome = std::move(result).failure(entry.family);
    } else if (vostrel_core::Status printed = print_document(result.document(), entry.output); !printed.ok()) {
        // The arm has succeeded at this point, so its family has no say and a failed write gets a
        // fixed code.
        outcome = run_error("OUTPUT_IO_ERROR", std::move(printed).error().context("cannot write command output"));
    }
    session.reset();  // after the output, before any error document
    return outcome;
}

std::optional<RunError> run(const Command& command) { return dispatch(command_spec(command.index()), command); }

}  // namespace vostrel_core::main
