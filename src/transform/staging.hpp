// Staging of a transform's inputs: each declared file is copied into the
// staging directory without following any link on its path, bounded by the
// source budgets, identified by the copied bytes and counted by the tabular
// readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "prepare/tabular_source.hpp"
#include "transform/records.hpp"

namespace vostrel_core::transform {

struct TransformInputSpec {
    std::string alias;
    std::filesystem::path path;  // as the user named it
    TransformSourceFormat format = TransformSourceFormat::csv;

    // Checks the alias rule and nothing else.
    static Result<TransformInputSpec> make(std::string alias, std::filesystem::path path, TransformSourceFormat format);
};

struct StagedTransformSource {
    TransformSource source;             // path: the input's absolute path as given
    std::filesystem::path staged_path;  // the copy inside the staging directory
};

// Copies, identifies and counts every input, in order. On failure every copy
// this call made is removed again.
Result<std::vector<StagedTransformSource>> stage_transform_sources(const std::vector<TransformInputSpec>& inputs,
                                                                   const std::filesystem::path& staging_directory,
                                                                   const TransformLimits& limits);

// "NN-<alias>.<ext>" for the input at position `index`.
std::string staged_file_name(std::size_t index, const std::string& alias, TransformSourceFormat format);

// Counts rows across the inputs of one staging call against the row budget.
struct RowCounter {
    std::uint64_t count = 0;
    std::uint64_t limit = 0;

    Status headers(const prepare::HeaderList&) { return {}; }
    Status row(json::Value row);
    // Counts a row known to hold only scalars.
    Status counted();
};

// Removes the staged copies and the copy in progress, ignoring failures.
void cleanup_staged(const std::vector<StagedTransformSource>& staged, const std::filesystem::path* in_progress);

}  // namespace vostrel_core::transform
