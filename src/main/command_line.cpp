// PLACEHOLDER until the grammar lands: recognises `<subcommand> [--state DIR]`.
#include "main/command_line.hpp"

#include <cstring>

#include "version.hpp"

namespace vostrel_core::main {
namespace {

template <std::size_t I = 0>
Command make_command(std::size_t index) {
    if constexpr (I < std::variant_size_v<Command>) {
        if (index == I) return Command(std::in_place_index<I>);
        return make_command<I + 1>(index);
    } else {
        return Command{};
    }
}

}  // namespace

ParseOutcome parse_command_line(int argc, char** argv) {
    if (argc < 2) return ParseFailure{"DisplayHelpOnMissingArgumentOrSubcommand", "vostrel-core help\n"};
    std::string_view first = argv[1];
    if (first == "--version" || first == "-V") return HelpOutput{std::string("vostrel-core ") + kToolVersion + "\n"};
    if (first == "--help" || first == "-h") return HelpOutput{"vostrel-core help\n"};
    for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
        if (kCommandNames[i] != first) continue;
        Command command = make_command(i);
        for (int a = 2; a < argc; ++a) {
            if (std::strcmp(argv[a], "--state") == 0 && a + 1 < argc) {
                std::visit([&](auto& c) { c.state = argv[a + 1]; }, command);
                ++a;
            } else if (std::strcmp(argv[a], "--help") == 0) {
                return HelpOutput{std::string(first) + " help\n"};
            } else {
                return ParseFailure{"UnknownArgument", "error: unexpected argument '" + std::string(argv[a]) + "' found\n"};
            }
        }
        return command;
    }
    return ParseFailure{"InvalidSubcommand", "error: unrecognized subcommand '" + std::string(first) + "'\n"};
}

}  // namespace vostrel_core::main
