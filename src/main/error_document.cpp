#include "main/error_document.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/utf8.hpp"
#include "run_control_errors.hpp"
#include "run_dsl/error.hpp"
#include "transform_output_errors.hpp"
#include "transform_provider_errors.hpp"

namespace vostrel_core::main {
namespace {

using run_control::RunControlError;
using run_dsl::RunDslError;
using transform_output::TransformOutputError;
using transform_provider::TransformProviderExecutionError;
using transform_provider::TransformProviderTimeoutError;

// The outermost marker of type M in the chain for which pred holds.
template <class M, class Pred>
const M* find_where(const Error& error, Pred pred) {
    const auto& links = error.links();
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        if (auto* m = dynamic_cast<const M*>(it->marker.get()))
            if (pred(*m)) return m;
    return nullptr;
}

bool usable_first_word(std::optional<std::string_view> first_word) {
    return first_word && !first_word->starts_with("-");
}

NextAction help_action(std::string_view command) { return NextAction{std::string(command), {"--help"}}; }

// Applies the first marker row the chain holds; false when none applies.
bool apply_marker_row(ErrorDocument& doc, const Error& chain, std::optional<std::string_view> first_word) {
    if (auto* dsl = chain.find<RunDslError>()) {
        doc.message = dsl->message;
        doc.remediation = dsl->remediation;
        doc.details = LocationDetails{dsl->location, dsl->position, dsl->suggestions};
        doc.next_actions.push_back(help_action("run"));
        return true;
    }
    if (auto* control = chain.find<RunControlError>()) {
        doc.message = control->message;
        doc.remediation = control->remediation;
        doc.next_actions.push_back(help_action("run"));
        return true;
    }
    if (auto* provider = chain.find<TransformProviderExecutionError>()) {
        doc.message = provider->message;
        doc.remediation = provider->remediation;
        if (usable_first_word(first_word)) doc.next_actions.push_back(help_action(*first_word));
        return true;
    }
    if (auto* argument = find_where<InvalidArgumentError>(
            chain, [](const InvalidArgumentError& m) { return m.remediation.has_value(); })) {
        const RemediationAction& action = *argument->remediation;
        doc.remediation = action.summary;
        doc.next_actions.push_back(NextAction{action.command, action.args});
        return true;
    }
    return false;
}

std::optional<TransformLimitDetails> limit_block(const Error& chain) {
    if (auto* m = find_where<InvalidArgumentError>(chain, [](const auto& m) { return m.limit_details.has_value(); }))
        return m->limit_details;
    if (auto* m = find_where<TransformOutputError>(chain, [](const auto& m) { return m.limit_details.has_value(); }))
        return m->limit_details;
    if (auto* m = find_where<TransformProviderExecutionError>(
            chain, [](const auto& m) { return m.limit_details.has_value(); }))
        return m->limit_details;
    if (auto* m = chain.find<TransformProviderTimeoutError>()) {
        const std::uint64_t ms = m->limit_milliseconds();
        return TransformLimitDetails{"wall_time", ms, true, ms, "milliseconds"};
    }
    return std::nullopt;
}

}  // namespace

std::string cut_message(std::string_view message) {
    if (message.size() <= kMaxMessageBytes) return std::string(message);
    std::size_t n = kMaxMessageBytes - 3;
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    std::string out(message.substr(0, n));
    out += "\xE2\x80\xA6";
    return out;
}

bool is_retryable(std::string_view code) {
    return code == "UNSTAGED_CHANGES" || code == "SOURCE_CHANGED" || code == "WORKSPACE_BUSY" ||
           code == "STALE_INPUT";
}

ErrorDocument build_error_document(std::string_view code, std::string_view message,
                                   std::optional<std::string_view> first_word, const Error* chain) {
    ErrorDocument doc;
    doc.code = std::string(code);
    doc.message = cut_message(utf8::lossy(message));
    doc.retryable = is_retryable(code);

    const bool marker_applied = chain && apply_marker_row(doc, *chain, first_word);
    if (!marker_applied && code == "INVALID_ARGUMENT" && usable_first_word(first_word)) {
        doc.remediation = "Inspect the " + std::string(*first_word) + " argument contract and retry.";
        doc.next_actions.push_back(help_action(*first_word));
    }
    if (chain)
        if (auto limit = limit_block(*chain)) doc.details = std::move(*limit);
    return doc;
}

}  // namespace vostrel_core::main
