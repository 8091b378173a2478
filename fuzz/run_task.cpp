// The task language under fuzzing: phrases and task texts through the
// lexer, the parser, the canonical writer and the reader of the tree.
#include "fuzz/fuzz.hpp"
#include "run_dsl/errors.hpp"
#include "run_dsl/phrase.hpp"

using namespace vostrel_core;

VOSTREL_FUZZ_TARGET(run_task, Shape::bytes) {
    auto compiled = run_dsl::compile_task(input);
    if (!compiled.ok()) {
        const auto* e = compiled.error().find<run_dsl::RunDslError>();
        if (!e) return "error without a task error";
        if (e->position > input.size()) return "position past the text";
        // Step and item indices do not make new outcomes.
        std::string location;
        for (char c : e->location)
            if (c < '0' || c > '9') location += c;
        return "error " + e->code + " " + location;
    }
    // The canonical form reads back into the same tree.
    auto back = run_dsl::read_run_task(compiled->canonical_json);
    if (!back.ok() || !(*back == compiled->task_ast)) return "canonical form does not read back";
    return "ok";
}

// The tree reader over task documents; what it reads writes canonically and
// reads back to the same canonical bytes.
VOSTREL_FUZZ_TARGET(run_task_document, Shape::json) {
    auto tree = run_dsl::read_run_task(input);
    if (!tree.ok()) return fuzz::outcome(tree);
    auto compiled = run_dsl::canonicalize_run_task(*tree);
    if (!compiled.ok()) return fuzz::outcome(compiled);
    // Object scalars come back with sorted members, so compare the bytes.
    auto back = run_dsl::read_run_task(compiled->canonical_json);
    if (!back.ok()) return "canonical form does not read back";
    if (run_dsl::canonicalize_run_task(*back)->canonical_json != compiled->canonical_json)
        return "canonical form is not stable";
    return "ok";
}
