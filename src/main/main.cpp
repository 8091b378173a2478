// Process entry: parse, run one command, and end with its status.
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "main/command_line.hpp"
#include "main/dispatch.hpp"
#include "main/error_document.hpp"
#include "platform/process/termination.hpp"
#include "platform/utf8.hpp"

using namespace vostrel_core;
using namespace vostrel_core::main;

int main(int argc, char** argv) {
    // Chosen before parsing; only parse failures use it. The raw bytes are
    // compared, so a word that is not UTF-8 is never listed.
    std::optional<std::string> first_word;
    if (argc > 1) first_word = utf8::lossy(argv[1]);
    const std::string_view argument_code =
        argument_error_code(argc > 1 ? std::optional<std::string_view>(argv[1]) : std::nullopt);
    const std::optional<std::string_view> word =
        first_word ? std::optional<std::string_view>(*first_word) : std::nullopt;

    ParseOutcome outcome = parse_command_line(argc, argv);
    if (auto* command = std::get_if<Command>(&outcome)) {
        std::optional<RunError> failure = main::run(*command);
        if (!failure) return 0;
        // Stopped by SIGINT, SIGTERM or SIGHUP once its children and staging
        // were gone: the conventional status, and no document.
        if (const auto* stopped = failure->error.find<process::TerminatedError>()) return stopped->exit_status();
        exit_with_error(failure->code, failure->error.render(), failure->exit_status, word, &failure->error);
    }
    if (auto* help = std::get_if<HelpOutput>(&outcome)) {
        std::fwrite(help->text.data(), 1, help->text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 2;
    }
    const auto& parse_failure = std::get<ParseFailure>(outcome);
    exit_with_error(argument_code, parse_failure.rendered, 2, word, nullptr);
}
