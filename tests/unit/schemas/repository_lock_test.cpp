/*
 * Exercises the repository integration lock: writing it as JSON, reading it back, and the rules
 * that validate applies. Nearly all tests start from repository_integration_schema_example, which
 * is valid as it stands, and change one thing. The identity is computed from the other content, so
 * an edited lock needs compute_id before it can be written. Writing runs the same validation, and
 * reading adds limits of its own on size, duplicate members, unknown fields and number ranges.
 */
#include "schemas/repository_lock.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vostrel_core::schemas {
namespace {

std::string message(const Error& e) { return e.render(); }

TEST(RepositoryLock, ExampleRoundTripsAndEndsWithOneLineFeed) {
    RepositoryIntegrationLock lock = repository_integration_schema_example();
    ASSERT_TRUE(RepositoryIntegrationLock::validate(lock));
    std::string text = *RepositoryIntegrationLock::to_json(lock);
    ASSERT_TRUE(text.ends_with("}\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    // Pins the two-space indentation as well as the value, which the text edits in the other tests
    // also rely on.
    EXPECT_NE(text.find("\n  \"namespace\": \"vostrel\",\n"), std::string::npos);
    auto back = RepositoryIntegrationLock::from_json(text);
    ASSERT_TRUE(back) << message(back.error());
    EXPECT_EQ(*back, lock);
    EXPECT_EQ(python_package_version(), "0.9.0");
}

TEST(RepositoryLock, NoHookLockReadsWithoutHooksPath) {
    RepositoryIntegrationLock lock = repository_integration_schema_example();
    // Turning the hook off takes three matching edits: the flag, the last managed file, which is
    // the hook's entry, and the path. The identity is computed last because it covers all of them,
    // and to_json refuses a lock whose identity is stale.
    lock.components.hook = false;
    lock.managed_files.pop_back();
    lock.hooks_path.reset();
    lock.repository_integration_id = *RepositoryIntegrationLock::compute_id(lock);
    std::string text = *RepositoryIntegrationLock::to_json(lock);
    EXPECT_NE(text.find("\"hooks_path\": null"), std::string::npos);
    // Absent rather than null reads the same.
    std::string absent = text;
    // The comma before the member is removed with it, otherwise the remaining text would not be
    // valid JSON.
    absent.replace(absent.find(",\n  \"hooks_path\": null"), std::string(",\n  \"hooks_path\": null").size(), "");
    EXPECT_TRUE(RepositoryIntegrationLock::from_json(absent));
}

TEST(RepositoryLock, ValidationRulesInOrder) {
    using Edit = std::function<void(RepositoryIntegrationLock&)>;
    struct Case {
        const char* name;
        Edit edit;
        const char* expected;
    };
    // Except for the last case, no edit recomputes the identity, so each lock is stale as well.
    // Getting the specific message shows that the identity is compared after the other rules. In
    // the `upper hex contract` case the length is right and just the last digit is in the wrong
    // case.
    const Case cases[] = {
        {"schema", [](auto& l) { l.schema_version = 2; }, "unsupported repository integration identity or schema"},
        {"upper hex contract", [](auto& l) { l.agent_contract_id = "contract_" + std::string(63, '0') + "A"; },
         "repository integration version or contract is invalid"},
        {"no skill", [](auto& l) { l.components.agent_skill = false; },
         "repository integration must include the Agent Skill"},
        {"65 states",
         [](auto& l) {
             l.states.clear();
             // These paths contain backslashes and are out of order, as `a\10` sorts before `a\2`.
             // The count message can appear only if the limit is checked before the paths.
             for (int i = 0; i < 65; ++i) l.states.push_back("a\\" + std::to_string(i));
         },
         "repository integration exceeds 64 state bindings"},
        {"repeated state", [](auto& l) { l.states = {"a", "a"}; }, "repository state paths must be sorted and unique"},
        {"descending", [](auto& l) { l.states = {"b", "a"}; }, "repository state paths must be sorted and unique"},
        {"dot component", [](auto& l) { l.states = {"a/./b"}; },
         "repository state path must be normalized and relative"},
        {"double slash", [](auto& l) { l.states = {"a//b"}; }, "repository state path must be normalized and relative"},
        {"absolute", [](auto& l) { l.states = {"/a"}; }, "repository state path must be normalized and relative"},
        {"backslash", [](auto& l) { l.states = {"a\\b"}; }, "repository state path is invalid"},
        {"workflow first", [](auto& l) { std::swap(l.managed_files[0], l.managed_files[1]); },
         "repository integration managed paths are invalid"},
        {"hook listed while off",
         [](auto& l) {
             // The path is cleared too, so the managed file list is the one part that still
             // mentions the hook.
             l.components.hook = false;
             l.hooks_path.reset();
         },
         "repository integration managed paths are invalid"},
        {"zero bytes", [](auto& l) { l.managed_files[0].bytes = 0; }, "repository integration managed file is invalid"},
        {"executable workflow", [](auto& l) { l.managed_files[1].executable = true; },
         "repository integration managed file is invalid"},
        {"hook without path", [](auto& l) { l.hooks_path.reset(); }, "repository integration hook path is invalid"},
        {"stale identity", [](auto& l) { l.vostrel_version = "1.0.0"; },
         "repository integration identity does not match its content"},
    };
    for (const Case& c : cases) {
        RepositoryIntegrationLock lock = repository_integration_schema_example();
        c.edit(lock);
        Status st = RepositoryIntegrationLock::validate(lock);
        ASSERT_FALSE(st) << c.name;
        EXPECT_EQ(message(st.error()), c.expected) << c.name;
        // An invalid lock must not be writable either.
        EXPECT_FALSE(RepositoryIntegrationLock::to_json(lock)) << c.name;
    }
}

TEST(RepositoryLock, ReaderRefusals) {
    std::string text = *RepositoryIntegrationLock::to_json(repository_integration_schema_example());
    // ASSERT_FALSE returns from this lambda alone, so the test goes on with its next check after a
    // failure.
    auto fails_with = [](std::string_view t, std::string_view needle) {
        auto r = RepositoryIntegrationLock::from_json(t);
        ASSERT_FALSE(r);
        EXPECT_NE(message(r.error()).find(needle), std::string::npos) << message(r.error());
    };
    // Size first, before any parsing.
    std::string big(kMaxLockBytes + 1, ' ');
    fails_with(big, "repository integration lock exceeds 1048576 bytes");
    // Trailing spaces pad the valid text to exactly the limit, which is still accepted.
    std::string exact = text + std::string(kMaxLockBytes - text.size(), ' ');
    EXPECT_TRUE(RepositoryIntegrationLock::from_json(exact));

    std::string dup = text;
    // The extra member goes in front of the real one, so the reader meets the repeat at the
    // genuine `kind`.
    dup.insert(dup.find("\"kind\""), "\"kind\": \"x\",\n  ");
    fails_with(dup, "invalid repository integration lock: duplicate JSON object member \"kind\"");
    std::string repeated = text;
    repeated.insert(repeated.find("\"namespace\""), "\"namespace\": \"x\", ");
    auto refused = RepositoryIntegrationLock::from_json(repeated);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()),
              "invalid repository integration lock: duplicate JSON object member \"namespace\"");
    // Text that is not JSON keeps the reader's framing.
    fails_with(text.substr(0, text.size() / 2), "invalid repository integration lock: invalid JSON: EOF while parsing");

    std::string extra = text;
    extra.insert(extra.find("\"agent_skill\""), "\"extra\": true, ");
    fails_with(extra, "invalid repository integration lock: unknown field `extra`");

    std::string wide = text;
    // The 19 characters replaced are the quoted name, the colon, the space and the digit. 256 is
    // one more than a u8 can hold.
    wide.replace(wide.find("\"schema_version\": 1"), 19, "\"schema_version\": 256");
    fails_with(wide, "invalid repository integration lock: invalid value: integer `256`, expected u8");

    // Member order in the file does not change the identity.
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    std::string sorted = json::to_pretty(*value);
    EXPECT_TRUE(RepositoryIntegrationLock::from_json(sorted));
}

}  // namespace
}  // namespace vostrel_core::schemas
