/*
 * Maps the error chain of a failed command to a stable code, an exit status and the chain to
 * report. classify uses the Family value as an index into kFamilies, walks that family's rules in
 * order and stops at the first one whose marker is in the chain. A rule may read a finer code from
 * the marker or cut the chain down to it. When no rule matches, the presence of an
 * operating-system error picks between the family's two fallback codes. The tables are constant,
 * so calls share no mutable state.
 */
#include "main/error_families.hpp"

#include <array>
#include <span>

#include "hub/errors.hpp"
#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "prepare/errors.hpp"
#include "review/errors.hpp"
#include "agent/errors.hpp"
#include "run/errors.hpp"
#include "run_dsl/errors.hpp"
#include "training/errors.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::main {
namespace {

using review::FindingNotFoundError;
using transform::TransformOutputError;
using transform::TransformOutputErrorKind;
using transform::TransformProviderExecutionError;

// One test of a family's list: when the chain holds the marker, the code is
// `code`, or what `refine` reads from the marker's fields; `reduce`, when
// set, gives the chain the failure is reported with.
struct Rule {
    // Tested before refine and reduce are called; both may therefore dereference the marker
    // without a null check.
    bool (*holds)(const Error&);
    // Left empty in rules that set refine, which then supplies the code instead.
    std::string_view code;
    std::string_view (*refine)(const Error&) = nullptr;
    // Null means the whole chain is passed on with its context.
    Error (*reduce)(const Error&) = nullptr;
};

// List order in rules is precedence: an earlier rule wins even when a later rule's marker lies
// further out in the chain. The two codes apply when no rule matches.
struct FamilyTable {
    std::span<const Rule> rules;
    std::string_view io_code;     // the chain holds an operating-system error
    std::string_view other_code;  // it does not
};

// Each instantiation is a plain function whose address fits Rule::holds, which lets the tables be
// constexpr.
template <class M>
bool holds(const Error& e) {
    return e.find<M>() != nullptr;
}

// The chain's outermost M without the context around it.
template <class M>
Error alone(const Error& e) {
    // Copies the marker into a new chain. The chain must hold an M, as find returns null
    // otherwise.
    return Error::marker(*e.find<M>());
}

// Visits every link instead of stopping at the outermost InvalidArgumentError, since that one may
// carry no limit details while an inner one does.
bool holds_source_limit(const Error& e) {
    for (const auto& link : e.links())
        if (auto* m = dynamic_cast<const core::InvalidArgumentError*>(link.marker.get()))
            if (m->limit_details && m->limit_details->metric.starts_with("source_")) return true;
    return false;
}

// Translates the code a provider reported into this program's own. Several may share a result:
// INVALID_REQUEST and PROTOCOL_MISMATCH both become INVALID_ARGUMENT. The returned views point at
// literals, so they outlive the marker.
std::string_view provider_code(const Error& e) {
    struct Mapping {
        std::string_view provider;
        std::string_view code;
    };
    static constexpr Mapping kMappings[] = {
        {"SOURCE_DRIFT", "TRANSFORM_DRIFT"},
        {"PROVIDER_DRIFT", "PROVIDER_INCOMPATIBLE"},
        {"PROVIDER_INCOMPATIBLE", "PROVIDER_INCOMPATIBLE"},
        {"INVALID_REQUEST", "INVALID_ARGUMENT"},
        {"PROTOCOL_MISMATCH", "INVALID_ARGUMENT"},
        {"SOURCE_LOAD_FAILED", "SOURCE_LOAD_FAILED"},
        {"PROVIDER_UNAVAILABLE", "PROVIDER_UNAVAILABLE"},
        {"OUTPUT_LIMIT_EXCEEDED", "OUTPUT_LIMIT_EXCEEDED"},
        {"OUTPUT_SCHEMA_INVALID", "OUTPUT_SCHEMA_INVALID"},
        {"QUERY_EXECUTION_FAILED", "TRANSFORM_QUERY_FAILED"},
    };
    const std::string& code = e.find<TransformProviderExecutionError>()->code;
    for (const auto& m : kMappings)
        if (m.provider == code) return m.code;
    // A provider code without a mapping ends here, so text chosen by a provider never becomes the
    // reported code.
    return "PROVIDER_EXECUTION_FAILED";
}

// Kinds without a case of their own share the default, and so would a kind added later.
std::string_view output_code(const Error& e) {
    switch (e.find<TransformOutputError>()->kind) {
        case TransformOutputErrorKind::Schema:
            return "OUTPUT_SCHEMA_INVALID";
        case TransformOutputErrorKind::OutputLimit:
            return "OUTPUT_LIMIT_EXCEEDED";
        default:
            return "TRANSFORM_OUTPUT_INVALID";
    }
}

// The run control codes that callers tell apart; every other one is an
// argument error.
constexpr std::string_view kRunControlCodes[] = {
    "RUN_PLAN_CORRUPT",         "RUN_PLAN_MISMATCH",          "RUN_PLAN_CONFLICT",         "RUN_PLAN_READ_FAILED",
    "RUN_PLAN_WRITE_FAILED",    "RUN_ATTEMPT_NOT_FOUND",      "RUN_STATE_CONFLICT",        "RUN_STATE_LIMIT_EXCEEDED",
    "RUN_CONSUMPTION_CONFLICT", "RUN_AUTHORIZATION_REJECTED", "RUN_PATH_INVALID",          "RUN_PATH_OVERLAP",
    "SOURCE_LOAD_FAILED",       "SOURCE_FORMAT_MISMATCH",     "SOURCE_FORMAT_UNSUPPORTED", "MIXED_FORMAT",
};

// The task language codes kept; the rest are argument errors.
constexpr std::string_view kRunTaskCodes[] = {"UNSUPPORTED_TASK", "DSL_INTERNAL_ERROR"};

// The table's own static copy of code, or INVALID_ARGUMENT.
template <std::size_t N>
std::string_view kept_or_invalid_argument(const std::string_view (&kept)[N], std::string_view code) {
    // Returns k and not code, though they compare equal: code may view text owned by the marker,
    // which can be gone once classify returns, while RunError::code must stay valid.
    for (std::string_view k : kept)
        if (k == code) return k;
    return "INVALID_ARGUMENT";
}

std::string_view run_command_code(const Error& e) { return run::code_name(e.find<run::RunCommandError>()->code); }

std::string_view run_task_code(const Error& e) {
    return kept_or_invalid_argument(kRunTaskCodes, e.find<run_dsl::RunDslError>()->code);
}

std::string_view run_control_code(const Error& e) {
    return kept_or_invalid_argument(kRunControlCodes, e.find<run::RunControlError>()->code);
}

// Last in each list that uses it, so a more specific marker in the same chain decides first.
constexpr Rule kInvalidArgument{holds<core::InvalidArgumentError>, "INVALID_ARGUMENT"};
constexpr Rule kFindingNotFound{holds<FindingNotFoundError>, "FINDING_NOT_FOUND"};
constexpr Rule kUnstaged{holds<core::UnstagedChangesError>, "UNSTAGED_CHANGES"};
// Tests the same marker as kSourceChanged but reports another code. A ConcurrentModificationError
// is STALE_INPUT for the Locate family and SOURCE_CHANGED for View; is_retryable accepts both.
constexpr Rule kStaleInput{holds<core::ConcurrentModificationError>, "STALE_INPUT"};
constexpr Rule kSourceChanged{holds<core::ConcurrentModificationError>, "SOURCE_CHANGED"};
constexpr Rule kInvalidRecipe{holds<core::InvalidRecipeError>, "INVALID_RECIPE"};
constexpr Rule kOutputExists{holds<core::OutputExistsError>, "OUTPUT_EXISTS"};
constexpr Rule kContentUnavailable{holds<core::RevisionContentUnavailableError>, "REVISION_CONTENT_UNAVAILABLE"};
constexpr Rule kContentCorrupt{holds<core::RevisionContentCorruptError>, "REVISION_CONTENT_CORRUPT"};

constexpr Rule kFindingRules[] = {kFindingNotFound};
constexpr Rule kPatchRequestRules[] = {kFindingNotFound, kUnstaged, kStaleInput, kInvalidArgument};
// A chain holding both a WorkspaceBusyError and an InvalidArgumentError gives WORKSPACE_BUSY, as
// the busy rule comes first.
constexpr Rule kPatchTransactionRules[] = {
    {holds<core::PatchNotAuthorizedError>, "PATCH_NOT_AUTHORIZED"},
    {holds<core::UndoNotFoundError>, "UNDO_NOT_FOUND"},
    {holds<core::PatchConflictError>, "PATCH_CONFLICT"},
    {holds<core::WorkspaceBusyError>, "WORKSPACE_BUSY"},
    kFindingNotFound,
    kUnstaged,
    kSourceChanged,
    kInvalidArgument,
};
constexpr Rule kLocateRules[] = {kFindingNotFound, kUnstaged, kStaleInput, kInvalidArgument};
constexpr Rule kMaterializeRules[] = {kOutputExists, kContentUnavailable, kContentCorrupt,
                                      kUnstaged,     kStaleInput,         kInvalidArgument};
constexpr Rule kWorkspaceRules[] = {kUnstaged, kStaleInput, kInvalidArgument};
constexpr Rule kViewRules[] = {kInvalidRecipe, kUnstaged, kSourceChanged, kInvalidArgument};
constexpr Rule kExportRules[] = {
    kContentUnavailable, kContentCorrupt,  {holds<core::EmptyViewError>, "VIEW_EMPTY"}, kInvalidRecipe, kUnstaged,
    kSourceChanged,      kInvalidArgument,
};
constexpr Rule kBundleRules[] = {kInvalidArgument};
constexpr Rule kConsumptionRules[] = {
    {holds<training::ConsumptionNotAuthorizedError>, "CONSUMPTION_NOT_AUTHORIZED"},
    {holds<training::StaleConsumptionInputError>, "STALE_CONSUMPTION_INPUT"},
    kInvalidArgument,
};
// An existing output has its own code here, HF_IMPORT_CONFLICT, so the shared kOutputExists rule
// is not used.
constexpr Rule kHubImportRules[] = {
    {holds<hub::HfImportNotAuthorizedError>, "HF_IMPORT_NOT_AUTHORIZED"},
    {holds<core::OutputExistsError>, "HF_IMPORT_CONFLICT"},
    kInvalidArgument,
};
constexpr Rule kPreparationRules[] = {
    {holds<prepare::PrepareNotAuthorizedError>, "PREPARE_NOT_AUTHORIZED"},
    {holds<prepare::StalePrepareInputError>, "STALE_PREPARE_INPUT"},
    {holds<prepare::PrepareInvalidDataError>, "PREPARE_INVALID_DATA"},
    kInvalidArgument,
};
// The provider's own report comes first and decides even when a drift or timeout marker is also
// present. holds_source_limit must stay ahead of kInvalidArgument: both match an
// InvalidArgumentError, and the general rule would hide SOURCE_LIMIT_EXCEEDED.
constexpr Rule kTransformRules[] = {
    {holds<TransformProviderExecutionError>, {}, provider_code},
    {holds<transform::TransformNotAuthorizedError>, "TRANSFORM_NOT_AUTHORIZED"},
    {holds<transform::TransformDriftError>, "TRANSFORM_DRIFT"},
    {holds<transform::TransformProviderTimeoutError>, "PROVIDER_TIMEOUT"},
    {holds<transform::TransformProviderProtocolError>, "PROVIDER_PROTOCOL_ERROR"},
    {holds<transform::TransformProviderUnavailableError>, "PROVIDER_UNAVAILABLE"},
    kOutputExists,
    {holds<TransformOutputError>, {}, output_code},
    {holds_source_limit, "SOURCE_LIMIT_EXCEEDED"},
    kInvalidArgument,
};
// Without an argument rule, an InvalidArgumentError in this family falls through to the fallback
// codes.
constexpr Rule kRepositoryRules[] = {
    {holds<agent::RepositoryConflictError>, "REPOSITORY_CONFLICT"},
};
constexpr Rule kStaleOrArgumentRules[] = {kStaleInput, kInvalidArgument};

// Each run marker is reported alone; the error document takes a task or run
// control error's message and remediation from it.
constexpr Rule kRunRules[] = {
    {holds<run::RunCommandError>, {}, run_command_code, alone<run::RunCommandError>},
    {holds<run_dsl::RunDslError>, {}, run_task_code, alone<run_dsl::RunDslError>},
    {holds<run::RunControlError>, {}, run_control_code, alone<run::RunControlError>},
};

// For families decided by the fallback codes alone.
constexpr std::span<const Rule> kNone{};

// Indexed by Family.
constexpr FamilyTable kFamilies[] = {
    {kNone, "REPORT_IO_ERROR", "INVALID_REPORT"},
    {kFindingRules, "INVALID_REPORT", "INVALID_REPORT"},
    {kPatchRequestRules, "PATCH_IO_ERROR", "PATCH_ERROR"},
    {kPatchTransactionRules, "PATCH_IO_ERROR", "PATCH_ERROR"},
    {kLocateRules, "WORKSPACE_IO_ERROR", "WORKSPACE_ERROR"},
    {kMaterializeRules, "WORKSPACE_IO_ERROR", "WORKSPACE_ERROR"},
    {kWorkspaceRules, "WORKSPACE_IO_ERROR", "WORKSPACE_ERROR"},
    {kViewRules, "VIEW_IO_ERROR", "VIEW_ERROR"},
    {kExportRules, "EXPORT_IO_ERROR", "EXPORT_ERROR"},
    {kBundleRules, "BUNDLE_IO_ERROR", "INVALID_BUNDLE"},
    {kConsumptionRules, "CONSUMPTION_IO_ERROR", "INVALID_CONSUMPTION_PLAN"},
    {kHubImportRules, "HF_IMPORT_IO_ERROR", "HF_IMPORT_ERROR"},
    {kPreparationRules, "PREPARE_IO_ERROR", "PREPARE_ERROR"},
    {kTransformRules, "TRANSFORM_FAILED", "TRANSFORM_FAILED"},
    {kRepositoryRules, "REPOSITORY_IO_ERROR", "INVALID_REPOSITORY"},
    {kStaleOrArgumentRules, "INVENTORY_IO_ERROR", "INVENTORY_ERROR"},
    {kStaleOrArgumentRules, "INSPECTION_IO_ERROR", "INSPECTION_ERROR"},
    {kStaleOrArgumentRules, "REVIEW_IO_ERROR", "REVIEW_ERROR"},
    {kStaleOrArgumentRules, "REPORT_IO_ERROR", "SNAPSHOT_ERROR"},
    {kNone, "REPORT_IO_ERROR", "INVALID_MANIFEST"},
    {kRunRules, "INTERNAL_ERROR", "INTERNAL_ERROR"},
};
// Checks the number of rows, not their order: Run must stay the last enumerator, and a new family
// needs its row at the matching position. Bundle, for instance, has the value 9 and so reads the
// tenth row.
static_assert(std::size(kFamilies) == static_cast<std::size_t>(Family::Run) + 1);

}  // namespace

