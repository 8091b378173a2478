/*
 * Checks how a transform plan is built, identified, saved and read back. Plans come from
 * TransformPlan::create with fixture values, and their IDs are compared with each other or with
 * hashes worked out by hand. The reader tests take the JSON of a sample plan, alter its text,
 * write it to a temporary file and load it again. Harmless changes of layout must give an equal
 * plan, while changed content must be refused with a set message and error class.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/identity.hpp"
#include "platform/json/reader.hpp"
#include "temp_dir.hpp"
#include "transform/plan.hpp"
#include "transform_fixtures.hpp"

using namespace vostrel_core;
namespace vt = vostrel_core::testing;
using transform::TransformLimits;
using transform::TransformPlan;
using vt::outcome;
using vt::sample_expected;
using vt::sample_plan;
using vt::sample_provider;
using vt::sample_source;

namespace {

// Keeps the SQL, ID field, output path and provider fixed, so two plans made here can differ only
// through sources, parameters or limits.
Result<TransformPlan> plan_with(std::vector<transform::TransformSource> sources, std::vector<json::Value> params,
                                TransformLimits limits = {}) {
    return TransformPlan::create(std::move(sources), "SELECT 1", std::move(params), "id", "/o.jsonl", sample_provider(),
                                 limits, sample_expected());
}

// Builds the number from its text, so that 1 and 1.0 stay distinct values.
json::Value num(std::string text) { return json::Value::number_text(std::move(text)); }

}  // namespace

TEST(TransformPlan, SourcesAreSortedSoInputOrderDoesNotMatter) {
    auto a = plan_with({sample_source("b"), sample_source("a")}, {});
    auto b = plan_with({sample_source("a"), sample_source("b")}, {});
    ASSERT_TRUE(a.ok() && b.ok());
    // The ID is computed from the sorted sources; otherwise the two input orders would give two
    // plans.
    EXPECT_EQ(a->plan_id, b->plan_id);
    EXPECT_EQ(a->sources.front().alias, "a");
    EXPECT_EQ(a->plan_id.substr(0, 6), "xform_");
}

TEST(TransformPlan, IdentitiesOfSqlAndParameters) {
    auto plan = plan_with({sample_source("a")}, {});
    ASSERT_TRUE(plan.ok());
    blake3::Hasher h;
    // The length is given because the hashed prefix ends in a zero byte: 31 characters plus that
    // byte make 32. Without it the view would stop before the zero and the hash would differ. An
    // empty parameter list is then hashed as the JSON text [].
    h.update(std::string_view("vostrel-transform-parameters-v1\0", 32));
    h.update(std::string_view("[]"));
    EXPECT_EQ(plan->parameter_content_id, core::format_content_id("params", h.finalize()));
    blake3::Hasher s;
    // Built the same way: 24 characters and the zero byte, followed by the SQL text as it stands.
    s.update(std::string_view("vostrel-transform-sql-v1\0", 25));
    s.update(std::string_view("SELECT 1"));
    EXPECT_EQ(plan->sql_content_id, core::format_content_id("sql", s.finalize()));
    // A number keeps its text.
    EXPECT_NE(plan_with({sample_source("a")}, {num("1")})->parameter_content_id,
              plan_with({sample_source("a")}, {num("1.0")})->parameter_content_id);
}

TEST(TransformPlan, CreateRefusals) {
    // A limit of zero is legal and simply allows no parameters: the empty list passes and a single
    // number is refused.
    TransformLimits no_parameters;
    no_parameters.parameters = 0;
    // Unlike the parameter count, a wall time of zero is refused as a limit in itself.
    TransformLimits no_time;
    no_time.wall_time_seconds = 0;
    // The limit is 4 bytes; the string "long" has four letters but takes six bytes as quoted JSON.
    TransformLimits one_byte;
    one_byte.parameter_bytes = 4;
    struct Case {
        Result<TransformPlan> plan;
        std::string message;
    };
    // The counts 1500000 and 500001 add up to 2000001, over the default limit. UINT64_MAX plus 1
    // would wrap to 0 and slip under a limit, so the overflow has its own refusal.
    const Case cases[] = {
        {plan_with({sample_source("a"), sample_source("a")}, {}), "transform aliases must be unique"},
        {plan_with({}, {}), "transform input count is invalid"},
        {plan_with({sample_source("a")}, {}, no_parameters), "ok"},
        {plan_with({sample_source("a")}, {num("1")}, no_parameters), "transform parameters exceed limits"},
        {plan_with({sample_source("a")}, {}, no_time), "transform limits exceed protocol v1"},
        {plan_with({sample_source("a")}, {json::Value::array()}), "transform parameters must be scalars"},
        {plan_with({sample_source("a")}, {json::Value(std::string("long"))}, one_byte),
         "transform parameters exceed limits"},
        {plan_with({sample_source("a", 1500000), sample_source("b", 500001)}, {}), "transform source limit exceeded"},
        {plan_with({sample_source("a", UINT64_MAX), sample_source("b", 1)}, {}), "transform source rows overflow"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(c.plan), c.message);
        if (!c.plan.ok()) {
            // Refusals from create count as the caller's mistake, so they must carry the argument
            // error class.
            EXPECT_TRUE(vt::is_argument_error(c.plan));
        }
    }
}

TEST(TransformPlan, FileRoundTripIgnoresOrderAndWhitespace) {
    vt::TempDir dir;
    const TransformPlan plan = sample_plan();
    const std::string text = plan.to_json();
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\n  \"namespace\": \"vostrel\",\n"), std::string::npos);
    vt::write_file(dir / "plan.json", text);
    EXPECT_EQ(TransformPlan::from_path(dir / "plan.json").value(), plan);
    EXPECT_EQ(TransformPlan::from_json(text).value(), plan);

    // Members reversed and compact: the same plan.
    json::Value value = json::parse(text).value();
    auto& members = value.as_object().members();
    // Reverses only the top-level members; nested objects keep their order.
    std::reverse(members.begin(), members.end());
    // Insertion order writes the members as they now stand, so the reversal survives into the
    // file.
    vt::write_file(dir / "reordered.json", json::to_compact(value, json::KeyOrder::insertion));
    EXPECT_EQ(TransformPlan::from_path(dir / "reordered.json").value(), plan);
}

TEST(TransformPlan, ReaderRefusals) {
    vt::TempDir dir;
    const std::string text = sample_plan().to_json();
    // Changes the first match in a copy of the plan text. If the fixture no longer holds the
    // searched text, the expectation names it before the replacement throws on the bad position.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string s = text;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        s.replace(at, from.size(), to);
        return s;
    };
    struct Case {
        std::string bytes;
        std::string message;
        bool argument;
    };
    const std::string plan_id = sample_plan().plan_id;
    // Changed SQL fails its own content ID before the plan ID is considered, while a changed
    // output path is caught by the plan ID. A schema version of the wrong JSON type makes the plan
    // invalid, but the number 3 is well formed and reported as unsupported. The 1048577 spaces are
    // one byte too many, and the size is reported although they are no JSON either.
    const Case cases[] = {
        {replace("WHERE id > ?", "WHERE id >= ?"), "transform query identity is invalid", true},
        {replace(plan_id, "xform_" + std::string(64, '0')), "transform plan identity is invalid", true},
        {replace("/data/out.jsonl", "/data/other.jsonl"), "transform plan identity is invalid", true},
        {replace("\"namespace\"", "\"extra\": 1,\n  \"namespace\""), "transform plan is invalid", true},
        {replace("\"kind\"", "\"sql\": \"x\",\n  \"kind\""), "transform plan is invalid", true},
        {replace("\"schema_version\": 2", "\"schema_version\": \"3\""), "transform plan is invalid", true},
        {replace("\"schema_version\": 2", "\"schema_version\": 3"), "unsupported transform plan schema", true},
        {text + " x", "transform plan is invalid", true},
        {replace("\"SELECT", "\"\xff SELECT"), "transform plan is not valid UTF-8", true},
        {std::string(1048577, ' '), "transform plan exceeds 1048576 bytes", true},
    };
    for (const Case& c : cases) {
        vt::write_file(dir / "plan.json", c.bytes);
        auto r = TransformPlan::from_path(dir / "plan.json");
        EXPECT_EQ(outcome(r), c.message);
        EXPECT_EQ(vt::is_argument_error(r), c.argument) << c.message;
    }
    // Exactly the limit is read (and refused only for what it holds).
    std::string padded = text + std::string(1048576 - text.size(), ' ');
    vt::write_file(dir / "plan.json", padded);
    EXPECT_EQ(outcome(TransformPlan::from_path(dir / "plan.json")), "ok");

    auto missing = TransformPlan::from_path(dir / "missing.json");
    EXPECT_EQ(outcome(missing), "cannot read transform plan");
    // A file that cannot be read is not an argument error; it carries the operating system's error
    // instead.
    EXPECT_FALSE(vt::is_argument_error(missing));
    EXPECT_TRUE(missing.error().has_os_error());
}
