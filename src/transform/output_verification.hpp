// Independent verification of a transform's candidate output: every row held
// to the declared schema, the ID rule and the limits, rendered in canonical
// form and identified by the canonical bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "transform/records.hpp"

namespace vostrel_core::transform {

inline constexpr std::uint64_t kOutputRowByteLimit = 16777216;

struct VerifiedTransformOutput {
    std::vector<TransformField> schema;
    std::string output_content_id;  // "prepared_..."
    std::filesystem::path path;     // the canonical file as the caller named it
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    std::uint64_t unique_ids = 0;
    std::optional<fs::Fd> canonical;  // kept open after a writing verification

    // Moves the canonical file to output_path without replacing anything and
    // proves that the published file is the verified one.
    Status publish_new(const std::filesystem::path& output_path);
};

// Rows are rendered on `workers` threads (0: every core); the result is the
// same at every count.
enum class CandidateMode {
    write_canonical,  // write the canonical form to the canonical path
    verify_in_place,  // count and identify the canonical form, write nothing
};

Result<VerifiedTransformOutput> verify_transform_candidate_mode(const std::filesystem::path& candidate_path,
                                                                const std::filesystem::path& canonical_path,
                                                                const std::string& output_id_field,
                                                                const std::vector<TransformField>& schema,
                                                                const TransformLimits& limits, CandidateMode mode,
                                                                std::size_t workers = 0);

// Read-only, close-on-exec, the last component not followed; a regular file.
Result<fs::Fd> open_regular_file_nofollow(const std::filesystem::path& path);

}  // namespace vostrel_core::transform
