// The run state below ".vostrel/runs" of the run root: its real-directory
// tree, the once-written plan of each attempt, and the lookup of a persisted
// attempt for resume.
#pragma once

#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "run/plan.hpp"

namespace vostrel_core::run {

inline constexpr std::uint64_t kMaxPlanBytes = 1048576;
inline constexpr std::size_t kMaxResumeIntents = 4096;

struct PersistedRunPlan {
    fs::Path workspace_dir;
    fs::Path attempt_dir;
    fs::Path plan_path;
};

// Verifies the plan, refuses a rejected one and writes "plan.json" once.
Result<PersistedRunPlan> persist_run_plan(const fs::Path& root, const RunPlanArtifact& plan);

// Makes every component of dir below the canonical root a real directory.
Status ensure_direct_directory_tree(const fs::Path& root, const fs::Path& dir);

// Writes the bytes once; the same bytes again are accepted.
Status publish_immutable_plan(const fs::Path& path, std::string_view bytes);

// A strictly read, canonical, verified plan.
Result<RunPlanArtifact> read_plan(const fs::Path& path);
// The same checks of the plan file's bytes, after its size and links.
Result<RunPlanArtifact> parse_plan(std::string_view bytes);

// Exactly "<prefix>_" and 64 lower-case hex digits.
Status validate_prefixed_id(std::string_view value, std::string_view prefix, std::string_view field);

// The persisted plan of the attempt, which must be the accepted plan.
Result<RunPlanArtifact> load_run_plan_for_resume(const fs::Path& root, std::string_view attempt_id,
                                                 std::string_view accept_plan);

}  // namespace vostrel_core::run
