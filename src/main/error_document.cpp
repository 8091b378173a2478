/*
 * Builds the single JSON line that a failed invocation leaves on standard error, then ends the
 * process. exit_with_error drives the path: build_error_document fills an ErrorDocument from the
 * code and message and lets markers in the error chain override or extend it, error_document_value
 * turns it into JSON, and the line is written before the exit. The remediation and next action
 * come from one marker row or, for a plain INVALID_ARGUMENT, from the first word. The limit block
 * is looked up separately and can replace the details that row set.
 */
#include "main/error_document.hpp"

#include <cstdio>
#include <cstdlib>

#include "hub/redact.hpp"
#include "platform/utf8.hpp"
#include "run/errors.hpp"
#include "run_dsl/errors.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::main {
namespace {

using run::RunControlError;
using run_dsl::RunDslError;
using transform::TransformOutputError;
using transform::TransformProviderExecutionError;
using transform::TransformProviderTimeoutError;

// The outermost marker of type M in the chain for which pred holds.
template <class M, class Pred>
const M* find_where(const Error& error, Pred pred) {
    // Links run from the innermost cause outwards, so walking them backwards meets the outermost
    // marker first. A link without an M gives a null cast and is skipped, and an M that fails pred
    // does not stop the search.
    const auto& links = error.links();
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        if (auto* m = dynamic_cast<const M*>(it->marker.get()))
            if (pred(*m)) return m;
    return nullptr;
}

// An absent first word, or an option standing in its place, names no command whose help could be
// suggested.
bool usable_first_word(std::optional<std::string_view> first_word) {
    return first_word && !first_word->starts_with("-");
}

NextAction help_action(std::string_view command) { return NextAction{std::string(command), {"--help"}}; }

// Applies the first marker row the chain holds; false when none applies.
bool apply_marker_row(ErrorDocument& doc, const Error& chain, std::optional<std::string_view> first_word) {
    // Rows are tried in this order and the first hit wins, however deep its marker sits: a chain
    // with both a RunDslError and a RunControlError takes its message, remediation and location
    // from the former.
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
    // An outer InvalidArgumentError without a remediation is passed over for an inner one that has
    // it. This row leaves doc.message as it was rendered.
    if (auto* argument = find_where<core::InvalidArgumentError>(
            chain, [](const core::InvalidArgumentError& m) { return m.remediation.has_value(); })) {
        const core::RemediationAction& action = *argument->remediation;
        doc.remediation = action.summary;
        doc.next_actions.push_back(NextAction{action.command, action.args});
        return true;
    }
    return false;
}

// Searches by marker type in a fixed order, not by depth in the chain. Markers without limit
// details are passed over, and nullopt leaves the document's details untouched.
std::optional<core::TransformLimitDetails> limit_block(const Error& chain) {
    if (auto* m =
            find_where<core::InvalidArgumentError>(chain, [](const auto& m) { return m.limit_details.has_value(); }))
        return m->limit_details;
    if (auto* m = find_where<TransformOutputError>(chain, [](const auto& m) { return m.limit_details.has_value(); }))
        return m->limit_details;
    if (auto* m = find_where<TransformProviderExecutionError>(
            chain, [](const auto& m) { return m.limit_details.has_value(); }))
        return m->limit_details;
    if (auto* m = chain.find<TransformProviderTimeoutError>()) {
        // The marker supplies just its limit, so one number fills both limit and observed, flagged
        // as a lower bound: a limit of 5000 reports 5000 observed, meaning at least that long.
        const std::uint64_t ms = m->limit_milliseconds();
        return core::TransformLimitDetails{"wall_time", ms, true, ms, "milliseconds"};
    }
    return std::nullopt;
}

}  // namespace

std::string cut_message(std::string_view message) {
    if (message.size() <= kMaxMessageBytes) return std::string(message);
    // Leaves room for the three bytes of the ellipsis. message[n] is the first byte dropped, so
    // while it is a continuation byte the cut would split a character and moves back. A three-byte
    // character starting at byte 1020 moves n from 1021 to 1020, giving 1023 bytes in all.
    std::size_t n = kMaxMessageBytes - 3;
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
    std::string out(message.substr(0, n));
    out += "\xE2\x80\xA6";
    return out;
}

