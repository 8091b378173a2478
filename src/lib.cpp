/*
 * Builds the debug strings of the marker errors that carry a message, in a struct-like notation
 * with quoted fields. The macro-generated methods and InvalidArgumentError::debug() all pass their
 * strings through one quoting helper. A remediation is attached by chaining on a temporary error,
 * and debug() then prints both optional blocks, as Some(...) when set and None when not.
 */
#include "lib.hpp"

namespace vostrel_core {
namespace {

// Escapes just the double quote and the backslash, so a"b becomes "a\"b"; newlines and other
// control bytes pass through unchanged.
std::string debug_quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Every class the header declares with its message marker macro needs a line here, or its debug()
// stays undefined at link time.
#define VOSTREL_MESSAGE_MARKER_DEBUG(Name) \
    std::string Name::debug() const { return #Name "(" + debug_quote(message) + ")"; }
VOSTREL_MESSAGE_MARKER_DEBUG(PatchConflictError)
VOSTREL_MESSAGE_MARKER_DEBUG(ConcurrentModificationError)
VOSTREL_MESSAGE_MARKER_DEBUG(UnstagedChangesError)
VOSTREL_MESSAGE_MARKER_DEBUG(InvalidRecipeError)
VOSTREL_MESSAGE_MARKER_DEBUG(EmptyViewError)
#undef VOSTREL_MESSAGE_MARKER_DEBUG

InvalidArgumentError InvalidArgumentError::with_remediation(std::string summary, std::string command,
                                                            std::vector<std::string> args) && {
    remediation = RemediationAction{std::move(summary), std::move(command), std::move(args)};
    // *this is an lvalue even in an rvalue-qualified method, so without the move the whole error
    // would be copied.
    return std::move(*this);
}

std::string InvalidArgumentError::debug() const {
    std::string out = "InvalidArgumentError { message: " + debug_quote(message) + ", remediation: ";
    if (remediation) {
        out += "Some(RemediationAction { summary: " + debug_quote(remediation->summary) +
               ", command: " + debug_quote(remediation->command) + ", args: [";
        for (std::size_t i = 0; i < remediation->args.size(); ++i) {
            if (i) out += ", ";
            out += debug_quote(remediation->args[i]);
        }
        out += "] })";
    } else {
        out += "None";
    }
    out += ", limit_details: ";
    if (limit_details) {
        out += "Some(TransformLimitDetails { metric: " + debug_quote(limit_details->metric) +
               ", observed: " + std::to_string(limit_details->observed) +
               ", observed_is_lower_bound: " + (limit_details->observed_is_lower_bound ? "true" : "false") +
               ", limit: " + std::to_string(limit_details->limit) + ", unit: " +
               debug_quote(limit_details->unit) + " })";
    } else {
        out += "None";
    }
    return out + " }";
}

}  // namespace vostrel_core
