// What binds a JSONL review to a staged change: the pinned quality policy's
// gate over the staged candidate and the report's binding metadata. Used by
// the changeset check, plan and seal, and by finding lookups.
#pragma once

#include <optional>
#include <string>

#include "platform/error.hpp"
#include "records/policy.hpp"
#include "records/quality.hpp"
#include "review/report.hpp"
#include "review/review.hpp"
#include "workspace/changeset_context.hpp"
#include "workspace/dataset_snapshot.hpp"

namespace vostrel_core::workspace {

// The pinned policy and its evaluation over the live file; no evaluation
// when the candidate has structural findings, nothing without a policy.
struct RecordQualityGate {
    records::JsonlQualityPolicy policy;
    std::optional<records::JsonlQualityEvaluation> evaluation;
};

// The gate of the session's pinned policy over the live file.
Result<std::optional<RecordQualityGate>> evaluate_record_quality(Session& session,
                                                                 const RecordChangesetContext& context);

// The live file proven to be the staged candidate by one scan and, when
// asked for, the private copy (in the state directory) that scan wrote of
// the bytes it read: later steps derive from the copy instead of reading
// the live file again.
struct ScannedCandidate {
    static constexpr std::string_view kCopyName = "dataset.jsonl";

    std::optional<JsonlDatasetSnapshot> snapshot;
    std::optional<fs::Fd> file;  // the copy, open for writing
    bool copied = false;         // the copy holds exactly the bytes scanned

    // The copy when it holds the scanned bytes.
    std::optional<Path> copy_path() const;
};

enum class CandidateCopy { none, private_copy };

// Whether the quality gate reads the candidate's bytes (and so a private
// copy of them spares the live file a second read).
Result<bool> gate_reads_candidate(Session& session, const RecordChangesetContext& context);

// ensure_live_record_candidate, copying the bytes as they are read when
// asked; a copy that cannot be made leaves later steps on the live file.
Result<ScannedCandidate> scan_live_candidate(const LoadedWorkspace& loaded, const RecordChangesetContext& context,
                                             std::string_view action, CandidateCopy copy);

// The gate judged on the scanned copy when there is one, else on the live file.
Result<std::optional<RecordQualityGate>> evaluate_record_quality(Session& session,
                                                                 const RecordChangesetContext& context,
                                                                 const ScannedCandidate& scanned);

// The report names this change, its two states and the workspace's policy
// (or none); UnstagedChangesError when it does not.
Status validate_record_report_binding(const review::ReviewReport& report, const RecordChangesetContext& context,
                                      const records::JsonlQualityPolicy* policy);

// The ("change_id", ...) and ("changeset_id", ...) metadata pairs, in that order.
review::MetadataPairs change_metadata(const store::ChangeDeclaration& declaration,
                                      const store::DatasetChangeset& changeset);

// The JSONL review the staged change gives now; its bytes must be the
// file's, else "latest workspace review does not match the deterministic
// staged review".
Status require_staged_record_review(std::string_view bytes, const RecordChangesetContext& context,
                                    const std::optional<RecordQualityGate>& gate);

}  // namespace vostrel_core::workspace
