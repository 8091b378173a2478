// The Parquet tabular reader against files written and read back by pyarrow,
// and against hand-made files with crafted metadata, values and faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json/reader.hpp"
#include "prepare/tabular_source.hpp"
#include "tabular_consumer.hpp"
#include "temp_dir.hpp"
#include "source_dir.hpp"

namespace vostrel_core::prepare {
namespace {

namespace stdfs = std::filesystem;
using testing::data_error_text;
using testing::RecordingConsumer;

// The interpreter named by the environment wins over the one in the source tree. It has to be a
// path, since SetUp tests it with exists(); a bare command name would be looked up in the working
// directory and the tests skipped.
std::string python() {
    if (const char* p = std::getenv("VOSTREL_PYTHON")) return p;
    return testing::source_dir() + "/.venv/bin/python";
}

// The generator runs once for the suite and the tests share its directory. Tests that write
// scratch files there give them the extension .bin, so files() does not pick them up whatever the
// order of the tests.
class ParquetFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        std::string command =
            python() + " " + testing::source_dir() + "/tests/unit/prepare/parquet_fixtures.py " + dir_->path().string();
        // The outcome is only stored here; SetUp decides for each test whether it means a skip or
        // a failure.
        generated_ = std::system(command.c_str()) == 0;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // This check has to come first. Without an interpreter the generator has failed too, so
        // the other order would report a failure where a skip is meant.
        if (!stdfs::exists(python())) GTEST_SKIP() << "no Python at " << python();
        ASSERT_TRUE(generated_) << "the fixture generator failed (is pyarrow installed?)";
    }
    static std::vector<stdfs::path> files() {
        std::vector<stdfs::path> out;
        for (const auto& e : stdfs::directory_iterator(dir_->path()))
            if (e.path().extension() == ".parquet") out.push_back(e.path());
        // Directory iteration has no defined order; sorting keeps the order of the checks the same
        // from run to run.
        std::sort(out.begin(), out.end());
        return out;
    }
    static testing::TempDir* dir_;
    static bool generated_;
};
testing::TempDir* ParquetFixtures::dir_ = nullptr;
bool ParquetFixtures::generated_ = false;

TEST_F(ParquetFixtures, EveryFileReadsAsTheReferenceSays) {
    auto all = files();
    // With no files the loop below would pass without having checked anything.
    ASSERT_FALSE(all.empty());
    // A fatal assertion returns only from the function it stands in. Inside this lambda it ends
    // the check of one file, and the loop goes on to the next.
    auto check = [](const stdfs::path& file) {
        stdfs::path expected_path = file;
        expected_path.replace_extension(".expected");
        std::ifstream in(expected_path);
        std::string header_line;
        // The first line of the reference is a JSON array of header names, or null when no header
        // call is expected.
        ASSERT_TRUE(std::getline(in, header_line));
        std::vector<std::string> lines;
        std::string error;
        for (std::string line; std::getline(in, line);) {
            // A line starting with "!" carries the expected error text. The others are rows in
            // JSON, which cannot start with that character.
            if (!line.empty() && line[0] == '!')
                error = line.substr(1);
            else
                lines.push_back(line);
        }

        // A reader yielding more rows than the reference stops at the first extra one.
        RecordingConsumer consumer;
        consumer.refuse_row = lines.size() + 1;
        Status status = stream_parquet(file, consumer);
        if (error.empty())
            EXPECT_TRUE(status.ok()) << status.error().render();
        else
            EXPECT_EQ(data_error_text(status), error);

        if (header_line == "null") {
            EXPECT_TRUE(consumer.header_calls.empty());
        } else {
            auto headers = json::parse(header_line);
            ASSERT_TRUE(headers.ok());
            ASSERT_EQ(consumer.header_calls.size(), 1u);
            std::vector<std::string> names;
            for (const auto& v : headers->as_array()) names.push_back(v.as_string());
            EXPECT_EQ(consumer.header_calls[0], names);
        }
        // Fatal because the loop indexes both lists by the same position.
        ASSERT_EQ(consumer.rows.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Parsing the reference line and writing it again removes differences in spacing,
            // while member order and number text still count.
            auto want = json::parse(lines[i]);
            ASSERT_TRUE(want.ok()) << lines[i];
            // Members in name order, numbers compared by their text.
            EXPECT_EQ(json::to_compact(consumer.rows[i], json::KeyOrder::insertion),
                      json::to_compact(*want, json::KeyOrder::insertion))
                << "row " << i + 1;
        }
    };
    for (const stdfs::path& file : all) {
        SCOPED_TRACE(file.filename().string());
        check(file);
    }
}

