// The parts of a transform run timed one by one: staging of a CSV input,
// in-place verification of a JSONL output, and the SQL policy gate on a
// query of about 64 KiB. Usage: transform_parts_bench INPUT.csv OUTPUT.jsonl
// Prints one JSON object of seconds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "transform/output_verification.hpp"
#include "transform/sql_policy.hpp"
#include "transform/staging.hpp"

using namespace vostrel_core;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A query just under 65536 bytes: one long list over the input (a chain of
// conjunctions that long nests deeper than the parser allows).
std::string large_query() {
    std::string sql = "SELECT id, name, score FROM events WHERE score NOT IN (-1";
    for (int i = 0; sql.size() < 65400; ++i) sql += ", " + std::to_string(i);
    return sql + ") ORDER BY id";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: transform_parts_bench INPUT.csv OUTPUT.jsonl\n");
        return 2;
    }
    const std::filesystem::path input = std::filesystem::absolute(argv[1]);
    const std::filesystem::path output = argv[2];
    const std::filesystem::path staging =
        std::filesystem::temp_directory_path() / ("transform-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directory(staging);
    const transform::TransformLimits limits;

    auto source = transform::TransformInputSpec::make("events", input, transform::TransformSourceFormat::csv);
    auto start = Clock::now();
    auto staged = transform::stage_transform_sources({*source}, staging, limits);
    const double staging_s = seconds_since(start);
    std::filesystem::remove_all(staging);
    if (!staged.ok()) {
        std::fprintf(stderr, "%s\n", staged.error().render().c_str());
        return 1;
    }

    const std::vector<transform::TransformField> schema = {
        {"id", "integer", true}, {"name", "string", true}, {"score", "integer", true}};
    start = Clock::now();
    auto verified = transform::verify_transform_candidate_mode(output, output, "id", schema, limits,
                                                               transform::CandidateMode::verify_in_place);
    const double verify_s = seconds_since(start);
    if (!verified.ok()) {
        std::fprintf(stderr, "%s\n", verified.error().render().c_str());
        return 1;
    }

    const std::string sql = large_query();
    constexpr int kRounds = 20;
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        auto gate = transform::validate_transform_query(sql, {}, {"events"}, "id");
        if (!gate.ok()) {
            std::fprintf(stderr, "%s\n", gate.error().render().c_str());
            return 1;
        }
    }
    const double gate_s = seconds_since(start) / kRounds;
    std::printf(
        "{\"staging_seconds\":%.4f,\"rows\":%llu,\"verify_seconds\":%.4f,\"output_rows\":%llu,"
        "\"gate_seconds\":%.6f,\"gate_sql_bytes\":%zu}\n",
        staging_s, static_cast<unsigned long long>(staged->front().source.rows), verify_s,
        static_cast<unsigned long long>(verified->rows), gate_s, sql.size());
    return 0;
}
