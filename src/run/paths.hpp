// Run paths: the lexical rules, the comparison form in which two paths are
// tested for containing one another, and the checks that keep a path below
// the run root, off symbolic links and off non-directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"
#include "run/consumption.hpp"

namespace vostrel_core::run {

// Non-empty, relative, only names and current-directory components.
Status validate_relative_path(const fs::Path& path, std::string_view label);

// One entry per component other than ".": names as NFC, case-folded, NFC
// again ("A"-"Z" lowered for pure ASCII); ".." and "/" as themselves.
Result<std::vector<std::string>> normalized_components(const fs::Path& path, std::string_view label);

// One list is a prefix of the other.
bool paths_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// A relative path outside ".vostrel".
Status validate_run_public_path(const fs::Path& path, std::string_view label);

// The canonical form of a real directory (not a symbolic link).
Result<fs::Path> canonical_directory(const fs::Path& path, std::string_view label);

// No component below root, the last included, is a symbolic link.
Status reject_symlink_components(const fs::Path& root, const fs::Path& path, std::string_view label);

// Every existing component but the last is a directory.
Status reject_non_directory_ancestors(const fs::Path& root, const fs::Path& path, std::string_view label);

Status validate_run_output_target(const fs::Path& root, const fs::Path& output);
Status validate_run_consumption_target(const fs::Path& root, const std::optional<RunConsumptionBinding>& consumption);
Status validate_run_source_output_separation(const fs::Path& source, const fs::Path& output);
Status validate_run_source_consumption_separation(const fs::Path& source, const RunConsumptionBinding& consumption);

}  // namespace vostrel_core::run
