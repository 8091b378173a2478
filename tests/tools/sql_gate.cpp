// Test tool: the transform SQL gate over a batch of queries, so that the
// end-to-end differential tests can hold its verdicts against DuckDB's own
// reading without starting a process per query.
//
// Standard input: {"aliases": ["t", ...], "id_field": "id",
//                  "queries": [{"sql": "...", "parameters": 0}, ...]}
// Standard output: one JSON array, per query {"verdict": "ok"} or
// {"verdict": "parse" | "policy" | "order" | "other", "message": "..."};
// each query runs with as many null parameter values as it names.
//
// `sql_gate tables` prints the gate's closed tables instead, one JSON object
// of arrays, so that the README's account of them can be compared.
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/posix.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"
#include "transform/sql_policy.hpp"

using namespace vostrel_core;

namespace {

constexpr std::uint64_t kInputLimit = 256 << 20;

Result<json::Value> run(const json::Value& input) {
    const json::Value* aliases = input.find("aliases");
    const json::Value* id_field = input.find("id_field");
    const json::Value* queries = input.find("queries");
    if (!aliases || !aliases->is_array() || !id_field || !id_field->is_string() || !queries || !queries->is_array())
        return make_error("expected aliases, id_field and queries");
    std::vector<std::string> names;
    for (const auto& a : aliases->as_array()) {
        if (!a.is_string()) return make_error("aliases must be strings");
        names.push_back(a.as_string());
    }
    json::Value out = json::Value::array();
    for (const auto& q : queries->as_array()) {
        const json::Value* sql = q.find("sql");
        const json::Value* count = q.find("parameters");
        if (!sql || !sql->is_string() || !count || !count->as_u64()) return make_error("malformed query entry");
        std::vector<json::Value> parameters(*count->as_u64(), json::Value(nullptr));
        auto verdict = transform::validate_transform_query(sql->as_string(), parameters, names, id_field->as_string());
        json::Object entry;
        if (verdict.ok()) {
            entry.set("verdict", "ok");
        } else {
            const Error& e = verdict.error();
            entry.set("verdict", e.is<transform::TransformSqlParseError>()    ? "parse"
                                 : e.is<transform::TransformSqlPolicyError>() ? "policy"
                                 : e.is<transform::TransformOrderError>()     ? "order"
                                                                              : "other");
            entry.set("message", e.render());
        }
        out.as_array().push_back(json::Value(std::move(entry)));
    }
    return out;
}

json::Value names(std::span<const std::string_view> table) {
    json::Value out = json::Value::array();
    for (std::string_view name : table) out.as_array().push_back(json::Value(name));
    return out;
}

json::Value tables() {
    json::Object out;
    out.set("cast_targets", names(transform::kCastTargets));
    out.set("functions", names(transform::kFunctions));
    out.set("join_operators", names(transform::kJoinOperators));
    out.set("refused_operators", names(transform::kRefusedOperators));
    out.set("special_value_columns", names(transform::kSpecialValueColumns));
    return json::Value(std::move(out));
}

Result<json::Value> run_batch() {
    fs::Fd in(STDIN_FILENO);
    auto bytes = fs::read_bounded(in, kInputLimit);
    in.release();
    if (!bytes) return bytes.error();
    auto input = json::parse(*bytes);
    if (!input) return input.error();
    return run(*input);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && std::string_view(argv[1]) != "tables")) {
        std::fprintf(stderr, "usage: sql_gate [tables]\n");
        return 2;
    }
    auto out = argc == 2 ? Result<json::Value>(tables()) : run_batch();
    if (!out) {
        std::fprintf(stderr, "sql_gate: %s\n", out.error().render().c_str());
        return 2;
    }
    fs::Fd stdout_fd(STDOUT_FILENO);
    auto written = fs::write_all(stdout_fd, json::to_compact(*out) + "\n");
    stdout_fd.release();
    return written ? 0 : 2;
}
