// The parsed command line: one variant per subcommand, fields named by the
// argument ids. The variant's position is the dispatch index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/severity.hpp"

namespace vostrel_core::main {

// The default of every workspace `--state` option.
inline constexpr std::string_view default_workspace_state() { return ".vostrel"; }

// Like the structs below, this holds parsed values and checks nothing itself; rules that join
// several fields are kept by the arms and their prechecks. An optional field tells an absent
// argument from an empty one, which a plain string or path cannot do.
struct AgentSkill {
    std::filesystem::path output;
};

// The two switches are negative, so their default of false asks for the hook and the workflow.
// run_repository_install inverts them for the installer.
struct RepositoryInstall {
    std::filesystem::path root;
    std::vector<std::filesystem::path> states;
    bool no_hook = false;
    bool no_github_actions = false;
};

struct RepositoryCheck {
    std::filesystem::path root;
    bool ci = false;
};

struct ArtifactSchema {
    std::optional<std::string> artifact;
};

// Has no fields, yet must be a type of its own so that the command gets its own place in the
// variant.
struct Capabilities {};

struct Describe {
    std::optional<std::string> command;
};

struct Tutorial {
    std::filesystem::path output;
};

// Serves two modes. With resume set, precheck_run refuses strict, provider_identity, the
// consumption fields and an output other than the default. Without it, consume needs consumer,
// run_id and run_dir together, and none of the three may be set when consume is false.
struct Run {
    std::optional<std::string> task;
    bool strict = false;
    std::optional<std::string> resume;
    std::optional<std::string> accept_plan;
    bool yes = false;
    // The struct gives no default, but precheck_run takes bundle as the untouched value, so
    // whoever fills this in has to supply it. An empty path would make each resume fail.
    std::filesystem::path output;
    bool consume = false;
    std::optional<std::string> consumer;
    std::optional<std::string> run_id;
    std::optional<std::filesystem::path> run_dir;
    std::optional<std::string> provider_identity;
};

// run_init requires id_field when dataset is a regular file, and refuses policy and source_receipt
// outside JSONL mode.
struct Init {
    std::filesystem::path dataset;
    // Its mere presence selects JSONL mode in run_init, even for a dataset that is a directory.
    std::optional<std::string> id_field;
    std::optional<std::filesystem::path> policy;
    std::optional<std::filesystem::path> source_receipt;
    std::filesystem::path state{default_workspace_state()};
    std::size_t threads = 0;
};

struct Export {
    std::filesystem::path state{default_workspace_state()};
    std::filesystem::path output;
    std::optional<std::filesystem::path> view;
    std::optional<std::string> revision;
    // When true, revision has to be set, because run_export dereferences it, and view is not
    // passed on.
    bool allow_detached = false;
    std::string seed;
    std::vector<std::string> splits;
    std::size_t max_shard_records = 0;
    std::uint64_t max_shard_bytes = 0;
};

struct ExportInfo {
    std::filesystem::path manifest;
    // Besides asking for verification this settles the reported decision: ready when true, verify
    // when false.
    bool verify = false;
    bool consumer_plan = false;
    std::optional<std::string> expect_bundle;
    std::optional<std::string> expect_revision;
    std::optional<std::string> require_assurance;
    std::optional<std::string> split;
};

struct ConsumePlan {
    std::filesystem::path manifest;
    std::string split;
    std::string consumer;
    std::string run_id;
    std::filesystem::path output;
    std::filesystem::path plan;
    std::optional<std::filesystem::path> published_manifest;
    std::optional<std::filesystem::path> published_run_dir;
};

struct ConsumeInfo {
    std::filesystem::path plan;
    bool verify = false;
    std::string accept_plan;
};

struct ViewCheck {
    std::filesystem::path state{default_workspace_state()};
    std::filesystem::path recipe;
};

struct Check {
    std::filesystem::path state{default_workspace_state()};
    std::size_t threads = 0;
    std::size_t phash_threshold = 0;
    // Either selector can be given alone. resolve_optional_changeset_context turns the two into a
    // complete pair or none, so the arm does not have to deal with half a selector.
    std::optional<std::string> change;
    std::optional<std::string> changeset;
};

struct ChangesetBegin {
    std::filesystem::path state{default_workspace_state()};
    std::size_t threads = 0;
    std::string intent;
    std::string task_id;
    std::string actor_kind;
};

struct ChangesetStage {
    std::filesystem::path state{default_workspace_state()};
    std::size_t threads = 0;
    std::string change;
};

struct ReviewPlan {
    std::filesystem::path state{default_workspace_state()};
    std::optional<std::string> change;
    std::optional<std::string> changeset;
};

struct Log {
    std::filesystem::path state{default_workspace_state()};
    // Signed, so a negative value reaches revision_log as it was given and does not wrap to a
    // large positive number.
    std::int64_t offset = 0;
    std::int64_t limit = 0;
};

struct Materialize {
    std::string revision;
    std::filesystem::path state{default_workspace_state()};
    std::filesystem::path output;
};

struct Locate {
    std::filesystem::path report;
    std::string finding_id;
    std::filesystem::path state{default_workspace_state()};
    // A plain string here and not an optional as in Check, so a missing selector looks the same as
    // an empty one.
    std::string change;
    std::string changeset;
    std::int64_t offset = 0;
    std::int64_t limit = 0;
};

struct PatchDraft {
    std::filesystem::path report;
    std::string finding_id;
    std::filesystem::path state{default_workspace_state()};
    std::string change;
    std::string changeset;
    std::optional<std::string> record;
    std::optional<std::string> after_json;
    // The struct does not rule out remove together with after_json, so code that reads it has to
    // settle how the two combine.
    bool remove = false;
    std::filesystem::path output;
};

struct PatchPreview {
    std::filesystem::path request;
    std::filesystem::path report;
    std::filesystem::path state{default_workspace_state()};
    std::string change;
    std::string changeset;
};

struct PatchApply {
    std::filesystem::path request;
    std::filesystem::path report;
    std::filesystem::path state{default_workspace_state()};
    std::string change;
    std::string changeset;
    std::string accept_patch;
};

struct PatchUndo {
    std::string undo_id;
    std::filesystem::path state{default_workspace_state()};
};

struct HfImportApply {
    std::filesystem::path plan;
    std::string accept_plan;
};

struct HfImportPlan {
    std::string repository;
    std::string revision;
    std::vector<std::string> includes;
    std::vector<std::string> ignores;
    std::filesystem::path output;
    std::filesystem::path plan;
};

struct PrepareApply {
    std::filesystem::path plan;
    std::string accept_plan;
};

struct PreparePlan {
    std::filesystem::path source;
    std::filesystem::path recipe;
    std::filesystem::path output;
    std::filesystem::path plan;
};

struct TransformPlan {
    // Each entry is still the raw ALIAS=PATH text; run_transform_plan splits it and derives the
    // format from the path's extension.
    std::vector<std::string> inputs;
    // Exactly one of sql and sql_file has to be set, or run_transform_plan reports an argument
    // error.
    std::optional<std::string> sql;
    std::optional<std::filesystem::path> sql_file;
    // At most one of params and params_file may be set; with neither, the plan gets an empty
    // parameter list.
    std::optional<std::string> params;
    std::optional<std::filesystem::path> params_file;
    std::string id_field;
    std::filesystem::path output;
    std::filesystem::path plan;
};

struct TransformApply {
    std::filesystem::path plan;
    // Takes the plan_id that run_transform_plan places after --accept-plan in its next action.
    std::string accept_plan;
};

struct TransformInfo {
    std::filesystem::path artifact;
    bool verify = false;
};

// Covers two separate operations. With commit_revision set, run_seal uses only that field and
// expected_head and reads none of the others; without it, the remaining fields describe a seal of
// the workspace or of one changeset.
struct Seal {
    std::filesystem::path state{default_workspace_state()};
    std::size_t threads = 0;
    std::string message;
    std::optional<std::string> accept_report;
    std::optional<std::string> change;
    std::optional<std::string> changeset;
    // Needs a changeset: run_seal refuses it when no selector pair could be resolved.
    bool detached = false;
    std::optional<std::filesystem::path> source_receipt;
    std::optional<std::string> commit_revision;
    // Must be set whenever commit_revision is, because run_seal dereferences both.
    std::optional<std::string> expected_head;
};

struct Status {
    std::filesystem::path state{default_workspace_state()};
    std::size_t threads = 0;
    // Giving change or changeset makes run_status skip the plain workspace status and go straight
    // to resolving a changeset.
    std::optional<std::string> change;
    std::optional<std::string> changeset;
    // Only the exact value text has an effect in run_status; with anything else the document
    // carries no text member.
    std::string format;  // "json" or "text"
};

struct Inventory {
    std::filesystem::path root;
    std::filesystem::path output;
    std::size_t threads = 0;
};

struct Inspect {
    std::filesystem::path source;
    std::string id_field;
    std::string delimiter;
};

struct RecordDiff {
    std::filesystem::path before;
    std::filesystem::path after;
    std::string id_field;
};

struct Review {
    std::string before;
    std::string after;
    std::filesystem::path output;
    std::size_t threads = 0;
    std::size_t phash_threshold = 0;
};

struct Snapshot {
    std::filesystem::path root;
    std::filesystem::path output;
    std::size_t threads = 0;
};

struct SnapshotInfo {
    std::filesystem::path manifest;
};

struct SnapshotDiff {
    std::filesystem::path before;
    std::filesystem::path after;
    std::int64_t offset = 0;
    // run_snapshot_diff accepts 1 up to kMaxPageLimit, so the initial 0 is not a usable page size
    // and has to be replaced while parsing.
    std::int64_t limit = 0;
};

struct Findings {
    std::filesystem::path report;
    // Holds enum values already, so a word that names no severity has to be refused during
    // parsing, before run_findings is reached.
    std::vector<core::Severity> severity;
    std::vector<std::string> code;
    std::int64_t offset = 0;
    std::int64_t limit = 0;
};

struct Finding {
    std::filesystem::path report;
    std::string finding_id;
};

// Has a limit but no offset, unlike Findings, so the summary can be shortened but not paged
// through.
struct Explain {
    std::filesystem::path report;
    std::int64_t limit = 0;
};

using Command =
    std::variant<AgentSkill, RepositoryInstall, RepositoryCheck, ArtifactSchema, Capabilities, Describe, Tutorial, Run,
                 Init, Export, ExportInfo, ConsumePlan, ConsumeInfo, ViewCheck, Check, ChangesetBegin, ChangesetStage,
                 ReviewPlan, Log, Materialize, Locate, PatchDraft, PatchPreview, PatchApply, PatchUndo, HfImportApply,
                 HfImportPlan, PrepareApply, PreparePlan, TransformPlan, TransformApply, TransformInfo, Seal, Status,
                 Inventory, Inspect, RecordDiff, Review, Snapshot, SnapshotInfo, SnapshotDiff, Findings, Finding,
                 Explain>;

}  // namespace vostrel_core::main
