// The command catalogue: one descriptor per subcommand, the machine-readable
// contract of the command line. Built from constants on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace vostrel_core::agent {

// The descriptor format's version, recorded in the agent contract.
inline constexpr std::int64_t kCommandSchemaVersion = 2;

struct InputDescriptor {
    std::string name;  // snake_case
    std::string kind;  // base word, optionally ":" and a detail
    bool required = false;
    bool repeatable = false;
    std::optional<std::string> default_value;  // left out when absent
    std::string description;

    static constexpr std::string_view kJsonName = "InputDescriptor";
    static constexpr auto json_fields() {
        using T = InputDescriptor;
        return json::fields(json::field<&T::name>("name"), json::field<&T::kind>("kind"),
                            json::field<&T::required>("required"), json::field<&T::repeatable>("repeatable"),
                            json::field<&T::default_value>("default"), json::field<&T::description>("description"));
    }
};

struct OutputDescriptor {
    std::string kind;
    std::string channel;
    bool bounded = true;

    static constexpr std::string_view kJsonName = "OutputDescriptor";
    static constexpr auto json_fields() {
        using T = OutputDescriptor;
        return json::fields(json::field<&T::kind>("kind"), json::field<&T::channel>("channel"),
                            json::field<&T::bounded>("bounded"));
    }
};

struct ExitCodeDescriptor {
    std::uint8_t code = 0;
    std::string meaning;

    static constexpr std::string_view kJsonName = "ExitCodeDescriptor";
    static constexpr auto json_fields() {
        using T = ExitCodeDescriptor;
        return json::fields(json::field<&T::code>("code"), json::field<&T::meaning>("meaning"));
    }
};

// Passed to `command`; never serialized by itself.
struct AccessDescriptor {
    std::vector<std::string> effects;
    std::vector<std::string> platforms;
    bool read_only = false;
};

struct CommandDescriptor {
    std::string name;
    std::string summary;
    std::string usage;
    std::vector<std::string> requirements;  // printed as "requires"
    bool read_only = false;
    std::vector<std::string> effects;
    std::vector<std::string> platforms;
    std::vector<InputDescriptor> inputs;
    OutputDescriptor output;
    std::vector<ExitCodeDescriptor> exit_codes;

    static constexpr std::string_view kJsonName = "CommandDescriptor";
    static constexpr auto json_fields() {
        using T = CommandDescriptor;
        return json::fields(json::field<&T::name>("name"), json::field<&T::summary>("summary"),
                            json::field<&T::usage>("usage"), json::field<&T::requirements>("requires"),
                            json::field<&T::read_only>("read_only"), json::field<&T::effects>("effects"),
                            json::field<&T::platforms>("platforms"), json::field<&T::inputs>("inputs"),
                            json::field<&T::output>("output"), json::field<&T::exit_codes>("exit_codes"));
    }
};

// One entry, with the requirement tokens that the fixed table holds for the
// name (none for a name it does not hold).
CommandDescriptor command(std::string_view name, std::string_view summary, std::string_view usage,
                          AccessDescriptor access, std::vector<InputDescriptor> inputs, OutputDescriptor output,
                          std::vector<ExitCodeDescriptor> exit_codes);

// The requirement tokens of a command name, in their stated order.
std::vector<std::string> requirement_tokens(std::string_view name);

// The 44 entries in ascending byte order of name.
std::vector<CommandDescriptor> command_catalog();

// The entry whose name equals `name` byte for byte, whatever the platform.
std::optional<CommandDescriptor> command_descriptor(std::string_view name);

// "linux", "macos" or "windows": the platform this program is built for.
std::string_view build_platform();

// Names of the entries available on `platform`, in catalogue order.
std::vector<std::string> command_names_for(std::string_view platform);
// command_names_for(build_platform()).
std::vector<std::string> command_names();

// The generic value of an entry (members print in byte order; an input's
// `default` only when present).
inline json::Value to_value(const CommandDescriptor& descriptor) { return json::to_value(descriptor); }

}  // namespace vostrel_core::agent
