// Independent verification of a transform's candidate output: every row held
// to the declared schema, the ID rule and the limits, rendered in canonical
// form and identified by the canonical bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "records/lines.hpp"
#include "transform/records.hpp"

namespace vostrel_core::transform {

// A row is a JSONL line: the line limit holds before its line feed.
inline constexpr std::uint64_t kOutputRowByteLimit = records::kMaxLineBytes;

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

// The verification of a candidate while the provider is still writing it,
// on a thread of its own, under the schema the output is expected to have.
// Its result stands only when the provider declared that schema and the
// candidate it left holds exactly the bytes followed; then it is the one
// verify_transform_candidate_mode would give. Otherwise that call verifies
// the candidate afresh.
class FollowedVerification {
public:
    // The canonical form goes to a file in `directory` that has no name
    // while the provider runs; `expected_rows` sizes the ID set.
    FollowedVerification(std::filesystem::path candidate_path, std::filesystem::path directory,
                         std::string output_id_field, std::vector<TransformField> expected_schema,
                         const TransformLimits& limits, std::uint64_t expected_rows);
    // Stops following; nothing it wrote stays.
    ~FollowedVerification();
    FollowedVerification(const FollowedVerification&) = delete;
    FollowedVerification& operator=(const FollowedVerification&) = delete;

    // Once the provider has ended: the verified output, its canonical file
    // named canonical_path, or none.
    std::optional<VerifiedTransformOutput> take(const std::vector<TransformField>& declared_schema,
                                                const std::filesystem::path& canonical_path);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Read-only, close-on-exec, the last component not followed; a regular file.
Result<fs::Fd> open_regular_file_nofollow(const std::filesystem::path& path);

}  // namespace vostrel_core::transform
