/*
 * Ties a receipt file to one dataset output, stopping at the first failure: paths are resolved,
 * the receipt is loaded and validated, its bindings are compared, and then the file is checked.
 */
#include "transform/receipt_verify.hpp"

#include "platform/fs/posix.hpp"
#include "transform/errors.hpp"
#include "transform/workflow.hpp"

namespace vostrel_core::transform {

store::VerifiedTransformReceipt VerifiedTransformReceipt::for_lineage() const {
    return store::VerifiedTransformReceipt{receipt.lineage_members(), receipt_path};
}

Result<VerifiedTransformReceipt> verify_transform_receipt_snapshot(const std::filesystem::path& receipt_path,
                                                                   const std::filesystem::path& expected_output,
                                                                   const std::filesystem::path& file_to_verify,
                                                                   const std::string& expected_id_field) {
    std::filesystem::path receipt_file = TRY_CTX(fs::canonicalize(receipt_path), "cannot resolve transform receipt");
    std::filesystem::path output =
        TRY_CTX(fs::canonicalize(expected_output), "cannot resolve transform receipt output");
    TransformReceipt receipt = TRY(TransformReceipt::from_path(receipt_file));
    // Both sides are canonical before the comparison, so two spellings of one path, or a symlink
    // to it, still count as equal.
    std::filesystem::path bound = TRY_CTX(fs::canonicalize(std::filesystem::path(receipt.output_path)),
                                          "cannot resolve output bound by transform receipt");
    if (bound != output || receipt.id_field != expected_id_field)
        return Error::marker(TransformDriftError("transform receipt does not bind this output path and ID field"));
    // Runs last, once the receipt is known to name this output. The file checked is a separate
    // argument and may lie at another path than the output.
    TRY(verify_receipt_candidate(receipt, file_to_verify));
    return VerifiedTransformReceipt{std::move(receipt), std::move(receipt_file)};
}

}  // namespace vostrel_core::transform
