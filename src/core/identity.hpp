// Content identities: prefix, "_" and the BLAKE3 digest of a domain tag (with
// its terminating zero byte) followed by the record's canonical payload.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/hash/blake3.hpp"

namespace vostrel_core::core {

namespace detail {
// The view of a string literal that keeps its terminating zero byte.
template <std::size_t N>
consteval std::string_view with_nul(const char (&literal)[N]) {
    return std::string_view(literal, N);
}
}  // namespace detail

// One row per kind of identity and, for versioned kinds, per version: the
// prefix before "_" and the domain tag hashed ahead of the payload. The tag
// carries its zero byte, which is part of the hash input.
struct IdentityKind {
    std::string_view prefix;
    // Empty for kinds only validated here; their identities are computed
    // elsewhere.
    std::string_view tag;
};

// Later versions keep the first version's prefix.
inline constexpr IdentityKind kRevisionV1{"rev", detail::with_nul("vostrel-revision-v1")};
inline constexpr IdentityKind kRevisionV2{kRevisionV1.prefix, detail::with_nul("vostrel-revision-v2")};
inline constexpr IdentityKind kRevisionV3{kRevisionV1.prefix, detail::with_nul("vostrel-revision-v3")};
inline constexpr IdentityKind kChangeDeclarationV1{"chg", detail::with_nul("vostrel-change-declaration-v1")};
inline constexpr IdentityKind kChangeDeclarationV2{kChangeDeclarationV1.prefix,
                                                   detail::with_nul("vostrel-change-declaration-v2")};
inline constexpr IdentityKind kChangesetV1{"changeset", detail::with_nul("vostrel-changeset-v1")};
inline constexpr IdentityKind kChangesetV2{kChangesetV1.prefix, detail::with_nul("vostrel-changeset-v2")};
inline constexpr IdentityKind kJsonlRecordsetV1{"records", detail::with_nul("vostrel-jsonl-recordset-v1")};
inline constexpr IdentityKind kInventoryV1{"inventory", detail::with_nul("vostrel-inventory-v1")};
inline constexpr IdentityKind kInventoryV2{kInventoryV1.prefix, detail::with_nul("vostrel-inventory-v2")};
inline constexpr IdentityKind kSnapshotV1{"snap", detail::with_nul("vostrel-snapshot-v1")};
inline constexpr IdentityKind kManifestChangeV1{"chg", detail::with_nul("vostrel-manifest-change-v1")};
inline constexpr IdentityKind kReviewV1{"review", detail::with_nul("vostrel-review-v1")};
inline constexpr IdentityKind kRemediationPlanV1{"plan", detail::with_nul("vostrel-remediation-plan-v1")};
// Action and finding identities keep only the first 20 hex digits of their
// digest; findings hash with SHA-256.
inline constexpr IdentityKind kRemediationActionV1{"act", detail::with_nul("vostrel-remediation-action-v1")};
inline constexpr IdentityKind kFindingV1{"fnd", detail::with_nul("vostrel-finding-v1")};
inline constexpr IdentityKind kHfImportPlanV1{"hfplan", detail::with_nul("vostrel-hugging-face-import-plan-v1")};
inline constexpr IdentityKind kHfImportReceiptV1{"hfimport",
                                                 detail::with_nul("vostrel-hugging-face-import-receipt-v1")};
// Subset views: a canonical recipe and the records it selects from a source.
inline constexpr IdentityKind kSubsetRecipe{"recipe", detail::with_nul("vostrel-subset-recipe-v1")};
inline constexpr IdentityKind kSubsetView{"view", detail::with_nul("vostrel-subset-view-v1")};
inline constexpr IdentityKind kTrainingConsumptionPlan{"consume",
                                                       detail::with_nul("vostrel-training-consumption-plan-v1")};

inline constexpr IdentityKind kRecordState{"recordstate", detail::with_nul("vostrel-jsonl-record-state-v1")};
inline constexpr IdentityKind kRecordPage{"recordpage", detail::with_nul("vostrel-jsonl-record-page-v1")};
inline constexpr IdentityKind kJsonlPolicy{"policy", detail::with_nul("vostrel-jsonl-quality-policy-v1")};
inline constexpr IdentityKind kPatchApply{"apply"};
inline constexpr IdentityKind kPatchUndo{"revert"};
inline constexpr IdentityKind kFieldPatchV1{"patch", detail::with_nul("vostrel-jsonl-field-patch-v1")};
inline constexpr IdentityKind kPatchRequestV1{"patchreq", detail::with_nul("vostrel-jsonl-patch-request-v1")};
inline constexpr IdentityKind kPatchApplyV1{kPatchApply.prefix, detail::with_nul("vostrel-jsonl-patch-apply-v1")};
inline constexpr IdentityKind kPatchUndoReceiptV1{kPatchUndo.prefix,
                                                  detail::with_nul("vostrel-jsonl-patch-undo-receipt-v1")};
inline constexpr IdentityKind kPatchPreimageV1{"preimage", detail::with_nul("vostrel-jsonl-patch-preimage-v1")};
inline constexpr IdentityKind kTransformPlan{"xform"};
inline constexpr IdentityKind kTransformReceipt{"xformed"};
inline constexpr IdentityKind kTransformProvider{"provider"};
inline constexpr IdentityKind kTransformSql{"sql"};
inline constexpr IdentityKind kTransformParameters{"params"};
inline constexpr IdentityKind kPreparedOutput{"prepared", detail::with_nul("vostrel-prepared-jsonl-v1")};
inline constexpr IdentityKind kDataset{"ds"};
// SQL transforms: plans, receipts, providers, queries, staged inputs and
// canonical outputs (the prepared JSONL identity).
inline constexpr IdentityKind kTransformPlanV2{kTransformPlan.prefix, detail::with_nul("vostrel-transform-plan-v2")};
inline constexpr IdentityKind kTransformReceiptV1{kTransformReceipt.prefix,
                                                  detail::with_nul("vostrel-transform-receipt-v1")};
inline constexpr IdentityKind kTransformProviderV1{kTransformProvider.prefix,
                                                   detail::with_nul("vostrel-transform-provider-v1")};
inline constexpr IdentityKind kTransformSqlV1{kTransformSql.prefix, detail::with_nul("vostrel-transform-sql-v1")};
inline constexpr IdentityKind kTransformParametersV1{kTransformParameters.prefix,
                                                     detail::with_nul("vostrel-transform-parameters-v1")};
inline constexpr IdentityKind kTransformSourceV1{"source", detail::with_nul("vostrel-transform-source-v1")};
inline constexpr IdentityKind kPreparedJsonlV1 = kPreparedOutput;
// Preparation inputs: a direct source file and a file of a directory source.
inline constexpr IdentityKind kPrepareSourceFile{"source", detail::with_nul("vostrel-prepare-input-v1")};
inline constexpr IdentityKind kPrepareDirectoryFile{"file", kPrepareSourceFile.tag};
inline constexpr IdentityKind kPrepareDirectorySource{"source_set", detail::with_nul("vostrel-prepare-directory-v1")};
// Repository integration: the lock and each managed file's bytes.
inline constexpr IdentityKind kManagedFileV1{"managed", detail::with_nul("vostrel-repository-managed-file-v1")};
// The correlation of one transform execution with its provider answer.
inline constexpr IdentityKind kTransformCorrelationV1{"correlation",
                                                      detail::with_nul("vostrel-transform-correlation-v1")};
// Training bundles and the shard files they list.
inline constexpr IdentityKind kTrainingBundle{"bundle", detail::with_nul("vostrel-training-bundle-v1")};
inline constexpr IdentityKind kTrainingShard{"shard", detail::with_nul("vostrel-training-shard-v1")};
inline constexpr IdentityKind kGeneratedSourceRow{"srcrow", detail::with_nul("vostrel-generated-source-row-v1")};
inline constexpr IdentityKind kPrepareRecipe{"recipe", detail::with_nul("vostrel-prepare-recipe-v1")};
inline constexpr IdentityKind kPreparePlan{"prep", detail::with_nul("vostrel-prepare-plan-v1")};
// Run task intents and run plans.
inline constexpr IdentityKind kRunIntent{"intent", detail::with_nul("vostrel-run-intent-v1")};
inline constexpr IdentityKind kRunPlan{"plan", detail::with_nul("vostrel-run-plan-v1")};
inline constexpr IdentityKind kRunAttempt{"attempt", detail::with_nul("vostrel-run-attempt-v1")};
inline constexpr IdentityKind kRunConsumption{"consume", detail::with_nul("vostrel-run-consumption-v1")};
inline constexpr IdentityKind kRunSource{"source", detail::with_nul("vostrel-run-source-v1")};
inline constexpr IdentityKind kAgentContract{"contract", detail::with_nul("vostrel-agent-contract-v1")};
inline constexpr IdentityKind kAgentSkill{"skill", detail::with_nul("vostrel-agent-skill-v1")};
inline constexpr IdentityKind kRepositoryIntegration{"repo", detail::with_nul("vostrel-repository-integration-v1")};

// prefix + "_" + 64 lowercase hex digits of BLAKE3(tag || payload).
std::string blake3_content_id(const IdentityKind& kind, std::string_view payload);

// prefix + "_" + the digest in lowercase hex.
std::string format_content_id(std::string_view prefix, const blake3::Digest& digest);

// The same identity for payloads produced piece by piece.
class ContentIdHasher {
public:
    explicit ContentIdHasher(const IdentityKind& kind);

    void update(std::string_view piece) { hasher_.update(piece); }
    void update(std::span<const std::uint8_t> piece) { hasher_.update(piece); }
    // The same digest, the piece spread over up to `threads` threads.
    void update_parallel(std::string_view piece, std::size_t threads) {
        blake3::update_parallel(hasher_, piece, threads);
    }
    // The identity of the tag and everything fed so far; feeding may go on.
    std::string content_id() const;
    blake3::Digest digest() const { return hasher_.finalize(); }

private:
    std::string_view prefix_;
    blake3::Hasher hasher_;
};

// Exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace vostrel_core::core
