// Throughput of the tabular readers into a consumer that only counts.
// Usage: tabular_bench FILE... (format by extension: .csv, .parquet, .jsonl).
// bench/tabular_bench.py makes the files and times pyarrow beside it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "prepare/tabular_source.hpp"

using namespace vostrel_core;

namespace {

// Runs each file named on the command line through the reader for its format and prints row and
// byte rates. The reader pushes rows into this consumer, which counts them and their members and
// drops the values, so little but the reading is timed. A fresh consumer is made for each file,
// and the first failing file ends the run.
struct CountingConsumer {
    std::uint64_t rows = 0;
    std::uint64_t members = 0;
    Status headers(const prepare::HeaderList&) { return {}; }
    Status row(json::Value value) {
        ++rows;
        members += value.as_object().size();
        return {};
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path = argv[i];
        CountingConsumer consumer;
        auto start = std::chrono::steady_clock::now();
        // The extension is compared exactly, and whatever is neither .csv nor .parquet is read as
        // JSONL, including a name ending in .CSV.
        Status status = path.extension() == ".csv"       ? prepare::stream_csv(path, ',', consumer)
                        : path.extension() == ".parquet" ? prepare::stream_parquet(path, consumer)
                                                         : prepare::stream_jsonl(path, consumer);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!status.ok()) {
            std::fprintf(stderr, "%s: %s\n", argv[i], status.error().render().c_str());
            return 1;
        }
        // MB means 1,000,000 bytes of the file as stored, so a compressed Parquet file shows a
        // lower rate than its decoded data would.
        double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
        std::printf("%s rows=%llu seconds=%.3f MB/s=%.1f rows/s=%.0f\n", path.filename().c_str(),
                    static_cast<unsigned long long>(consumer.rows), seconds, mb / seconds,
                    static_cast<double>(consumer.rows) / seconds);
    }
    return 0;
}
