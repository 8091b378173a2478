// The command catalogue restates the command line; these tests keep the two
// from drifting apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/catalog.hpp"
#include "main/command_line.hpp"

using namespace vostrel_core;

namespace {

// Where the catalogue deliberately describes an input otherwise than the
// parser defines it: (command, input, what differs).
const std::set<std::tuple<std::string, std::string, std::string>> kDeliberate = {
    // Required in the contract: the command refuses to run without it.
    {"consume-info", "verify", "required"},
    // A descriptive default: the option has none, the command falls back to HEAD.
    {"export", "revision", "default"},
    // The contract names one SQL input; the parser takes it inline or from a file.
    {"transform-plan", "sql", "required"},
    {"transform-plan", "sql_file", "listed"},
    // A text rendering for people; agents read the JSON envelope.
    {"status", "format", "listed"},
};

// Long aliases the parser takes and the catalogue does not list, by option:
// every `--threads` is also `--workers`.
const std::map<std::string, std::vector<std::string>> kUnlistedAliases = {
    {"threads", {"workers"}},
};

bool deliberate(const std::string& command, const std::string& input, const std::string& what) {
    return kDeliberate.contains({command, input, what});
}

std::vector<std::string> unlisted_aliases(const std::string& input) {
    auto found = kUnlistedAliases.find(input);
    return found == kUnlistedAliases.end() ? std::vector<std::string>{} : found->second;
}

std::string snake(std::string name) {
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

bool kind_fits(const cli::Arg& arg, const std::string& kind) {
    switch (arg.kind) {
        case cli::ValueKind::Flag:
            return kind == "boolean" || kind == "boolean_flag";
        case cli::ValueKind::Choice:
            return kind == "enum" || kind.starts_with("enum:");
        case cli::ValueKind::Usize:
        case cli::ValueKind::U64:
        case cli::ValueKind::I64:
            return kind == "integer";
        case cli::ValueKind::Path:
        case cli::ValueKind::Text:
            return kind != "boolean" && kind != "boolean_flag" && kind != "integer";
    }
    return false;
}

}  // namespace

TEST(CatalogGrammar, SameCommands) {
    const cli::Command root = main::command_definition();
    std::vector<std::string> grammar;
    for (const cli::Command& c : root.subcommands()) grammar.push_back(c.name());
    std::sort(grammar.begin(), grammar.end());
    std::vector<std::string> catalogue;
    for (const auto& d : agent::command_catalog()) catalogue.push_back(d.name);
    EXPECT_EQ(catalogue, grammar);
}

// Every visible argument of every subcommand is an input of its entry with
// the same name (options by their long name, positionals in order), arity,
// default and kind family, with no alias but the unlisted ones; and the
// entry lists nothing more.
TEST(CatalogGrammar, EveryEntryDescribesItsArguments) {
    const cli::Command root = main::command_definition();
    for (const auto& entry : agent::command_catalog()) {
        const cli::Command* command = root.find_subcommand(entry.name);
        ASSERT_NE(command, nullptr) << entry.name;
        std::vector<const agent::InputDescriptor*> unmatched;
        for (const auto& input : entry.inputs) unmatched.push_back(&input);
        std::vector<const cli::Arg*> positionals;
        for (const cli::Arg& arg : command->args()) {
            if (arg.is_hidden) continue;
            if (arg.long_name.empty()) {
                positionals.push_back(&arg);
                continue;
            }
            const std::string name = snake(arg.long_name);
            auto found = std::find_if(unmatched.begin(), unmatched.end(), [&](auto* i) { return i->name == name; });
            if (found == unmatched.end()) {
                if (!deliberate(entry.name, name, "listed")) {
                    ADD_FAILURE() << entry.name << " --" << arg.long_name << " is not described";
                }
                continue;
            }
            const agent::InputDescriptor& input = **found;
            unmatched.erase(found);
            const std::string where = entry.name + " " + name;
            if (!deliberate(entry.name, name, "required")) {
                EXPECT_EQ(input.required, arg.is_required) << where;
            }
            EXPECT_EQ(input.repeatable, arg.is_repeatable) << where;
            if (!deliberate(entry.name, name, "default")) {
                const bool optional_flag = arg.kind == cli::ValueKind::Flag && !input.required;
                const auto expected = optional_flag ? std::optional<std::string>("false") : arg.default_text;
                EXPECT_EQ(input.default_value, expected) << where;
            }
            EXPECT_EQ(arg.aliases, unlisted_aliases(name)) << where;
            EXPECT_TRUE(kind_fits(arg, input.kind)) << where << " kind " << input.kind;
        }
        // What is left describes the positionals, in order.
        ASSERT_EQ(unmatched.size(), positionals.size()) << entry.name;
        for (std::size_t k = 0; k < positionals.size(); ++k) {
            const std::string where = entry.name + " " + unmatched[k]->name;
            EXPECT_EQ(unmatched[k]->required, positionals[k]->is_required) << where;
            EXPECT_EQ(unmatched[k]->repeatable, positionals[k]->is_repeatable) << where;
            EXPECT_EQ(unmatched[k]->default_value, positionals[k]->default_text) << where;
            EXPECT_TRUE(kind_fits(*positionals[k], unmatched[k]->kind)) << where;
        }
    }
}
