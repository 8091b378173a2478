// The meaning of the preparation steps: one step applied to one row, and
// the same steps simulated over the source's header list.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/json/value.hpp"
#include "prepare/recipe.hpp"
#include "records/digest_set.hpp"
#include "prepare/tabular_source.hpp"

namespace vostrel_core::prepare {

using records::DigestSet;

// The state a step keeps across the rows of one run: the digests of the
// dedupe keys seen so far (a fixed size per key, whatever its text).
struct StepState {
    DigestSet seen_keys;
};

enum class StepOutcome { keep, drop };

// Applies one step to a row (an object whose members are ordered by name,
// kept so). `row_number` counts from 1 over the whole source.
Result<StepOutcome> apply_step(const PrepareStep& step, json::Value& row, StepState& state, std::uint64_t row_number,
                               std::uint64_t& duplicate_rows);

// The header list itself: 1 to 1024 distinct names of 1 to 1024 bytes.
Status validate_headers(const HeaderList& headers);
// The steps run over the header names; the id field must survive them.
Status validate_pipeline_headers(const HeaderList& headers, const PrepareRecipe& recipe);

}  // namespace vostrel_core::prepare
