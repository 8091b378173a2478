// Times one JSONL operation on the given files and prints MB/s.
// Usage: jsonl_bench inspect FILE [WORKERS] | state FILE | diff BEFORE AFTER
// (peak memory is measured by the caller, jsonl_bench.py, per process).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "records/diff.hpp"
#include "records/inspect.hpp"
#include "records/state.hpp"

using namespace vostrel_core;

// Runs one record operation, chosen by the first argument, once over its input and reports elapsed
// time, throughput and a short count of what was found. Each branch fills the same summary text,
// so one print at the end serves all modes. A failed operation exits with 1, a wrong command line
// with 2.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: jsonl_bench inspect FILE [WORKERS] | state FILE | diff BEFORE AFTER\n");
        return 2;
    }
    std::string mode = argv[1];
    std::uint64_t bytes = std::filesystem::file_size(argv[2]);
    auto start = std::chrono::steady_clock::now();
    std::string what;
    if (mode == "inspect") {
        records::InspectLimits limits;
        if (argc > 3) limits.workers = std::stoul(argv[3]);
        auto r = records::inspect_jsonl_with_limits(argv[2], "id", limits);
        if (!r) return std::fprintf(stderr, "%s\n", r.error().render().c_str()), 1;
        what = std::to_string(r->records) + " records, " + std::to_string(r->findings) + " findings";
    } else if (mode == "state") {
        auto r = records::build_jsonl_record_state(argv[2], "id");
        if (!r) return std::fprintf(stderr, "%s\n", r.error().render().c_str()), 1;
        what = std::to_string(r->state().indexed_records) + " facts in " + std::to_string(r->pages().size()) + " pages";
    } else if (mode == "diff" && argc > 3) {
        // A diff reads two files, so both sizes count towards the throughput.
        bytes += std::filesystem::file_size(argv[3]);
        auto r = records::diff_jsonl_records(argv[2], argv[3], "id");
        if (!r) return std::fprintf(stderr, "%s\n", r.error().render().c_str()), 1;
        what = std::to_string(r->total_changes) + " changes";
    } else {
        // Reached for an unknown mode and also for diff with a single file.
        return 2;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // MB means a million bytes here: 500,000,000 bytes in 2 s print as 250.0 MB/s.
    std::printf("%s %.3f s %.1f MB/s (%s)\n", mode.c_str(), s, bytes / s / 1e6, what.c_str());
    return 0;
}
