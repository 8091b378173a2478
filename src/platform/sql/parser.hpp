// Parser for DuckDB SELECT statements. Other statements are recognised by
// their leading words only; an unknown construct is a parse error.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/sql/ast.hpp"

namespace vostrel_core::sql {

// Deepest nesting of expressions and queries the parser descends into.
inline constexpr std::size_t kMaxParseDepth = 256;

// The statements of the text, split at top-level semicolons; empty
// statements are dropped. The tree refers into `text`, which must outlive it.
Result<std::vector<Statement>> parse(std::string_view text);

}  // namespace vostrel_core::sql
