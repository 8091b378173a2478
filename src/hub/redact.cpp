/*
 * Replaces access tokens in a text by a fixed marker. Known tokens are searched for literally,
 * first the one passed in and then the one remembered for the process; a pattern then catches
 * whatever else has the usual token shape. The remembered token is shared state behind a mutex,
 * and it takes part in redactions made after it was set.
 */
#include "hub/redact.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/hex.hpp"

namespace vostrel_core::hub {

namespace {

const RE2& token_pattern() {
    // Compiled on first use and never freed, so it stays valid during static destruction.
    static const RE2* pattern = [] {
        // Each character may also be percent-encoded, in either case of hex digits.
        auto* p = new RE2(
            "(?:h|%68)(?:f|%66)(?:_|%5[Ff])"
            "(?:[A-Za-z0-9_-]|%(?:2[Dd]|3[0-9]|4[1-9A-Fa-f]|5[0-9AaFf]|6[1-9A-Fa-f]|7[0-9Aa]))+");
        if (!p->ok()) {
            std::fputs("Hugging Face token pattern is valid\n", stderr);
            std::abort();
        }
        return p;
    }();
    return *pattern;
}

// The length of the token's spelling at text[at], each byte written as
// itself or percent-encoded (hex digits of either case, as URLs echo it); 0
// when it is not there.
std::size_t spelled_token_at(std::string_view text, std::size_t at, std::string_view token) {
    // The encoded form is tried first at each position. Token "a-b" against "a%2Db" advances by 1,
    // 3 and 1 and returns 5.
    std::size_t i = at;
    for (char wanted : token) {
        if (i + 2 < text.size() && text[i] == '%' && hex::value(text[i + 1]) >= 0 && hex::value(text[i + 2]) >= 0 &&
            static_cast<char>(hex::value(text[i + 1]) * 16 + hex::value(text[i + 2])) == wanted)
            i += 3;
        else if (i < text.size() && text[i] == wanted)
            ++i;
        else
            return 0;
    }
    return i - at;
}

// The position from marks the start of text not yet copied. With token "abc", "xabcy" becomes
// "x[REDACTED]y".
std::string replace_exact(std::string_view text, std::string_view token) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (std::size_t length = spelled_token_at(text, at, token)) {
            out.append(text.substr(from, at - from));
            out.append(kRedacted);
            at += length;
            from = at;
        } else {
            ++at;
        }
    }
    out.append(text.substr(from));
    return out;
}

struct ConfiguredToken {
    std::mutex mutex;
    std::string value;
};

ConfiguredToken& configured_token() {
    static ConfiguredToken token;
    return token;
}

}  // namespace

void remember_configured_token(std::string_view token) {
    ConfiguredToken& configured = configured_token();
    std::lock_guard lock(configured.mutex);
    // The latest call wins, and an empty token switches this replacement off.
    configured.value = std::string(token);
}

std::string redact_tokens(std::string_view text, std::string_view exact_token) {
    // Known tokens go before the pattern: it could cut an "hf_" part out of a longer token, after
    // which the literal search would no longer find the rest.
    std::string out = exact_token.empty() ? std::string(text) : replace_exact(text, exact_token);
    {
        ConfiguredToken& configured = configured_token();
        std::lock_guard lock(configured.mutex);
        if (!configured.value.empty()) out = replace_exact(out, configured.value);
    }
    RE2::GlobalReplace(&out, token_pattern(), std::string(kRedacted));
    return out;
}

// The context is copied unredacted, so callers must keep tokens out of it.
Error sanitized_hub_error(std::string_view context, std::string_view text, std::string_view exact_token) {
    return make_error(std::string(context) + ": " + redact_tokens(text, exact_token));
}

}  // namespace vostrel_core::hub
