// Proof that a transform receipt binds a workspace's dataset: the receipt is
// valid, names this output and ID field, and the file to verify is exactly
// the receipt's output in its canonical form.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"
#include "store/transform_records.hpp"
#include "transform/receipt.hpp"

namespace vostrel_core::transform {

struct VerifiedTransformReceipt {
    TransformReceipt receipt;
    std::filesystem::path receipt_path;  // canonical

    // The value a dataset revision's lineage is built from.
    store::VerifiedTransformReceipt for_lineage() const;
};

// Reads only; runs no SQL and starts no provider.
Result<VerifiedTransformReceipt> verify_transform_receipt_snapshot(const std::filesystem::path& receipt_path,
                                                                   const std::filesystem::path& expected_output,
                                                                   const std::filesystem::path& file_to_verify,
                                                                   const std::string& expected_id_field);

}  // namespace vostrel_core::transform
