// Turns a failed entry point's error chain into a stable error code and exit status.
#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace vostrel_core::main {

// A failed command: the code, the exit status (2, or 4 when the addressed
// thing does not exist) and the chain the error document is built from.
struct RunError {
    std::string_view code;  // static text
    int exit_status;
    Error error;
};

// 4 for the codes of things that do not exist, 2 for every other code.
int exit_status_of(std::string_view code);

// A RunError with the status that belongs to the code.
RunError run_error(std::string_view code, Error error);

// The command families that share one classification table.
enum class Family {
    Report,
    Finding,
    PatchRequest,
    PatchTransaction,
    Locate,
    Materialize,
    Workspace,
    View,
    Export,
    Bundle,
    Consumption,
    HubImport,
    Preparation,
    Transform,
    Repository,
    Inventory,
    Inspection,
    Review,
    Snapshot,
    Manifest,
    Run,
};

// The first marker of the family's list that the chain holds decides the
// code; otherwise the family's I/O or non-I/O fallback does. The report
// family replaces the chain with a fixed message; the run family keeps the
// deciding marker alone.
RunError classify(Family family, Error error);

}  // namespace vostrel_core::main
