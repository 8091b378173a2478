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

// arms/workspace.cpp
ArmResult run_init(const Init& c);
ArmResult run_status(const Status& c);
ArmResult run_check(const Check& c);
ArmResult run_review_plan(const ReviewPlan& c);
ArmResult run_seal(const Seal& c);
ArmResult run_log(const Log& c);
ArmResult run_materialize(const Materialize& c);

// arms/hub.cpp
ArmResult run_hf_import_plan(const HfImportPlan& c);
ArmResult run_hf_import_apply(const HfImportApply& c);

// arms/changeset.cpp
ArmResult run_changeset_begin(const ChangesetBegin& c);
ArmResult run_changeset_stage(const ChangesetStage& c);

}  // namespace vostrel_core::main::arms
