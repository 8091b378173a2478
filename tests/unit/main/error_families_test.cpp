/*
 * Checks how classify turns an error chain into a RunError: which code and exit status it picks
 * for a command family, and which text it keeps. Small builders make chains with a typed marker,
 * an operating-system error or neither, under context messages like those of real entry points.
 * The kCases table runs the families other than Run through one loop. Separate tests cover the
 * Report family's replaced text, the provider and output-kind mappings, and the Run family, which
 * cuts a recognized chain down to its marker. The last test checks the exit status by code alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "hub/errors.hpp"
#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "main/error_families.hpp"
#include "prepare/errors.hpp"
#include "review/errors.hpp"
#include "agent/errors.hpp"
#include "run/errors.hpp"
#include "run_dsl/errors.hpp"
#include "training/errors.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::main {

namespace {

// A marker under two context messages, as entry points return them.
template <class M>
Error wrapped(M marker) {
    // Two contexts make classify look past the outer messages to find the marker. They render
    // outermost first: unstaged() gives "cannot check workspace: cannot load changeset: live
    // dataset differs from the staged changeset".
    return core::raise(std::move(marker)).context("cannot load changeset").context("cannot check workspace");
}

// Carries an OS error but no typed marker, so it reaches the I/O code in families that have one
// and the general code in the others.
Error io_error() { return Error::os(ENOENT).context("cannot open dataset").context("cannot check workspace"); }
// Has neither a marker nor an OS error, so it shows the code a family falls back on.
Error plain_error() { return Error::msg("record is malformed").context("cannot check workspace"); }
Error unstaged() { return wrapped(core::UnstagedChangesError("live dataset differs from the staged changeset")); }

core::InvalidArgumentError limited(std::string metric) {
    // The metric name is the one part that varies. In the Transform family, source_rows gives
    // SOURCE_LIMIT_EXCEEDED, while output_rows stays INVALID_ARGUMENT like any other argument
    // error there.
    return core::InvalidArgumentError("source too large", core::TransformLimitDetails{metric, 11, false, 10, "rows"});
}

// One row of the table: the error to build, the family that judges it, and the code and status
// expected. The text in what appears in failure traces and has no effect on the result.
struct Case {
    Family family;
    const char* what;
    // A factory and not a stored Error, because classify takes the error by move. The table is
    // const, and each run of the test needs a fresh chain.
    std::function<Error()> make;
    std::string_view code;
    // Rows leave this out unless their code exits with 4.
    int status = 2;
};

// The same marker can mean different things by family. ConcurrentModificationError is STALE_INPUT
// for Workspace but SOURCE_CHANGED for View and Export, and OutputExistsError is
// HF_IMPORT_CONFLICT for HubImport but OUTPUT_EXISTS for Materialize. Rows named "is not tested"
// or "has no split" pin the markers a family ignores: a busy error in Workspace falls to
// WORKSPACE_ERROR, and an I/O error in Transform to TRANSFORM_FAILED. When a family gains a
// distinction, such a row has to change with it.
const Case kCases[] = {
    {Family::Report, "io", io_error, "REPORT_IO_ERROR"},
    {Family::Report, "other", [] { return wrapped(core::InvalidArgumentError("x")); }, "INVALID_REPORT"},
    {Family::Finding, "missing", [] { return wrapped(review::FindingNotFoundError("finding \"f\" was not found")); },
     "FINDING_NOT_FOUND", 4},
    {Family::Finding, "io has no split", io_error, "INVALID_REPORT"},
    {Family::PatchRequest, "missing", [] { return wrapped(review::FindingNotFoundError("gone")); }, "FINDING_NOT_FOUND",
     4},
    {Family::PatchRequest, "stale", [] { return wrapped(core::ConcurrentModificationError("changed")); },
     "STALE_INPUT"},
    {Family::PatchRequest, "argument", [] { return wrapped(core::InvalidArgumentError("bad")); }, "INVALID_ARGUMENT"},
    {Family::PatchRequest, "io", io_error, "PATCH_IO_ERROR"},
    {Family::PatchRequest, "other", plain_error, "PATCH_ERROR"},
    {Family::PatchTransaction, "not authorized", [] { return wrapped(core::PatchNotAuthorizedError{}); },
     "PATCH_NOT_AUTHORIZED"},
    {Family::PatchTransaction, "undo missing", [] { return wrapped(core::UndoNotFoundError{}); }, "UNDO_NOT_FOUND", 4},
    {Family::PatchTransaction, "conflict", [] { return wrapped(core::PatchConflictError("head moved")); },
     "PATCH_CONFLICT"},
    {Family::PatchTransaction, "busy", [] { return wrapped(core::WorkspaceBusyError{}); }, "WORKSPACE_BUSY"},
    {Family::PatchTransaction, "missing", [] { return wrapped(review::FindingNotFoundError("gone")); },
     "FINDING_NOT_FOUND", 4},
    {Family::PatchTransaction, "unstaged", unstaged, "UNSTAGED_CHANGES"},
    {Family::PatchTransaction, "changed", [] { return wrapped(core::ConcurrentModificationError("changed")); },
     "SOURCE_CHANGED"},
    {Family::PatchTransaction, "io", io_error, "PATCH_IO_ERROR"},
    {Family::Locate, "missing", [] { return wrapped(review::FindingNotFoundError("gone")); }, "FINDING_NOT_FOUND", 4},
    {Family::Locate, "stale", [] { return wrapped(core::ConcurrentModificationError("changed")); }, "STALE_INPUT"},
    {Family::Locate, "io", io_error, "WORKSPACE_IO_ERROR"},
    {Family::Materialize, "exists", [] { return wrapped(core::OutputExistsError{}); }, "OUTPUT_EXISTS"},
    {Family::Materialize, "unavailable", [] { return wrapped(core::RevisionContentUnavailableError{}); },
     "REVISION_CONTENT_UNAVAILABLE", 4},
    {Family::Materialize, "corrupt", [] { return wrapped(core::RevisionContentCorruptError{}); },
     "REVISION_CONTENT_CORRUPT"},
    {Family::Materialize, "unstaged", unstaged, "UNSTAGED_CHANGES"},
    {Family::Materialize, "other", plain_error, "WORKSPACE_ERROR"},
    {Family::Workspace, "unstaged", unstaged, "UNSTAGED_CHANGES"},
    {Family::Workspace, "stale", [] { return wrapped(core::ConcurrentModificationError("changed")); }, "STALE_INPUT"},
    {Family::Workspace, "argument", [] { return wrapped(core::InvalidArgumentError("bad")); }, "INVALID_ARGUMENT"},
    {Family::Workspace, "busy is not tested", [] { return wrapped(core::WorkspaceBusyError{}); }, "WORKSPACE_ERROR"},
    {Family::Workspace, "io", io_error, "WORKSPACE_IO_ERROR"},
    {Family::View, "recipe", [] { return wrapped(core::InvalidRecipeError("bad recipe")); }, "INVALID_RECIPE"},
    {Family::View, "changed", [] { return wrapped(core::ConcurrentModificationError("changed")); }, "SOURCE_CHANGED"},
    {Family::View, "io", io_error, "VIEW_IO_ERROR"},
    {Family::View, "other", plain_error, "VIEW_ERROR"},
    {Family::Export, "unavailable", [] { return wrapped(core::RevisionContentUnavailableError{}); },
     "REVISION_CONTENT_UNAVAILABLE", 4},
    {Family::Export, "corrupt", [] { return wrapped(core::RevisionContentCorruptError{}); },
     "REVISION_CONTENT_CORRUPT"},
    {Family::Export, "empty view", [] { return wrapped(core::EmptyViewError("no records")); }, "VIEW_EMPTY"},
    {Family::Export, "recipe", [] { return wrapped(core::InvalidRecipeError("bad recipe")); }, "INVALID_RECIPE"},
    {Family::Export, "changed", [] { return wrapped(core::ConcurrentModificationError("changed")); }, "SOURCE_CHANGED"},
    {Family::Export, "argument", [] { return wrapped(core::InvalidArgumentError("bad split")); }, "INVALID_ARGUMENT"},
    {Family::Export, "io", io_error, "EXPORT_IO_ERROR"},
    {Family::Export, "other", plain_error, "EXPORT_ERROR"},
    {Family::Bundle, "argument", [] { return wrapped(core::InvalidArgumentError("bad")); }, "INVALID_ARGUMENT"},
    {Family::Bundle, "io", io_error, "BUNDLE_IO_ERROR"},
    {Family::Bundle, "other", plain_error, "INVALID_BUNDLE"},
    {Family::Consumption, "not authorized", [] { return wrapped(training::ConsumptionNotAuthorizedError{}); },
     "CONSUMPTION_NOT_AUTHORIZED"},
    {Family::Consumption, "stale", [] { return wrapped(training::StaleConsumptionInputError{}); },
     "STALE_CONSUMPTION_INPUT"},
    {Family::Consumption, "io", io_error, "CONSUMPTION_IO_ERROR"},
    {Family::Consumption, "other", plain_error, "INVALID_CONSUMPTION_PLAN"},
    {Family::HubImport, "not authorized", [] { return wrapped(hub::HfImportNotAuthorizedError{}); },
     "HF_IMPORT_NOT_AUTHORIZED"},
    {Family::HubImport, "exists", [] { return wrapped(core::OutputExistsError{}); }, "HF_IMPORT_CONFLICT"},
    {Family::HubImport, "io", io_error, "HF_IMPORT_IO_ERROR"},
    {Family::HubImport, "other", plain_error, "HF_IMPORT_ERROR"},
    {Family::Preparation, "not authorized", [] { return wrapped(prepare::PrepareNotAuthorizedError{}); },
     "PREPARE_NOT_AUTHORIZED"},
    {Family::Preparation, "stale", [] { return wrapped(prepare::StalePrepareInputError{}); }, "STALE_PREPARE_INPUT"},
    {Family::Preparation, "invalid data", [] { return wrapped(prepare::PrepareInvalidDataError("bad row")); },
     "PREPARE_INVALID_DATA"},
    {Family::Preparation, "io", io_error, "PREPARE_IO_ERROR"},
    {Family::Preparation, "other", plain_error, "PREPARE_ERROR"},
    {Family::Transform, "not authorized", [] { return wrapped(transform::TransformNotAuthorizedError{}); },
     "TRANSFORM_NOT_AUTHORIZED"},
    {Family::Transform, "drift", [] { return wrapped(transform::TransformDriftError("sources changed")); },
     "TRANSFORM_DRIFT"},
    {Family::Transform, "timeout", [] { return wrapped(transform::TransformProviderTimeoutError(900, 0)); },
     "PROVIDER_TIMEOUT"},
    {Family::Transform, "protocol", [] { return wrapped(transform::TransformProviderProtocolError("eof")); },
     "PROVIDER_PROTOCOL_ERROR"},
    {Family::Transform, "unavailable", [] { return wrapped(transform::TransformProviderUnavailableError{}); },
     "PROVIDER_UNAVAILABLE"},
    {Family::Transform, "exists", [] { return wrapped(core::OutputExistsError{}); }, "OUTPUT_EXISTS"},
    {Family::Transform, "source limit", [] { return wrapped(limited("source_rows")); }, "SOURCE_LIMIT_EXCEEDED"},
    {Family::Transform, "other limit", [] { return wrapped(limited("output_rows")); }, "INVALID_ARGUMENT"},
    {Family::Transform, "io has no split", io_error, "TRANSFORM_FAILED"},
    {Family::Transform, "other", plain_error, "TRANSFORM_FAILED"},
    {Family::Repository, "conflict", [] { return wrapped(agent::RepositoryConflictError{}); }, "REPOSITORY_CONFLICT"},
    {Family::Repository, "argument is not tested", [] { return wrapped(core::InvalidArgumentError("bad")); },
     "INVALID_REPOSITORY"},
    {Family::Repository, "io", io_error, "REPOSITORY_IO_ERROR"},
    {Family::Inventory, "stale", [] { return wrapped(core::ConcurrentModificationError("changed")); }, "STALE_INPUT"},
    {Family::Inventory, "source limit is an argument", [] { return wrapped(limited("source_rows")); },
     "INVALID_ARGUMENT"},
    {Family::Inventory, "io", io_error, "INVENTORY_IO_ERROR"},
    {Family::Inventory, "other", plain_error, "INVENTORY_ERROR"},
    {Family::Inspection, "stale", [] { return wrapped(core::ConcurrentModificationError("changed")); }, "STALE_INPUT"},
    {Family::Inspection, "io", io_error, "INSPECTION_IO_ERROR"},
    {Family::Inspection, "other", plain_error, "INSPECTION_ERROR"},
    {Family::Review, "argument", [] { return wrapped(core::InvalidArgumentError("threads")); }, "INVALID_ARGUMENT"},
    {Family::Review, "io", io_error, "REVIEW_IO_ERROR"},
    {Family::Review, "other", plain_error, "REVIEW_ERROR"},
    {Family::Snapshot, "stale", [] { return wrapped(core::ConcurrentModificationError("changed")); }, "STALE_INPUT"},
    {Family::Snapshot, "io", io_error, "REPORT_IO_ERROR"},
    {Family::Snapshot, "other", plain_error, "SNAPSHOT_ERROR"},
    {Family::Manifest, "argument is not tested", [] { return wrapped(core::InvalidArgumentError("bad")); },
     "INVALID_MANIFEST"},
    {Family::Manifest, "io", io_error, "REPORT_IO_ERROR"},
};

}  // namespace

TEST(ErrorFamilies, EachFamilyTable) {
    for (const Case& c : kCases) {
        // The trace gives the family as its number in the enum, next to the row's short text.
        SCOPED_TRACE(std::string(c.what) + " in family " + std::to_string(static_cast<int>(c.family)));
        Error error = c.make();
        // Rendered before the move below, since the chain must not be read after it has been
        // handed over.
        const std::string rendered = error.render();
        RunError out = classify(c.family, std::move(error));
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.exit_status, c.status);
        // Outside Report, the families in this table must return the chain with its text
        // unchanged, contexts included. Report puts a fixed message in its place, which the next
        // test checks.
        if (c.family != Family::Report) {
            EXPECT_EQ(out.error.render(), rendered);
        }
    }
}

TEST(ErrorFamilies, ReportFamilyReplacesTheChain) {
    // The marker carries a remediation on purpose: once the chain is replaced, neither the marker
    // nor its advice may be left for an error document to pick up.
    Error with_remediation = core::raise(
        core::InvalidArgumentError("unsupported report schema 7").with_remediation("Fix it.", "findings", {}));
    RunError other = classify(Family::Report, std::move(with_remediation));
    // The original text about schema 7 is gone, and the message names the version that is
    // supported.
    EXPECT_EQ(other.error.render(), "report does not match schema version 1");
    EXPECT_EQ(other.error.find<core::InvalidArgumentError>(), nullptr);
    RunError io = classify(Family::Report, io_error());
    EXPECT_EQ(io.error.render(), "cannot read report");
    // The OS error decides between the two Report messages and is then dropped with the rest of
    // the chain.
    EXPECT_FALSE(io.error.has_os_error());
}

TEST(ErrorFamilies, ProviderCodes) {
    // Some provider codes pass through, such as SOURCE_LOAD_FAILED, and others are renamed:
    // SOURCE_DRIFT becomes TRANSFORM_DRIFT, and QUERY_EXECUTION_FAILED becomes
    // TRANSFORM_QUERY_FAILED. The match is exact, so an unknown code or a lower-case spelling ends
    // as PROVIDER_EXECUTION_FAILED and is not shown as it came.
    const std::pair<const char*, std::string_view> cases[] = {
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
        {"query_execution_failed", "PROVIDER_EXECUTION_FAILED"},
        {"SOMETHING_NEW", "PROVIDER_EXECUTION_FAILED"},
    };
    for (const auto& [provider, code] : cases) {
        SCOPED_TRACE(provider);
        Error error = wrapped(transform::TransformProviderExecutionError(provider, "failed", "retry"));
        EXPECT_EQ(classify(Family::Transform, std::move(error)).code, code);
    }
}

TEST(ErrorFamilies, TransformOutputKinds) {
    using transform::TransformOutputErrorKind;
    // Schema and OutputLimit have codes of their own, the same ones a provider's
    // OUTPUT_SCHEMA_INVALID and OUTPUT_LIMIT_EXCEEDED lead to above. The other four kinds share
    // TRANSFORM_OUTPUT_INVALID.
    const std::pair<TransformOutputErrorKind, std::string_view> cases[] = {
        {TransformOutputErrorKind::Schema, "OUTPUT_SCHEMA_INVALID"},
        {TransformOutputErrorKind::OutputLimit, "OUTPUT_LIMIT_EXCEEDED"},
        {TransformOutputErrorKind::UnsupportedType, "TRANSFORM_OUTPUT_INVALID"},
        {TransformOutputErrorKind::NonFinite, "TRANSFORM_OUTPUT_INVALID"},
        {TransformOutputErrorKind::MalformedRow, "TRANSFORM_OUTPUT_INVALID"},
        {TransformOutputErrorKind::IdIntegrity, "TRANSFORM_OUTPUT_INVALID"},
    };
    for (const auto& [kind, code] : cases)
        EXPECT_EQ(classify(Family::Transform, wrapped(transform::TransformOutputError(kind, "bad output"))).code, code);
}

TEST(ErrorFamilies, RunControlPassesSixteenCodes) {
    // The codes a control error may show to the user unchanged. A code outside this list is
    // reported as INVALID_ARGUMENT, so a new one has to be added to the classifier before it can
    // appear under its own name.
    const char* kept[] = {
        "RUN_PLAN_CORRUPT",          "RUN_PLAN_MISMATCH",
        "RUN_PLAN_CONFLICT",         "RUN_PLAN_READ_FAILED",
        "RUN_PLAN_WRITE_FAILED",     "RUN_ATTEMPT_NOT_FOUND",
        "RUN_STATE_CONFLICT",        "RUN_STATE_LIMIT_EXCEEDED",
        "RUN_CONSUMPTION_CONFLICT",  "RUN_AUTHORIZATION_REJECTED",
        "RUN_PATH_INVALID",          "RUN_PATH_OVERLAP",
        "SOURCE_LOAD_FAILED",        "SOURCE_FORMAT_MISMATCH",
        "SOURCE_FORMAT_UNSUPPORTED", "MIXED_FORMAT",
    };
    for (const char* code : kept) {
        RunError out = classify(Family::Run, wrapped(run::RunControlError(code, "m", "r")));
        EXPECT_EQ(out.code, code);
        // This holds for RUN_ATTEMPT_NOT_FOUND too, in spite of its ending.
        EXPECT_EQ(out.exit_status, 2);
        // The marker has to survive, because build_error_document reads the message and the
        // remediation from it.
        ASSERT_NE(out.error.find<run::RunControlError>(), nullptr);
        // The marker alone, without the context it was raised under.
        EXPECT_EQ(out.error.render(), std::string(code) + ": m");
    }
    // SOURCE_CHANGED and RUN_ENGINE_DRIFT are real codes of the Run family, but they come from
    // command errors. From a control error they are not accepted, and neither is a listed code in
    // lower case.
    for (const char* code : {"INVALID_RUN_PLAN", "SOURCE_CHANGED", "RUN_ENGINE_DRIFT", "run_plan_corrupt"})
        EXPECT_EQ(classify(Family::Run, core::raise(run::RunControlError(code, "m", "r"))).code, "INVALID_ARGUMENT");
}

TEST(ErrorFamilies, RunTaskAndCommandCodes) {
    // Builds a task-language error at position 3 under the two usual contexts, with just the code
    // varying.
    auto dsl = [](const char* code) { return wrapped(run_dsl::RunDslError(code, "task", 3, "bad", "fix")); };
    EXPECT_EQ(classify(Family::Run, dsl("UNSUPPORTED_TASK")).code, "UNSUPPORTED_TASK");
    EXPECT_EQ(classify(Family::Run, dsl("DSL_INTERNAL_ERROR")).code, "DSL_INTERNAL_ERROR");
    // UNSUPPORTED_TASK and DSL_INTERNAL_ERROR keep their names; these other task errors are
    // reported as a bad argument.
    EXPECT_EQ(classify(Family::Run, dsl("INVALID_DSL")).code, "INVALID_ARGUMENT");
    EXPECT_EQ(classify(Family::Run, dsl("RESERVED_FIELD_CONFLICT")).code, "INVALID_ARGUMENT");
    RunError task = classify(Family::Run, dsl("INVALID_DSL"));
    // The contexts are gone, and the marker renders its own code, location, position, message and
    // advice. INVALID_DSL is still readable in the text although the reported code is
    // INVALID_ARGUMENT.
    EXPECT_EQ(task.error.render(), "INVALID_DSL at task (byte 3): bad. fix");
    ASSERT_NE(task.error.find<run_dsl::RunDslError>(), nullptr);

    using run::RunCommandCode;
    // Command errors carry an enum value, not a string, and each of these seven values has one
    // code.
    const std::pair<RunCommandCode, std::string_view> commands[] = {
        {RunCommandCode::InvalidArgument, "INVALID_ARGUMENT"},
        {RunCommandCode::RunPathInvalid, "RUN_PATH_INVALID"},
        {RunCommandCode::ProviderUnavailable, "PROVIDER_UNAVAILABLE"},
        {RunCommandCode::ProviderIncompatible, "PROVIDER_INCOMPATIBLE"},
        {RunCommandCode::RunEngineDrift, "RUN_ENGINE_DRIFT"},
        {RunCommandCode::SourceChanged, "SOURCE_CHANGED"},
        {RunCommandCode::RunAuthorizationRejected, "RUN_AUTHORIZATION_REJECTED"},
    };
    for (const auto& [command, code] : commands) {
        // The context is added so that the check on the text below can show that it was removed.
        RunError out = classify(Family::Run, run::command_error(command, "refused").context("cannot plan run"));
        EXPECT_EQ(out.code, code);
        EXPECT_EQ(out.exit_status, 2);
        // The message alone: the error document prints it as it is.
        EXPECT_EQ(out.error.render(), "refused");
    }
    // A command error decides before a control error in the same chain.
    Error both = core::raise(run::RunControlError("RUN_PLAN_CORRUPT", "m", "r"))
                     .context("cannot resume run")
                     .classified(run::RunCommandError(RunCommandCode::SourceChanged, "changed"));
    // The control error's RUN_PLAN_CORRUPT would pass through if it stood alone, as the earlier
    // test shows. Getting SOURCE_CHANGED therefore proves that the command error is looked for
    // first, and the text comes from that same marker.
    RunError first = classify(Family::Run, std::move(both));
    EXPECT_EQ(first.code, "SOURCE_CHANGED");
    EXPECT_EQ(first.error.render(), "changed");

    // Run has no I/O code of its own: with or without an OS error, a chain lacking a run marker
    // becomes INTERNAL_ERROR.
    for (auto make : {io_error, plain_error}) {
        RunError out = classify(Family::Run, make());
        EXPECT_EQ(out.code, "INTERNAL_ERROR");
        // Here the whole chain is kept, contexts included, since there is no marker to cut it down
        // to. The factory is called again because the first error was moved away.
        EXPECT_EQ(out.error.render(), make().render());
    }
}

TEST(ErrorFamilies, ExitStatuses) {
    // Status 4 belongs to particular codes and not to a pattern in the name:
    // REVISION_CONTENT_UNAVAILABLE has it, while RUN_ATTEMPT_NOT_FOUND below gets 2.
    for (const char* code : {"FINDING_NOT_FOUND", "REVISION_CONTENT_UNAVAILABLE", "UNDO_NOT_FOUND", "COMMAND_NOT_FOUND",
                             "ARTIFACT_SCHEMA_NOT_FOUND"})
        EXPECT_EQ(exit_status_of(code), 4) << code;
    for (const char* code : {"RUN_ATTEMPT_NOT_FOUND", "INVALID_ARGUMENT", "WORKSPACE_BUSY"})
        EXPECT_EQ(exit_status_of(code), 2) << code;
}

}  // namespace vostrel_core::main