TEST_F(ParquetFixtures, ConsumerFailuresStopTheStreamUnchanged) {
    stdfs::path file = dir_->path() / "types_snappy_v1_dict.parquet";
    testing::expect_refusals_end_stream([&](RecordingConsumer& c) { return stream_parquet(file, c); });
}

TEST_F(ParquetFixtures, MissingFileCannotBeOpened) {
    RecordingConsumer consumer;
    EXPECT_EQ(data_error_text(stream_parquet(dir_->path() / "absent.parquet", consumer)), "cannot open Parquet source");
}

// Every prefix of a valid file is refused cleanly, never read as something else.
TEST_F(ParquetFixtures, TruncatedFilesFailWithoutCrashing) {
    std::string bytes = testing::read_file(dir_->path() / "types_zstd_v2_dict.parquet");
    stdfs::path cut = dir_->path() / "cut.bin";
    // The step grows with the length, giving 0, 1, 2, 3, 5, 7, 10, 14 and so on: dense near the
    // start, and few enough runs for a larger file. The whole file is left out, since it would
    // read successfully.
    for (std::size_t keep = 0; keep < bytes.size(); keep += 1 + keep / 3) {
        testing::write_file(cut, std::string_view(bytes).substr(0, keep));
        RecordingConsumer consumer;
        EXPECT_EQ(data_error_text(stream_parquet(cut, consumer)), "cannot read Parquet source") << keep;
    }
}

// Damage anywhere in the pages or the footer gives a clean refusal (or, where
// the damage hits only value bytes, other values), never a crash.
TEST_F(ParquetFixtures, DamagedFilesNeverCrash) {
    for (const char* name :
         {"types_snappy_v1_dict.parquet", "types_none_v2_plain.parquet", "types_gzip_v1_plain.parquet",
          "enc_delta_v1.parquet", "enc_split_v2.parquet", "enc_prefix_v1.parquet", "levels_v2_rle.parquet"}) {
        std::string bytes = testing::read_file(dir_->path() / name);
        stdfs::path damaged = dir_->path() / "damaged.bin";
        // Skips the 4-byte magic at the start and the last 8 bytes, which hold the footer length
        // and the closing magic, so the damage lands in pages or footer. Adding 8 to the position,
        // rather than subtracting it from the size, avoids wrapping on a tiny file.
        for (std::size_t at = 4; at + 8 < bytes.size(); at += 1 + at / 12) {
            std::string copy = bytes;
            // Both masks are nonzero, so the byte always changes: odd positions have all eight
            // bits flipped, even ones four. The fresh copy keeps the damage to one byte per run.
            copy[at] = static_cast<char>(copy[at] ^ (at % 2 ? 0xFF : 0x5A));
            testing::write_file(damaged, copy);
            RecordingConsumer consumer;
            Status status = stream_parquet(damaged, consumer);
            if (!status.ok()) {
                // rfind from position 0 can match only at the start, so this tests for a prefix. A
                // successful read is accepted as well.
                EXPECT_EQ(data_error_text(status).rfind("<not", 0), std::string::npos) << name << " " << at;
            }
        }
    }
}

}  // namespace
}  // namespace vostrel_core::prepare
