// Removal of Hugging Face access tokens from texts that leave the process.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vostrel_core::hub {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Every run of "hf_" followed by token characters (ASCII letters, digits,
// '_' and '-'), inside longer words too, becomes "[REDACTED]"; so does every
// occurrence of the exact token when one is given, and of the token this
// process was configured with. Any character of a token may also appear
// percent-encoded, as URLs echo it, with hex digits of either case.
std::string redact_tokens(std::string_view text, std::string_view exact_token = {});

// Records the access token the client was configured with, so that every
// later redaction in this process removes it whatever its shape.
void remember_configured_token(std::string_view token);

// "<context>: <text>" with the tokens removed, as a new error without cause
// or marker.
Error sanitized_hub_error(std::string_view context, std::string_view text, std::string_view exact_token = {});

}  // namespace vostrel_core::hub
