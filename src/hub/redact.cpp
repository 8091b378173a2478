#include "hub/redact.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vostrel_core::hub {

namespace {

const RE2& token_pattern() {
    static const RE2* pattern = [] {
        auto* p = new RE2("hf_[A-Za-z0-9_-]+");
        if (!p->ok()) {
            std::fputs("Hugging Face token pattern is valid\n", stderr);
            std::abort();
        }
        return p;
    }();
    return *pattern;
}

std::string replace_exact(std::string_view text, std::string_view token) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(token, from)) != std::string_view::npos; from = at + token.size()) {
        out.append(text.substr(from, at - from));
        out.append(kRedacted);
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
    configured.value = std::string(token);
}

std::string redact_tokens(std::string_view text, std::string_view exact_token) {
    std::string out = exact_token.empty() ? std::string(text) : replace_exact(text, exact_token);
    {
        ConfiguredToken& configured = configured_token();
        std::lock_guard lock(configured.mutex);
        if (!configured.value.empty()) out = replace_exact(out, configured.value);
    }
    RE2::GlobalReplace(&out, token_pattern(), std::string(kRedacted));
    return out;
}

Error sanitized_hub_error(std::string_view context, std::string_view text, std::string_view exact_token) {
    return make_error(std::string(context) + ": " + redact_tokens(text, exact_token));
}

}  // namespace vostrel_core::hub
