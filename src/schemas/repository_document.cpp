// "repository-integration": the repository integration lock.
#include <utility>

#include <cstdio>
#include <cstdlib>

#include "platform/json/reader.hpp"
#include "schemas/blocks.hpp"
#include "schemas/catalog.hpp"
#include "schemas/documents.hpp"
#include "schemas/repository_lock.hpp"

namespace vostrel_core::schemas {
// The example lock exactly as the lock writer stores it.
json::Value repository_integration_example() {
    Result<std::string> text = RepositoryIntegrationLock::to_json(repository_integration_schema_example());
    // If writing fails, its error is carried over into the second result, so the single check
    // below covers both writing and parsing. The text is only dereferenced when it exists.
    Result<json::Value> value = text ? json::parse(*text) : Result<json::Value>(std::move(text).error());
    // The function returns a plain value and has no way to report an error, so a failure prints a
    // message and ends the process instead of yielding an incomplete schema document.
    if (!value) {
        std::fputs("the repository integration schema example must serialize\n", stderr);
        std::abort();
    }
    return std::move(*value);
}

json::Value repository_integration_artifact() {
    // All three keys must be written out. "agent_skill" accepts only true, while the other two may
    // be true or false.
    json::Value components = object({
        {"type", "object"},
        {"additionalProperties", false},
        {"required", names({"agent_skill", "github_actions", "hook"})},
        {"properties", object({{"agent_skill", constant(true)},
                               {"github_actions", object({{"type", "boolean"}})},
                               {"hook", object({{"type", "boolean"}})}})},
    });
    // A managed file can only be one of three fixed paths, which agrees with the limit of three
    // entries on "managed_files" below; a new path means raising that limit as well. "bytes"
    // starts at 1, so an empty file cannot be recorded.
    json::Value managed_file_schema = object({
        {"type", "object"},
        {"additionalProperties", false},
        {"required", names({"path", "content_id", "bytes", "executable"})},
        {"properties", object({{"path", one_of_names({".agents/skills/vostrel/SKILL.md",
                                                      ".github/workflows/vostrel.yml", ".githooks/pre-commit"})},
                               {"content_id", content_id_schema("managed")},
                               {"bytes", object({{"type", "integer"}, {"minimum", 1}})},
                               {"executable", object({{"type", "boolean"}})}})},
    });
    // Every key is required, including "hooks_path", so a lock without a hooks path must say null
    // rather than omit the key. "states" may be empty, but "managed_files" needs at least one
    // entry.
    json::Value schema = with(
        strict_object(
            {"namespace", "kind", "schema_version", "repository_integration_id", "vostrel_version", "agent_api_version",
             "agent_contract_id", "components", "states", "managed_files", "hooks_path"},
            properties({
                {"namespace", constant("vostrel")},
                {"kind", constant("repository_integration")},
                {"schema_version", constant(1)},
                {"repository_integration_id", content_id_schema("repo")},
                {"vostrel_version", object({{"type", "string"}, {"minLength", 1}, {"maxLength", 128}})},
                {"agent_api_version", object({{"type", "integer"}, {"minimum", 1}})},
                {"agent_contract_id", content_id_schema("contract")},
                {"components", std::move(components)},
                {"states",
                 object({{"type", "array"}, {"maxItems", 64}, {"uniqueItems", true}, {"items", nonempty_string()}})},
                {"managed_files",
                 object(
                     {{"type", "array"}, {"minItems", 1}, {"maxItems", 3}, {"items", std::move(managed_file_schema)}})},
                {"hooks_path", object({{"type", names({"string", "null"})}})},
            })),
        "title", "Vostrel repository integration lock");
    // The example comes from the lock writer and not from literals as in the other documents, so
    // it follows changes in the writer while the schema above has to be updated by hand.
    return schema_document("repository-integration", std::move(schema), repository_integration_example());
}

}  // namespace vostrel_core::schemas
