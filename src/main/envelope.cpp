/*
 * Builds the JSON documents that commands print and writes them to standard output, one per line.
 * Each envelope builder starts from the two keys of `head` and appends its own, without caring
 * about their order, because `print_document` sorts the keys for every shape except
 * DeclaredOrderDocument. `envelope_keys` states the same key sets by shape, so a key added to a
 * builder has to be added there too.
 */
#include "main/envelope.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/utf8.hpp"

namespace vostrel_core::main {
namespace {

// Items pass through `utf8::lossy` first, as do the command and output texts below, while kinds,
// decisions and ids are copied as given. No items yield an empty array, not null.
json::Value strings(const std::vector<std::string>& items) {
    json::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.emplace_back(utf8::lossy(item));
    return json::Value(std::move(out));
}

json::Object head(std::string_view kind) {
    json::Object o;
    o.push_back("agent_api_version", kAgentApiVersion);
    o.push_back("kind", std::string(kind));
    return o;
}

}  // namespace

// Keys are listed in sorted order, the order they are printed in. An empty result means that the
// shape has no fixed key set, not that its document is empty.
std::vector<std::string_view> envelope_keys(Shape shape) {
    switch (shape) {
        case Shape::Envelope:
            return {"agent_api_version", "artifact", "backend", "decision", "kind", "next_actions"};
        case Shape::ContractEnvelope:
            return {"agent_api_version", "agent_contract_id", "artifact", "backend", "decision", "kind",
                    "next_actions"};
        case Shape::ReviewEnvelope:
            return {"agent_api_version", "artifact", "backend", "kind", "next_actions"};
        case Shape::SkillEnvelope:
            return {"agent_api_version", "artifact", "kind"};
        case Shape::InventoryEnvelope:
            return {"agent_api_version", "backend", "inventory_schema_version", "kind", "output", "summary"};
        case Shape::SnapshotEnvelope:
            return {"agent_api_version", "backend", "kind", "manifest_schema_version", "output",
                    "snapshot_id",       "summary"};
        case Shape::SnapshotInfoEnvelope:
            return {"agent_api_version", "kind", "manifest_schema_version", "snapshot_id", "summary"};
        case Shape::OwnDocument:
        case Shape::QueryDocument:
        case Shape::DeclaredOrderDocument:
            return {};
    }
    // The switch has no default, so a compiler can warn about an unhandled shape; this return
    // covers values outside the enumeration.
    return {};
}

// `args` and `command` are present even when empty, the two other members only when they have
// content. An action with command "x" and nothing else prints as {"args":[],"command":"x"}.
json::Value next_action_value(const NextAction& action) {
    json::Object o;
    o.push_back("args", strings(action.args));
    o.push_back("command", utf8::lossy(action.command));
    if (!action.required_options.empty()) o.push_back("required_options", strings(action.required_options));
    if (!action.artifact_inputs.empty()) {
        json::Object inputs;
        for (const auto& [input, member] : action.artifact_inputs) inputs.push_back(input, member);
        o.push_back("artifact_inputs", std::move(inputs));
    }
    return json::Value(std::move(o));
}

json::Value next_actions_value(const std::vector<NextAction>& actions) {
    json::Array out;
    out.reserve(actions.size());
    for (const auto& action : actions) out.push_back(next_action_value(action));
    return json::Value(std::move(out));
}

// Keys are appended with `kind` second; sorted printing moves it behind `decision`, which gives
// the order in `envelope_keys`.
json::Value envelope(std::string_view kind, std::string_view decision, json::Value artifact,
                     const std::vector<NextAction>& next_actions) {
    json::Object o = head(kind);
    o.push_back("artifact", std::move(artifact));
    o.push_back("backend", kBackend);
    o.push_back("decision", std::string(decision));
    o.push_back("next_actions", next_actions_value(next_actions));
    return json::Value(std::move(o));
}

json::Value contract_envelope(std::string_view kind, std::string_view decision, json::Value artifact,
                              const std::vector<NextAction>& next_actions, std::string_view agent_contract_id) {
    json::Value out = envelope(kind, decision, std::move(artifact), next_actions);
    // Appended last, yet it prints second, since "agent_contract_id" sorts right after
    // "agent_api_version".
    out.as_object().push_back("agent_contract_id", std::string(agent_contract_id));
    return out;
}

// Leaves the `decision` key out altogether instead of writing an empty one.
json::Value review_envelope(std::string_view kind, json::Value artifact, const std::vector<NextAction>& next_actions) {
    json::Object o = head(kind);
    o.push_back("artifact", std::move(artifact));
    o.push_back("backend", kBackend);
    o.push_back("next_actions", next_actions_value(next_actions));
    return json::Value(std::move(o));
}

json::Value skill_envelope(std::string_view kind, json::Value artifact) {
    json::Object o = head(kind);
    o.push_back("artifact", std::move(artifact));
    return json::Value(std::move(o));
}

json::Value inventory_envelope(std::string_view kind, std::int64_t inventory_schema_version, json::Value summary,
                               std::string_view output) {
    json::Object o = head(kind);
    o.push_back("backend", kBackend);
    o.push_back("inventory_schema_version", inventory_schema_version);
    o.push_back("output", utf8::lossy(output));
    o.push_back("summary", std::move(summary));
    return json::Value(std::move(o));
}

json::Value snapshot_envelope(std::string_view kind, std::int64_t manifest_schema_version, std::string_view snapshot_id,
                              json::Value summary, std::string_view output) {
    // Extends the info envelope, so the five keys the two shapes share come from one place; the
    // two added below make seven.
    json::Value out = snapshot_info_envelope(kind, manifest_schema_version, snapshot_id, std::move(summary));
    out.as_object().push_back("backend", kBackend);
    out.as_object().push_back("output", utf8::lossy(output));
    return out;
}

json::Value snapshot_info_envelope(std::string_view kind, std::int64_t manifest_schema_version,
                                   std::string_view snapshot_id, json::Value summary) {
    json::Object o = head(kind);
    o.push_back("manifest_schema_version", manifest_schema_version);
    o.push_back("snapshot_id", std::string(snapshot_id));
    o.push_back("summary", std::move(summary));
    return json::Value(std::move(o));
}

vostrel_core::Status print_document(const json::Value& document, Shape shape) {
    // Only this shape keeps the order in which its keys were added, so its builder is responsible
    // for that order.
    const auto order = shape == Shape::DeclaredOrderDocument ? json::KeyOrder::insertion : json::KeyOrder::sorted;
    std::string line = json::to_compact(document, order);
    // The newline joins the buffer so that document and line end go out in one write.
    line += '\n';
    // `fwrite` may only fill the buffer, so a full disk can show up first at the flush; both
    // results count. The flush also puts the text out before `dispatch` releases the lock. If
    // errno is 0, EIO stands in, so the error doesn't carry the code for success.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        return Error::os(errno ? errno : EIO);
    return {};
}

}  // namespace vostrel_core::main
