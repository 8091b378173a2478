// The command arms, one function per command, defined in arms/<family>.cpp
// and named in the command table of dispatch.cpp. An arm gets its command's
// options and returns its document (built with envelope.hpp), a RunError
// with a code of its own, or an entry point's Error, which the table's
// family classifies.
#pragma once

#include "main/dispatch.hpp"

namespace vostrel_core::main::arms {

// arms/snapshot.cpp
ArmResult run_snapshot(const Snapshot& command);
ArmResult run_snapshot_info(const SnapshotInfo& command);
ArmResult run_snapshot_diff(const SnapshotDiff& command);
ArmResult run_inventory(const Inventory& command);

// arms/review.cpp
ArmResult run_review(const Review& c);
ArmResult run_findings(const Findings& c);
ArmResult run_finding(const Finding& c);
ArmResult run_explain(const Explain& c);

// arms/records.cpp
ArmResult run_inspect(const Inspect& c);
ArmResult run_record_diff(const RecordDiff& c);

// arms/workspace.cpp (every arm but init on the session of its lock)
ArmResult run_init(const Init& c);
ArmResult run_status(const Status& c, workspace::Session& session);
ArmResult run_check(const Check& c, workspace::Session& session);
ArmResult run_review_plan(const ReviewPlan& c, workspace::Session& session);
ArmResult run_seal(const Seal& c, workspace::Session& session);
ArmResult run_log(const Log& c, workspace::Session& session);
ArmResult run_materialize(const Materialize& c, workspace::Session& session);

// arms/hub.cpp
ArmResult run_hf_import_plan(const HfImportPlan& c);
ArmResult run_hf_import_apply(const HfImportApply& c);

// arms/transform.cpp
ArmResult run_transform_plan(const TransformPlan& c);
ArmResult run_transform_apply(const TransformApply& c);
ArmResult run_transform_info(const TransformInfo& c);
// arms/prepare.cpp
ArmResult run_prepare_plan(const PreparePlan& c);
ArmResult run_prepare_apply(const PrepareApply& c);

// arms/changeset.cpp
ArmResult run_changeset_begin(const ChangesetBegin& c, workspace::Session& session);
ArmResult run_changeset_stage(const ChangesetStage& c, workspace::Session& session);

// arms/repository.cpp
ArmResult run_tutorial(const Tutorial& c);
ArmResult run_repository_install(const RepositoryInstall& c);
ArmResult run_repository_check(const RepositoryCheck& c);
// arms/patch.cpp
ArmResult run_locate(const Locate& c, workspace::Session& session);
ArmResult run_patch_draft(const PatchDraft& c, workspace::Session& session);
ArmResult run_patch_preview(const PatchPreview& c, workspace::Session& session);
ArmResult run_patch_apply(const PatchApply& c, workspace::Session& session);
ArmResult run_patch_undo(const PatchUndo& c, workspace::Session& session);
// arms/training.cpp
std::optional<RunError> precheck_export(const Export& c);
ArmResult run_export(const Export& c, workspace::Session& session);
ArmResult run_export_info(const ExportInfo& c);

// arms/view.cpp
ArmResult run_view_check(const ViewCheck& c, workspace::Session& session);

// arms/consumption.cpp
ArmResult run_consume_plan(const ConsumePlan& c);
ArmResult run_consume_info(const ConsumeInfo& c);
// arms/agent.cpp
ArmResult run_describe(const Describe& c);
ArmResult run_capabilities(const Capabilities& c);
ArmResult run_artifact_schema(const ArtifactSchema& c);
ArmResult run_agent_skill(const AgentSkill& c);

// arms/run.cpp
std::optional<RunError> precheck_run(const Run& c);
ArmResult run_run(const Run& c);

}  // namespace vostrel_core::main::arms
