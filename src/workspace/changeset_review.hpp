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

namespace vostrel_core::workspace {

// The pinned policy and its evaluation over the live file; no evaluation
// when the candidate has structural findings, nothing without a policy.
struct RecordQualityGate {
    records::JsonlQualityPolicy policy;
    std::optional<records::JsonlQualityEvaluation> evaluation;
};

// The same with the session's pinned policy.
Result<std::optional<RecordQualityGate>> evaluate_record_quality(Session& session,
                                                                 const RecordChangesetContext& context);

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
