// The run source: its tabular format, inferred from the members' file
// extensions, and its content identity over member paths, sizes and bytes.
#pragma once

#include <string>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "run_dsl/ast.hpp"

namespace vostrel_core::run {

// "source_" and 64 hex digits over every member in path order.
Result<std::string> fingerprint_run_source(const fs::Path& run_root, const fs::Path& source);

// The task with its source format inferred, checked and written canonically.
Result<run_dsl::CompiledRunTask> resolve_run_source_format(const fs::Path& run_root, run_dsl::CompiledRunTask task);

// The format the final component's extension names.
Result<run_dsl::SourceFormat> source_format_from_path(const fs::Path& path);

Result<run_dsl::CompiledRunTask> canonicalize_with_source_format(run_dsl::CompiledRunTask task,
                                                                 run_dsl::SourceFormat format);

// Relative member paths ordered component by component ("a/b" before "a-b").
bool member_path_less(std::string_view a, std::string_view b);

}  // namespace vostrel_core::run
