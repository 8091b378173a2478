/*
 * Pins the command catalogue as a contract, comparing it with literal counts, names, token lists
 * and JSON text. The tests take the catalogue from `command_catalog()` or look up single entries
 * with `command_descriptor()`, then check order, lookup, platform filtering and the serialized
 * form that `to_value` gives. A deliberate catalogue change therefore has to be matched by new
 * literals here. The tests share no state and can run in any order; two small helpers pick names
 * or an entry out of a catalogue vector.
 */
#include "agent/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/json/value.hpp"

namespace vostrel_core::agent {
namespace {

// Keeps the catalogue's own order, so callers can test sorting and compare against ordered lists.
std::vector<std::string> names_of(const std::vector<CommandDescriptor>& entries) {
    std::vector<std::string> names;
    for (const CommandDescriptor& e : entries) names.push_back(e.name);
    return names;
}

// The returned reference points into the caller's vector. Pass a named local that outlives it;
// with a temporary the reference would dangle once the full expression ends.
const CommandDescriptor& entry(const std::vector<CommandDescriptor>& entries, std::string_view name) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    EXPECT_NE(it, entries.end()) << name;
    return *it;
}

TEST(Catalog, HoldsEveryCommandOnceInByteOrder) {
    const std::vector<std::string> names = names_of(command_catalog());
    // Fatal on a mismatch, because `front()` and `back()` below need a vector that is not empty.
    ASSERT_EQ(names.size(), 44u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // `is_sorted` accepts equal neighbours, so a duplicate name would pass it. The set drops
    // duplicates and would come out smaller than the list.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(names.front(), "agent-skill");
    EXPECT_EQ(names.back(), "view-check");
    // Gives the index of a name. A name that is not found yields `names.size()`, here 44.
    auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // A prefix sorts before its longer forms, so "review" precedes "review-plan", and "run"
    // follows both because 'u' is greater than 'e'. The `+ 1` also demands that nothing sits
    // between them.
    EXPECT_EQ(at("review-plan"), at("review") + 1);
    EXPECT_EQ(at("run"), at("review-plan") + 1);
    EXPECT_LT(at("snapshot"), at("snapshot-diff"));
    EXPECT_LT(at("snapshot-diff"), at("snapshot-info"));
}

TEST(Catalog, LookupIsExact) {
    // Covers the near misses a lenient lookup would let through: other case, a space on either
    // side, the empty name and a bare prefix ("desc" for "describe").
    const std::pair<std::string_view, bool> cases[] = {
        {"describe", true}, {"Describe", false}, {" describe", false},  {"describe ", false},
        {"", false},        {"desc", false},     {"review-plan", true}, {"export-info", true},
    };
    for (const auto& [name, found] : cases) {
        std::optional<CommandDescriptor> d = command_descriptor(name);
        EXPECT_EQ(d.has_value(), found) << '"' << name << '"';
        if (d) {
            // Finding something is not enough; the descriptor must be the one asked for.
            EXPECT_EQ(d->name, name);
        }
    }
}

// The vocabularies the entries draw on, as stated with the descriptor model.
TEST(Catalog, TokenVocabulariesAreComplete) {
    // Sets merge the tokens of the whole catalogue, so the sizes checked after the loop count
    // distinct tokens, however many commands use them.
    std::set<std::string> requirements, effects, kinds;
    for (const CommandDescriptor& e : command_catalog()) {
        requirements.insert(e.requirements.begin(), e.requirements.end());
        effects.insert(e.effects.begin(), e.effects.end());
        for (const InputDescriptor& i : e.inputs) kinds.insert(i.kind);
        EXPECT_EQ(e.output.channel, "stdout") << e.name;
        EXPECT_TRUE(e.output.bounded) << e.name;
        // Exit codes must be listed in ascending order. The comparison looks at the code alone and
        // ignores the meaning text.
        EXPECT_TRUE(std::is_sorted(e.exit_codes.begin(), e.exit_codes.end(), [](const auto& a, const auto& b) {
            return a.code < b.code;
        })) << e.name;
    }
    // A misspelt token in one entry would raise this to 43, and losing the last use of a token
    // would lower it to 41. Adding a new token on purpose means updating the count.
    EXPECT_EQ(requirements.size(), 42u);
    EXPECT_EQ(effects.size(), 59u);
    EXPECT_EQ(kinds.size(), 34u);
}

TEST(Catalog, RequirementTableIsKeyedByExactName) {
    // Vector equality compares position by position, so the order of the tokens is fixed as well
    // as their content.
    EXPECT_EQ(requirement_tokens("check"), (std::vector<std::string>{"workspace:initialized", "change:active",
                                                                     "changeset:staged", "inputs:unchanged"}));
    // A command without requirements and a name that matches no command, such as "Check", both
    // give an empty list rather than an error.
    EXPECT_TRUE(requirement_tokens("describe").empty());
    EXPECT_TRUE(requirement_tokens("Check").empty());
    // No requirements are passed in here: the arguments after the texts are default or empty. The
    // token checked next must come from `command()` looking up the name.
    CommandDescriptor made = command("transform-apply", "s", "u", AccessDescriptor{}, {}, {}, {});
    EXPECT_EQ(made.requirements.front(), "dependency:duckdb");
}

TEST(Catalog, PlatformFilter) {
    const std::vector<std::string> all = names_of(command_catalog());
    // Compares whole lists, so the filter must keep catalogue order and drop nothing on these two
    // platforms.
    EXPECT_EQ(command_names_for("macos"), all);
    EXPECT_EQ(command_names_for("linux"), all);
    EXPECT_EQ(
        command_names_for("windows"),
        (std::vector<std::string>{"artifact-schema", "capabilities", "describe", "explain", "export-info", "finding",
                                  "findings", "inspect", "record-diff", "snapshot-diff", "snapshot-info"}));
    // Platform names are matched with case, and an unknown one selects no commands instead of
    // failing.
    EXPECT_TRUE(command_names_for("Linux").empty());
    // Comparing with `build_platform()` rather than a fixed name lets this hold on whichever
    // platform the tests are built for.
    EXPECT_EQ(command_names(), command_names_for(build_platform()));
}

TEST(Catalog, SerializesWithSortedMembersAndNoAbsentDefault) {
    // Compares the exact bytes, so member order, spacing and empty arrays all count. The
    // `requirements` field is written under the key "requires", which is what places it between
    // "read_only" and "summary".
    EXPECT_EQ(json::to_compact(to_value(*command_descriptor("capabilities"))),
              R"({"effects":[],"exit_codes":[{"code":0,"meaning":"success"}],"inputs":[],"name":"capabilities",)"
              R"("output":{"bounded":true,"channel":"stdout","kind":"capabilities"},)"
              R"("platforms":["linux","macos","windows"],"read_only":true,"requires":[],)"
              R"("summary":"Describe backend availability, versions, features, and limits.",)"
              R"("usage":"vostrel capabilities"})");
    // Kept in a local because `find` returns a pointer that is dereferenced afterwards. This input
    // has no default, and the expected text has no "default" key at all, not a null.
    json::Value schema = to_value(*command_descriptor("artifact-schema"));
    EXPECT_EQ(json::to_compact(*schema.find("inputs")),
              R"([{"description":"Optional artifact name; omit it to list supported schema names.",)"
              R"("kind":"enum","name":"artifact","repeatable":false,"required":false}])");
    json::Value inspect = to_value(*command_descriptor("inspect"));
    // The index is part of the check: the delimiter must stay the third input. Its default does
    // appear, as the string ",".
    EXPECT_EQ(json::to_compact(inspect.find("inputs")->as_array()[2]),
              R"({"default":",","description":"One-byte ASCII CSV delimiter; invalid for JSONL and Parquet.",)"
              R"("kind":"string","name":"delimiter","repeatable":false,"required":false})");
}

// The parser's extras (`status --format`, the `--workers` alias) stay out of
// the contract: an input has these six members at most.
TEST(Catalog, InputsCarryOnlyTheirDescriptorMembers) {
    const std::set<std::string> members = {"default", "description", "kind", "name", "repeatable", "required"};
    for (const CommandDescriptor& e : command_catalog()) {
        // Must outlive the loop below, which walks an array reached through this value.
        const json::Value value = to_value(e);
        for (const json::Value& input : value.find("inputs")->as_array()) {
            for (const json::Member& m : input.as_object()) {
                // Tests for membership, not equality, so an input that omits "default" still
                // passes.
                EXPECT_TRUE(members.contains(m.key)) << e.name << " " << m.key;
            }
        }
    }
    // Spells out one full entry in which inputs with and without a default stand side by side. The
    // default of the integer input is still a JSON string, "1".
    EXPECT_EQ(json::to_compact(to_value(*command_descriptor("status"))),
              R"({"effects":["read_dataset","read_workspace"],)"
              R"("exit_codes":[{"code":0,"meaning":"success"},{"code":2,"meaning":"invalid argument or artifact"}],)"
              R"("inputs":[{"default":".vostrel","description":"Workspace state directory created by init.",)"
              R"("kind":"path","name":"state","repeatable":false,"required":false},)"
              R"({"default":"1","description":"Worker count; valid range is 1 through 8.",)"
              R"("kind":"integer","name":"threads","repeatable":false,"required":false},)"
              R"({"description":"Optional task declaration or alias; omit both selectors to inspect the unique )"
              R"(active pair; requires changeset when supplied.",)"
              R"("kind":"content_id:chg","name":"change","repeatable":false,"required":false},)"
              R"({"description":"Optional staged candidate or alias; omit both selectors to inspect the unique )"
              R"(active pair; requires change when supplied.",)"
              R"("kind":"content_id:changeset","name":"changeset","repeatable":false,"required":false}],)"
              R"("name":"status","output":{"bounded":true,"channel":"stdout","kind":"workspace_status"},)"
              R"("platforms":["linux","macos"],"read_only":true,"requires":["workspace:initialized"],)"
              R"("summary":"Inspect HEAD and current dataset identity without writing review artifacts.",)"
              R"("usage":"vostrel status [--state <DIR>] [--threads <1..8>] [--change <chg_ID> --changeset )"
              R"(<changeset_ID>]"})");
}

