// The task compiler: task-language text to its canonical syntax tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "run_dsl/ast.hpp"
#include "run_dsl/lexer.hpp"

namespace vostrel_core::run_dsl {

// Lexes, parses, checks and canonicalises one task; every error is a
// RunDslError in the chain.
Result<CompiledRunTask> compile_dsl(std::string_view text);

// A scalar word as a JSON number, or empty when it is none.
std::optional<json::Value> scalar_number(std::string_view word);

}  // namespace vostrel_core::run_dsl
