// The error document: the one line on standard error that ends a failed invocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "main/envelope.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::main {

inline constexpr std::size_t kMaxMessageBytes = 1024;

// The longest prefix of at most 1021 bytes that ends on a character boundary,
// then U+2026, for messages above 1024 bytes.
std::string cut_message(std::string_view message);

// "UNSTAGED_CHANGES", "SOURCE_CHANGED", "WORKSPACE_BUSY" and "STALE_INPUT".
bool is_retryable(std::string_view code);

// Where a task-language error sits in the task text.
struct LocationDetails {
    std::string location;
    std::uint64_t position = 0;
    std::vector<std::string> suggestions;
};

struct ErrorDocument {
    std::string code;
    std::string message;
    bool retryable = false;
    std::optional<std::string> remediation;  // the summary
    std::variant<std::monostate, core::TransformLimitDetails, LocationDetails> details;
    std::vector<NextAction> next_actions;  // zero or one
};

// `message` is the rendered chain or the parser's text; `chain` is searched
// for markers that bring their own message, remediation or limit block.
ErrorDocument build_error_document(std::string_view code, std::string_view message,
                                   std::optional<std::string_view> first_word, const Error* chain);

json::Value error_document_value(const ErrorDocument& document);

// Writes the document as one compact line on standard error and ends the
// process with the exit status, running no further clean-up.
[[noreturn]] void exit_with_error(std::string_view code, std::string_view message, int exit_status,
                                  std::optional<std::string_view> first_word, const Error* chain);

}  // namespace vostrel_core::main
