/*
 * Checks the messages exchanged with a provider as plain text, without starting a process.
 * Requests are built and turned into JSON; answers go through a strict read and then a comparison
 * with the request; output of a failed provider is turned into an error. ProtocolFixture uses real
 * directories because building a request looks at the paths on disk. The text helpers share its
 * correlation id and provider identity, so a case can differ from a good answer in a single part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/identity.hpp"
#include "fake_provider.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"
#include "temp_dir.hpp"
#include "transform/errors.hpp"
#include "transform/provider_protocol.hpp"
#include "transform/staging.hpp"

namespace vostrel_core::transform {

using testing::reason_of;
using testing::TempDir;
using testing::write_file;

namespace {

// The identity that requests expect and that answers report by default. The values must pass the
// checks in create, as the result is dereferenced unchecked.
TransformProviderIdentity identity() {
    return *TransformProviderIdentity::create("0.9.0", "1.0.0", "CPython", "3.11.7");
}

// Gives the source a path under /data that differs from the staged path, so a test can tell which
// one is used: 00-a.csv in the sandbox becomes /data/00-a.csv. The fixed size of 4 fits the
// fixture's file, "x\n1\n".
StagedTransformSource staged(const std::filesystem::path& path, std::string alias, std::string content_id) {
    return {TransformSource{std::move(alias), "/data/" + path.filename().string(), TransformSourceFormat::csv, 4, 1,
                            std::move(content_id)},
            path};
}

// A sandbox with one staged source and an existing temp directory. The members are open so that a
// test can change the sources before it asks for a request.
struct ProtocolFixture {
    TempDir dir;
    std::vector<StagedTransformSource> sources;
    ProtocolFixture() {
        write_file(dir / "00-a.csv", "x\n1\n");
        std::filesystem::create_directory(dir / "temp");
        sources.push_back(staged(dir / "00-a.csv", "a", "source_1"));
    }
    // An empty path selects the good default, so a case can spoil one path and leave the other
    // alone. The candidate is never created here, since it has to be a new path.
    Result<ProviderRequest> request(std::filesystem::path candidate = {}, std::filesystem::path temp = {}) const {
        return ProviderRequest::execute("correlation_x", identity(), sources, "SELECT 1 AS id", {json::Value(1)}, "id",
                                        candidate.empty() ? dir / "provider-candidate.jsonl" : candidate,
                                        temp.empty() ? dir / "temp" : temp, TransformLimits{}, "sql_x");
    }
};

// Puts the common header before the given members and closes the object. The members come without
// braces and without a leading comma.
std::string answer_text(std::string_view members) {
    return R"({"protocol":"vostrel.transform-provider.v1","protocol_version":1,"correlation_id":"correlation_x",)" +
           std::string(members) + "}";
}

// The arguments are pasted in as raw JSON, which makes malformed answers possible. Text in extra
// follows the last member and so must begin with a comma, as in ,"extra":1.
std::string execute_answer(std::string_view extra = "",
                           std::string_view schema = R"([{"name":"id","value_type":"integer","nullable":false}])",
                           std::string_view rows = "1", const TransformProviderIdentity& provider = identity()) {
    return answer_text(R"("status":"ok","provider":)" + provider.to_compact() + R"(,"schema":)" + std::string(schema) +
                       R"(,"rows":)" + std::string(rows) + R"(,"bytes":9,"candidate_complete":true)" +
                       std::string(extra));
}

}  // namespace

TEST(ProviderProtocol, ProbeRequestIsCompactWithSortedKeys) {
    std::string limits_text;
    json::StringSink sink(limits_text);
    // The limits are written by the same sorted writer, so the comparison below need not repeat
    // each of them.
    json::Writer(sink).value(json::to_value(TransformLimits{}), json::KeyOrder::sorted);
    EXPECT_EQ(probe_request(TransformLimits{}),
              R"({"correlation_id":"probe","limits":)" + limits_text +
                  R"(,"operation":"probe","protocol":"vostrel.transform-provider.v1","protocol_version":1})");
    // The expected text above is built from the same defaults and would follow a change in them;
    // this literal start pins the first few values.
    EXPECT_TRUE(limits_text.starts_with(R"({"duckdb_memory_bytes":536870912,"fetch_batch_rows":65536,"inputs":16,)"));
}

// The execute request keeps a fixed order of its own, unlike the probe request, whose keys are
// sorted.
TEST(ProviderProtocol, ExecuteRequestListsItsMembersInOrderWithOperationFourth) {
    ProtocolFixture box;
    auto request = box.request();
    ASSERT_TRUE(request.ok()) << request.error().render();
    std::string text = *request->to_json();
    auto value = json::parse(text);
    ASSERT_TRUE(value.ok());
    std::vector<std::string> keys;
    // Collected in the order of the parsed object, so a member that moves, is added or goes
    // missing changes the list.
    for (const auto& m : value->as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "protocol_version", "correlation_id", "operation",
                                              "expected_provider", "sources", "sql", "parameters", "id_field",
                                              "candidate_path", "temp_directory", "limits", "ast_policy_digest"}));
    EXPECT_EQ(value->find("operation")->as_string(), "execute");
    // The provider reads the staged copy, not the user's file.
    EXPECT_EQ(value->find("sources")->as_array()[0].find("path")->as_string(), (box.dir / "00-a.csv").string());
    // find returns the first space, which must come right after the six letters of SELECT. The
    // staged path stands earlier in the text, so this also needs a temp directory without spaces
    // in its path.
    EXPECT_EQ(text.find(' '), text.find("SELECT 1") + 6);  // compact: the only spaces are the SQL's
}

TEST(ProviderProtocol, ExecuteRequestKeepsEveryPathInsideOneSandbox) {
    ProtocolFixture box;
    TempDir other;
    std::filesystem::create_directory(other / "temp");
    // Makes the path exist, which is enough to refuse it as a candidate even though it lies in the
    // right directory.
    write_file(box.dir / "taken.jsonl", "");
    const std::string outside = "provider output and temp paths must be new paths inside the transform sandbox";
    struct Case {
        std::filesystem::path candidate, temp;
        std::string message;
    };
    // Each case spoils one path and lets the fixture fill in the other. A missing temp directory
    // gets its own message, because it cannot be inspected at all.
    std::vector<Case> cases{
        {box.dir / "taken.jsonl", {}, outside},
        {other / "candidate.jsonl", {}, outside},
        {{}, other / "temp", outside},
        {{}, box.dir / "missing", "cannot inspect transform temp directory"},
    };
    for (const auto& c : cases) {
        auto request = box.request(c.candidate, c.temp);
        ASSERT_FALSE(request.ok()) << c.message;
        EXPECT_TRUE(request.error().render().starts_with(c.message)) << request.error().render();
    }

    write_file(other / "01-b.csv", "x\n");
    // Changes the fixture for good, so it must come after the loop, which needs sources that are
    // acceptable.
    box.sources.push_back(staged(other / "01-b.csv", "b", "source_2"));
    auto split = box.request();
    ASSERT_FALSE(split.ok());
    EXPECT_EQ(split.error().render(), "all transform sources must be inside one sandbox");
    EXPECT_TRUE(split.error().is<core::InvalidArgumentError>());

    box.sources.clear();
    EXPECT_EQ(box.request().error().render(), "transform provider request is incomplete");
}

// The paths here need not exist, as only strings are hashed. The id must depend on the SQL and the
// content ids in source order, and not on where the files lie.
TEST(ProviderProtocol, CorrelationCoversSqlAndStagedIdentitiesInOrder) {
    auto a = staged("/s/00-a.csv", "a", std::string("source_") + std::string(64, 'a'));
    auto b = staged("/s/01-b.csv", "b", std::string("source_") + std::string(64, 'b'));
    std::string id = transform_correlation_id("SELECT 1", {a, b});
    // Recomputes the id independently: the SQL and both content ids, joined without separators.
    EXPECT_EQ(id, core::blake3_content_id(core::kTransformCorrelationV1,
                                          "SELECT 1" + a.source.content_id + b.source.content_id));
    EXPECT_NE(id, transform_correlation_id("SELECT 1", {b, a}));
    // Changes both paths but not the content id, so the correlation id has to stay the same.
    auto renamed = a;
    renamed.staged_path = "/s/00-z.csv";
    renamed.source.path = "/elsewhere.csv";
    EXPECT_EQ(id, transform_correlation_id("SELECT 1", {renamed, b}));
}

TEST(ProviderProtocol, ExecuteAnswersAreReadStrictlyAndHeldToTheContract) {
    ProtocolFixture box;
    ProviderRequest request = *box.request();
    // Tightened after the request was built, so that short answers can reach the limits: two
    // fields and three rows pass, a third field or a fourth row does not.
    request.limits.output_fields = 2;
    request.limits.output_rows = 3;
    auto other_python = identity();
    other_python.python_version = "3.12.0";
    const std::string two_fields =
        R"([{"name":"id","value_type":"integer","nullable":false},{"name":"v","value_type":"string","nullable":true}])";
    // Cuts off the closing bracket of the two-field list and appends one more field.
    const std::string three_fields =
        two_fields.substr(0, two_fields.size() - 1) + R"(,{"name":"w","value_type":"string","nullable":true}])";
    const std::string contract = "provider response does not match the request contract";
    struct Case {
        std::string stdout_bytes;
        std::string reason;  // empty: accepted
    };
    // The table goes from form to content. An unknown member breaks the schema, a repeated key is
    // not strict JSON, and the byte 0xff cannot occur in UTF-8. The contract cases parse well and
    // fail only when compared with the request.
    std::vector<Case> cases{
        {execute_answer(), ""},
        {"  " + execute_answer(R"(,"extra":1)") + "\n", "stdout has an invalid schema"},
        {execute_answer(R"(,"rows":1)"), "stdout is not strict JSON"},
        {"\xff" + execute_answer(), "stdout is not UTF-8"},
        {execute_answer("", two_fields, "3"), ""},
        {execute_answer("", three_fields), contract},
        {execute_answer("", two_fields, "4"), contract},
        {execute_answer("", two_fields, "1", other_python), contract},
        // A provider's error answer with exit status 0 is no success answer.
        {answer_text(R"("status":"error","error":{"code":"X","message":"m","remediation":"r"})"),
         "stdout has an invalid schema"},
    };
    for (const auto& c : cases) {
        auto answer = read_execute_answer(c.stdout_bytes);
        // Acceptance needs a parsed answer, so a read error is passed on as the status and both
        // stages share one check below.
        Status accepted = answer.ok() ? accept_execute_answer(*answer, request) : Status(answer.error());
        if (c.reason.empty()) {
            EXPECT_TRUE(accepted.ok()) << c.stdout_bytes << ": " << accepted.error().render();
        } else {
            ASSERT_FALSE(accepted.ok()) << c.stdout_bytes;
            EXPECT_EQ(reason_of(accepted.error()), c.reason) << c.stdout_bytes;
        }
    }
}

TEST(ProviderProtocol, ProbeAcceptanceNeedsTheLockdown) {
    const std::string provider = identity().to_compact();
    // Lockdown is pasted in as raw JSON, so a case can give it the wrong type as well as the wrong
    // value.
    auto probe = [&](std::string_view correlation, std::string_view status, std::string_view lockdown) {
        return R"({"protocol":"vostrel.transform-provider.v1","protocol_version":1,"correlation_id":")" +
               std::string(correlation) + R"(","status":")" + std::string(status) + R"(","provider":)" + provider +
               R"(,"lockdown_supported":)" + std::string(lockdown) + "}";
    };
    auto accepted = read_probe_answer(probe("probe", "ok", "true"));
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(*accepted, identity());
    // Each answer is wrong in one respect: no lockdown, another correlation id, or a status in
    // capitals. All are well formed, so they give the same refusal, while the number 1 in the next
    // check already breaks the schema.
    for (const auto& bad : {probe("probe", "ok", "false"), probe("x", "ok", "true"), probe("probe", "OK", "true")})
        EXPECT_EQ(reason_of(read_probe_answer(bad).error()), "provider probe did not prove the required lockdown");
    EXPECT_EQ(reason_of(read_probe_answer(probe("probe", "ok", "1")).error()), "probe response has an invalid schema");
}

TEST(ProviderProtocol, UnsuccessfulExitsBecomeProviderOrProtocolErrors) {
    // The remediation's closing quote is added before details, so details lands inside the error
    // object and must start with a comma when it is not empty.
    auto error_answer = [](std::string_view correlation, std::string_view remediation, std::string_view details) {
        return R"({"protocol":"vostrel.transform-provider.v1","protocol_version":1,"correlation_id":")" +
               std::string(correlation) +
               R"(","status":"error","error":{"code":"OUTPUT_LIMIT_EXCEEDED","message":"too many rows","remediation":")" +
               std::string(remediation) + "\"" + std::string(details) + "}}";
    };
    // Observed equals the limit, so nothing was exceeded and the block is not believed.
    const std::string rows10 =
        R"(,"details":{"metric":"output_rows","observed":10,"observed_is_lower_bound":true,"limit":10,"unit":"rows"})";
    const std::string rows11 =
        R"(,"details":{"metric":"output_rows","observed":11,"observed_is_lower_bound":true,"limit":10,"unit":"rows"})";
    // Exceeds the limit like the one above, but the unit does not go with a metric that counts
    // rows.
    const std::string wrong_unit =
        R"(,"details":{"metric":"output_rows","observed":11,"observed_is_lower_bound":true,"limit":10,"unit":"bytes"})";
    // Separates two outcomes: whether the error answer is recognised at all, and whether its limit
    // details are kept.
    struct Case {
        std::string stdout_bytes;
        bool recognised;
        bool limit_block;
    };
    // Bad details cost only the details and the error itself still comes through. An empty
    // remediation, a foreign correlation id or empty output makes the whole answer count for
    // nothing.
    std::vector<Case> cases{
        {error_answer("c", "Filter.", ""), true, false},
        {error_answer("c", "Filter.", R"(,"details":null)"), true, false},
        {error_answer("c", "Filter.", rows10), true, false},
        {error_answer("c", "Filter.", rows11), true, true},
        {error_answer("c", "Filter.", wrong_unit), true, false},
        {error_answer("c", "", ""), false, false},
        {error_answer("other", "Filter.", ""), false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // The 17 stands for the bytes of diagnostics and shows up only in the fallback message.
        Error e = provider_failure(c.stdout_bytes, "c", "provider", 17);
        auto* execution = e.find<TransformProviderExecutionError>();
        ASSERT_EQ(execution != nullptr, c.recognised) << c.stdout_bytes;
        // An unrecognised answer must leave no trace of its own text in the message.
        if (!execution) {
            EXPECT_EQ(e.render(),
                      "transform provider protocol failed: provider exited unsuccessfully (diagnostic bytes: 17)");
            continue;
        }
        EXPECT_EQ(execution->code, "OUTPUT_LIMIT_EXCEEDED");
        EXPECT_EQ(e.render(), "too many rows");
        EXPECT_EQ(execution->limit_details.has_value(), c.limit_block) << c.stdout_bytes;
        if (c.limit_block) {
            EXPECT_EQ(*execution->limit_details, (core::TransformLimitDetails{"output_rows", 11, true, 10, "rows"}));
        }
    }
}

}  // namespace vostrel_core::transform
