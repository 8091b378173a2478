// The entry of the task language: task text or one of the fixed phrases,
// translated deterministically into task text and compiled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "run_dsl/ast.hpp"

namespace vostrel_core::run_dsl {

class TaskTranslator {
public:
    virtual ~TaskTranslator() = default;
    // Task-language text, or an "UNSUPPORTED_TASK" RunDslError.
    virtual Result<std::string> translate(std::string_view phrase) const = 0;
};

class DeterministicPhraseTranslator final : public TaskTranslator {
public:
    Result<std::string> translate(std::string_view phrase) const override;
};

// The `run` task: trimmed, then compiled as task text when its first word
// is `from`, otherwise translated from a phrase first.
Result<CompiledRunTask> compile_task(std::string_view task);

// Compiles task text; an "UNSUPPORTED_TASK" error without suggestions gains
// the guidance templates.
Result<CompiledRunTask> compile_with_phrase_guidance(std::string_view text);

// The single-quoted form the lexer reads back.
std::string quote(std::string_view text);

// A phrase value as a task scalar: booleans, null and float spellings bare
// in lower case, anything else quoted.
std::string phrase_scalar(std::string_view text);

}  // namespace vostrel_core::run_dsl