TEST(Catalog, EntriesKeepTheirOwnWording) {
    // Held in a local so the references returned by `entry` stay valid to the end of the test.
    const std::vector<CommandDescriptor> all = command_catalog();
    const CommandDescriptor& plan = entry(all, "transform-plan");
    // Fatal, since the two checks after it describe this input and mean nothing if another one has
    // moved into its place.
    ASSERT_EQ(plan.inputs[1].name, "sql");
    EXPECT_EQ(plan.inputs[1].kind, "path");
    EXPECT_TRUE(plan.inputs[1].required);
    // The input is published as "sql"; the name "sql_file" must not show up anywhere in the entry.
    EXPECT_TRUE(std::none_of(plan.inputs.begin(), plan.inputs.end(), [](auto& i) { return i.name == "sql_file"; }));
    const CommandDescriptor& consume = entry(all, "consume-info");
    EXPECT_EQ(consume.inputs[1].name, "verify");
    EXPECT_EQ(consume.inputs[1].kind, "boolean_flag");
    // Although its kind is a flag, this input is marked required.
    EXPECT_TRUE(consume.inputs[1].required);
    const CommandDescriptor& draft = entry(all, "patch-draft");
    // Fixes the order of two neighbouring inputs: the record comes directly before its JSON.
    EXPECT_EQ(draft.inputs[4].name, "record");
    EXPECT_EQ(draft.inputs[5].name, "after_json");
    const CommandDescriptor& exp = entry(all, "export");
    // A default may be a descriptive phrase and not a value that could be typed on the command
    // line.
    EXPECT_EQ(exp.inputs[2].default_value, "clean live HEAD");
    EXPECT_TRUE(exp.inputs[1].repeatable);
    EXPECT_EQ(entry(all, "snapshot").inputs[2].description, "Content-hashing worker count.");
    // Codes are in ascending order, so the last one is also the highest.
    EXPECT_EQ(entry(all, "materialize").exit_codes.back().code, 4);
}

}  // namespace
}  // namespace vostrel_core::agent