// Takes any code, including ones that no table here yields, such as COMMAND_NOT_FOUND.
int exit_status_of(std::string_view code) {
    static constexpr std::string_view kMissing[] = {
        "FINDING_NOT_FOUND", "REVISION_CONTENT_UNAVAILABLE", "UNDO_NOT_FOUND",
        "COMMAND_NOT_FOUND", "ARTIFACT_SCHEMA_NOT_FOUND",
    };
    for (std::string_view m : kMissing)
        if (m == code) return 4;
    return 2;
}

// The code is stored as a view without a copy, so callers must pass text with static lifetime.
RunError run_error(std::string_view code, Error error) {
    return RunError{code, exit_status_of(code), std::move(error)};
}

RunError classify(Family family, Error error) {
    const FamilyTable& table = kFamilies[static_cast<std::size_t>(family)];
    for (const Rule& rule : table.rules) {
        if (!rule.holds(error)) continue;
        // The code is read first because refine needs the chain intact, and the next line may move
        // it away.
        const std::string_view code = rule.refine ? rule.refine(error) : rule.code;
        return run_error(code, rule.reduce ? rule.reduce(error) : std::move(error));
    }
    // Read before error is moved into the result.
    const bool io = error.has_os_error();
    // Report has no rules, so its failures all arrive here. The original chain is dropped: an
    // operating-system error gives REPORT_IO_ERROR with "cannot read report", anything else
    // INVALID_REPORT with the schema message.
    if (family == Family::Report)
        return run_error(io ? table.io_code : table.other_code,
                         Error::msg(io ? "cannot read report" : "report does not match schema version 1"));
    return run_error(io ? table.io_code : table.other_code, std::move(error));
}

}  // namespace vostrel_core::main
