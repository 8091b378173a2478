// PLACEHOLDER until the grammar lands: one empty variant per subcommand.
// The grammar replaces this file with the real argument fields.
#pragma once

#include <filesystem>
#include <variant>

namespace vostrel_core::main {

struct AgentSkill { std::filesystem::path state = ".vostrel"; };
struct RepositoryInstall { std::filesystem::path state = ".vostrel"; };
struct RepositoryCheck { std::filesystem::path state = ".vostrel"; };
struct ArtifactSchema { std::filesystem::path state = ".vostrel"; };
struct Capabilities { std::filesystem::path state = ".vostrel"; };
struct Describe { std::filesystem::path state = ".vostrel"; };
struct Tutorial { std::filesystem::path state = ".vostrel"; };
struct Run { std::filesystem::path state = ".vostrel"; };
struct Init { std::filesystem::path state = ".vostrel"; };
struct Export { std::filesystem::path state = ".vostrel"; };
struct ExportInfo { std::filesystem::path state = ".vostrel"; };
struct ConsumePlan { std::filesystem::path state = ".vostrel"; };
struct ConsumeInfo { std::filesystem::path state = ".vostrel"; };
struct ViewCheck { std::filesystem::path state = ".vostrel"; };
struct Check { std::filesystem::path state = ".vostrel"; };
struct ChangesetBegin { std::filesystem::path state = ".vostrel"; };
struct ChangesetStage { std::filesystem::path state = ".vostrel"; };
struct ReviewPlan { std::filesystem::path state = ".vostrel"; };
struct Log { std::filesystem::path state = ".vostrel"; };
struct Materialize { std::filesystem::path state = ".vostrel"; };
struct Locate { std::filesystem::path state = ".vostrel"; };
struct PatchDraft { std::filesystem::path state = ".vostrel"; };
struct PatchPreview { std::filesystem::path state = ".vostrel"; };
struct PatchApply { std::filesystem::path state = ".vostrel"; };
struct PatchUndo { std::filesystem::path state = ".vostrel"; };
struct HfImportApply { std::filesystem::path state = ".vostrel"; };
struct HfImportPlan { std::filesystem::path state = ".vostrel"; };
struct PrepareApply { std::filesystem::path state = ".vostrel"; };
struct PreparePlan { std::filesystem::path state = ".vostrel"; };
struct TransformPlan { std::filesystem::path state = ".vostrel"; };
struct TransformApply { std::filesystem::path state = ".vostrel"; };
struct TransformInfo { std::filesystem::path state = ".vostrel"; };
struct Seal { std::filesystem::path state = ".vostrel"; };
struct Status { std::filesystem::path state = ".vostrel"; };
struct Inventory { std::filesystem::path state = ".vostrel"; };
struct Inspect { std::filesystem::path state = ".vostrel"; };
struct RecordDiff { std::filesystem::path state = ".vostrel"; };
struct Review { std::filesystem::path state = ".vostrel"; };
struct Snapshot { std::filesystem::path state = ".vostrel"; };
struct SnapshotInfo { std::filesystem::path state = ".vostrel"; };
struct SnapshotDiff { std::filesystem::path state = ".vostrel"; };
struct Findings { std::filesystem::path state = ".vostrel"; };
struct Finding { std::filesystem::path state = ".vostrel"; };
struct Explain { std::filesystem::path state = ".vostrel"; };

using Command = std::variant<
    AgentSkill,
    RepositoryInstall,
    RepositoryCheck,
    ArtifactSchema,
    Capabilities,
    Describe,
    Tutorial,
    Run,
    Init,
    Export,
    ExportInfo,
    ConsumePlan,
    ConsumeInfo,
    ViewCheck,
    Check,
    ChangesetBegin,
    ChangesetStage,
    ReviewPlan,
    Log,
    Materialize,
    Locate,
    PatchDraft,
    PatchPreview,
    PatchApply,
    PatchUndo,
    HfImportApply,
    HfImportPlan,
    PrepareApply,
    PreparePlan,
    TransformPlan,
    TransformApply,
    TransformInfo,
    Seal,
    Status,
    Inventory,
    Inspect,
    RecordDiff,
    Review,
    Snapshot,
    SnapshotInfo,
    SnapshotDiff,
    Findings,
    Finding,
    Explain
>;

}  // namespace vostrel_core::main
