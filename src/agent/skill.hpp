// The agent skill document: Markdown with YAML front matter that teaches a
// coding agent to drive the command line, version-matched by its header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error.hpp"
#include "platform/json/record.hpp"

namespace vostrel_core::agent {

inline constexpr std::uint64_t kMaxAgentSkillBytes = 65536;

struct AgentSkillArtifact {
    std::string kind = "agent_skill";
    std::uint8_t schema_version = 1;
    std::string content_id;  // "skill_" and 64 hex digits over the written bytes
    std::uint64_t bytes = 0;
    std::string output;  // canonical absolute path, invalid UTF-8 replaced

    static constexpr std::string_view kJsonName = "AgentSkillArtifact";
    static constexpr auto json_fields() {
        using T = AgentSkillArtifact;
        return json::fields(json::field<&T::kind>("kind"), json::field<&T::schema_version>("schema_version"),
                            json::field<&T::content_id>("content_id"), json::field<&T::bytes>("bytes"),
                            json::field<&T::output>("output"));
    }
};

std::string render_agent_skill();

// Renders the document and publishes it atomically at `output`, replacing
// an existing file and creating missing parent directories.
Result<AgentSkillArtifact> write_agent_skill(const std::filesystem::path& output);

}  // namespace vostrel_core::agent