// Compares whole codes, so STALE_PREPARE_INPUT is not retryable although STALE_INPUT is.
bool is_retryable(std::string_view code) {
    return code == "UNSTAGED_CHANGES" || code == "SOURCE_CHANGED" || code == "WORKSPACE_BUSY" || code == "STALE_INPUT";
}

ErrorDocument build_error_document(std::string_view code, std::string_view message,
                                   std::optional<std::string_view> first_word, const Error* chain) {
    ErrorDocument doc;
    doc.code = std::string(code);
    // Hub import messages are redacted where they arise; this is the last guard.
    const bool hub_command = first_word && (*first_word == "hf-import-plan" || *first_word == "hf-import-apply");
    // Tokens are redacted before the cut, while they are still whole; half a token might no longer
    // be recognised. The lossy conversion comes first because cut_message finds character
    // boundaries by UTF-8 byte patterns.
    doc.message = cut_message(hub_command ? hub::redact_tokens(utf8::lossy(message)) : utf8::lossy(message));
    doc.retryable = is_retryable(code);

    const bool marker_applied = chain && apply_marker_row(doc, *chain, first_word);
    // A null chain counts as no marker applied, so its INVALID_ARGUMENT still gets this generic
    // advice. With the first word "describe" the next action is "describe --help".
    if (!marker_applied && code == "INVALID_ARGUMENT" && usable_first_word(first_word)) {
        doc.remediation = "Inspect the " + std::string(*first_word) + " argument contract and retry.";
        doc.next_actions.push_back(help_action(*first_word));
    }
    // Must follow the marker row: details holds one alternative, and a limit block replaces a
    // location set by a RunDslError.
    if (chain)
        if (auto limit = limit_block(*chain)) doc.details = std::move(*limit);
    return doc;
}

json::Value error_document_value(const ErrorDocument& document) {
    json::Object error;
    error.push_back("code", document.code);
    // With monostate neither branch runs and the details key is left out, as remediation is when
    // unset.
    if (auto* limit = std::get_if<core::TransformLimitDetails>(&document.details)) {
        json::Object details;
        details.push_back("limit", limit->limit);
        details.push_back("metric", utf8::lossy(limit->metric));
        details.push_back("observed", limit->observed);
        details.push_back("observed_is_lower_bound", limit->observed_is_lower_bound);
        details.push_back("unit", utf8::lossy(limit->unit));
        error.push_back("details", std::move(details));
    } else if (auto* located = std::get_if<LocationDetails>(&document.details)) {
        json::Object details;
        details.push_back("location", utf8::lossy(located->location));
        details.push_back("position", located->position);
        json::Array suggestions;
        for (const auto& s : located->suggestions) suggestions.emplace_back(utf8::lossy(s));
        details.push_back("suggestions", std::move(suggestions));
        error.push_back("details", std::move(details));
    }
    error.push_back("message", utf8::lossy(document.message));
    if (document.remediation) {
        json::Object remediation;
        remediation.push_back("summary", utf8::lossy(*document.remediation));
        error.push_back("remediation", std::move(remediation));
    }
    error.push_back("retryable", document.retryable);

    json::Object out;
    out.push_back("agent_api_version", kAgentApiVersion);
    out.push_back("error", std::move(error));
    out.push_back("next_actions", next_actions_value(document.next_actions));
    return json::Value(std::move(out));
}

void exit_with_error(std::string_view code, std::string_view message, int exit_status,
                     std::optional<std::string_view> first_word, const Error* chain) {
    const ErrorDocument document = build_error_document(code, message, first_word, chain);
    std::string line = json::to_compact(error_document_value(document), json::KeyOrder::sorted);
    line += '\n';
    // A lost document still ends with the failure status.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors and need not flush streams, hence the
    // explicit flush before it.
    std::_Exit(exit_status);
}

}  // namespace vostrel_core::main
