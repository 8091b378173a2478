// The two preparation commands: plan a recipe over a source into a
// content-addressed plan, and apply exactly one accepted plan.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/posix.hpp"
#include "prepare/plan.hpp"
#include "prepare/prepare_source.hpp"
#include "prepare/recipe.hpp"

namespace vostrel_core::prepare {

Result<PreparePlanArtifact> plan_prepare(const fs::Path& source, const fs::Path& recipe, const fs::Path& output,
                                         const fs::Path& plan);
Result<PrepareApplyArtifact> apply_prepare(const fs::Path& plan, std::string_view accepted_plan_id);

// Path helpers.
Result<fs::Path> canonical_regular_file(const fs::Path& path, std::string_view label);
Result<fs::Path> resolve_new_path(const fs::Path& path, std::string_view label);
Result<ResolvedPrepareSource> resolve_source(const fs::Path& source, const PrepareRecipe& recipe);

// Writes the output as a new file through a flushed temporary beside it
// (".<name>.<pid>.<n>.prepare.tmp"), never replacing one.
Status write_output_new(const fs::Path& output, const fs::FillFile& fill);

}  // namespace vostrel_core::prepare
