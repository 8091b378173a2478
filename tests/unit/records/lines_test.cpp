/*
 * Exercises the cutting of JSONL bytes into numbered lines, using real files in a temporary
 * directory. The file cases write bytes, open the file again and pull lines until an error or the
 * end, then compare texts, numbers and the recordset identity with expected values. The in-memory
 * scan and the single-line cutter are held to the same cuts as the file reader. The last case runs
 * a writer thread against a batch reader, with two atomic flags ordering the two sides.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/identity.hpp"
#include "platform/fs/posix.hpp"
#include "records/lines.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::records {

using testing::TempDir;

namespace {

// After a failed read, raw holds the lines delivered before the error and recordset_id stays
// empty.
struct Read {
    std::vector<std::string> raw;
    std::string error;
    std::string recordset_id;
};

// Each next() has three outcomes, told apart in this order: an error ends the read, an empty
// optional marks the end of the file, and anything else is a line. The byte count and the identity
// are taken only once the end is reached.
Read read_all_lines(const TempDir& dir, const std::string& bytes) {
    const auto path = dir / "x.jsonl";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::Fd fd = fs::open_read(path).value();
    JsonlLineReader reader(fd);
    Read out;
    for (;;) {
        auto line = reader.next();
        if (!line) {
            out.error = line.error().render();
            return out;
        }
        if (!*line) break;
        // Numbers start at 1 without gaps, so a line's number is one more than the count collected
        // so far.
        EXPECT_EQ((*line)->number, out.raw.size() + 1);
        out.raw.emplace_back((*line)->raw);
    }
    EXPECT_EQ(reader.bytes(), bytes.size());
    out.recordset_id = reader.recordset_id();
    return out;
}

}  // namespace

// Lines come out whole across the reader's 8 MiB batches, up to the longest
// line text allowed, and the recordset identity covers every byte.
TEST(JsonlLineReader, LinesAcrossBatchesAndTheLengthBound) {
    TempDir dir;
    // The longest text accepted, 16777216 bytes. A closing CR LF does not count towards it, so
    // this text plus CR LF passes, while one more x fails with or without a line feed.
    const std::string longest(kMaxLineBytes, 'x');
    struct Case {
        std::string bytes;
        std::vector<std::string> raw;
        std::string error;
    } cases[] = {
        {"", {}, ""},
        {"a\r\nb", {"a\r\n", "b"}, ""},
        {std::string(5 << 20, 'a') + "\n" + std::string(5 << 20, 'b') + "\nc",
         {std::string(5 << 20, 'a') + "\n", std::string(5 << 20, 'b') + "\n", "c"},
         ""},
        {"a\n" + longest + "\r\n" + longest, {"a\n", longest + "\r\n", longest}, ""},
        {"a\n" + longest + "x\n", {"a\n"}, "JSONL line 2 exceeds 16777216 bytes"},
        {"a\nb\n" + std::string(kMaxLineBytes + (9 << 20), 'x'), {"a\n", "b\n"}, "JSONL line 3 exceeds 16777216 bytes"},
        {longest + "x", {}, "JSONL line 1 exceeds 16777216 bytes"},
    };
    for (const auto& c : cases) {
        Read r = read_all_lines(dir, c.bytes);
        EXPECT_EQ(r.raw, c.raw);
        EXPECT_EQ(r.error, c.error);
        // A failed read returns before the identity is set, so it is compared only for complete
        // reads. The tag goes into the hash ahead of the file's bytes.
        if (c.error.empty()) {
            blake3::Hasher h;
            h.update(core::kJsonlRecordsetV1.tag);
            h.update(c.bytes);
            EXPECT_EQ(r.recordset_id, core::format_content_id(core::kJsonlRecordsetV1.prefix, h.finalize()));
        }
    }
}

// The line rules, and the parallel scan and the exact reader cutting the
// same bytes into the same lines.
TEST(JsonlLineRules, OneCutForTheScanAndTheReader) {
    struct Case {
        std::string_view raw, text;
        // Lengths under the two limits: text_bytes leaves out the line ending, before_line_feed
        // still counts a carriage return. For {} CR LF they are 2 and 3. Only one carriage return
        // belongs to the ending, so {} CR CR LF gives 3 and 4.
        std::uint64_t text_bytes, before_line_feed;
        bool blank;
    } cases[] = {
        {"{}\n", "{}", 2, 2, false},     {"{}\r\n", "{}", 2, 3, false}, {"{}\r\r\n", "{}\r", 3, 4, false},
        {"{}\r", "{}", 2, 3, false},     {"{}", "{}", 2, 2, false},     {"\n", "", 0, 0, true},
        {"\r\n", "", 0, 1, true},        {" \t\n", " \t", 2, 2, true},  {"\xe3\x80\x80\n", "\xe3\x80\x80", 3, 3, true},
        {"\r{}\n", "\r{}", 3, 3, false},
    };
    TempDir dir;
    std::string file;
    for (const auto& c : cases) {
        std::string_view rest = c.raw;
        const JsonlLine line = take_line(rest, 7);
        EXPECT_TRUE(rest.empty()) << c.raw;
        EXPECT_EQ(line.raw, c.raw);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(limited_bytes(line, LineLimit::text), c.text_bytes) << c.raw;
        EXPECT_EQ(limited_bytes(line, LineLimit::before_line_feed), c.before_line_feed) << c.raw;
        EXPECT_EQ(is_blank_line(line.text), c.blank) << c.raw;
        // A case without a line feed would run into the next one here, so only the eight that end
        // in one are joined. The unterminated form is added once, as the ninth and last line.
        if (c.raw.ends_with('\n')) file += c.raw;
    }
    file += "{}\r";
    std::vector<std::pair<std::string, std::string>> scanned;
    for_each_line(file, 1, [&](const JsonlLine& l) { scanned.emplace_back(l.raw, l.text); });
    const auto path = dir / "x.jsonl";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    fs::Fd fd = fs::open_read(path).value();
    JsonlLineReader reader(fd);
    std::vector<std::pair<std::string, std::string>> read;
    while (auto line = reader.next().value()) read.emplace_back(line->raw, line->text);
    EXPECT_EQ(read, scanned);
    EXPECT_EQ(read.size(), 9u);
}

TEST(JsonlLineReader, SplitsCutRightAfterLineFeeds) {
    const std::string lines = "aaaa\nbb\ncccccc\nd\neeeeeeeeeee\nf";
    // The text has six lines. Each part but the last needs a line feed of its own, so asking for 8
    // or 40 pieces can yield six parts at most.
    for (std::size_t pieces : {1, 2, 3, 8, 40}) {
        auto parts = split_at_line_ends(lines, pieces);
        EXPECT_LE(parts.size(), pieces);
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_FALSE(parts[i].empty());
            if (i + 1 < parts.size()) {
                EXPECT_EQ(parts[i].back(), '\n');
            }
            joined += parts[i];
        }
        EXPECT_EQ(joined, lines);
    }
}

// A file still being written is read as it grows: the first batch comes
// while the writer waits for it, and the rest once the writer is done.
TEST(JsonlBatchReader, FollowsAGrowingFileUntilItIsWritten) {
    TempDir dir;
    const auto path = dir / "growing.jsonl";
    std::string first, rest;
    for (int i = 0; i < 100000; ++i) first += "{\"id\":" + std::to_string(i) + "}\n";
    for (int i = 0; i < 1000; ++i) rest += "{\"id\":" + std::to_string(-i) + "}\n";
    rest += "{\"last\":true}";
    // The file must exist before it is opened, since the writer thread starts later.
    std::ofstream(path, std::ios::binary) << "";
    fs::Fd fd = fs::open_read(path).value();
    std::atomic<bool> written{false}, first_batch{false};
    std::thread writer([&] {
        {
            std::ofstream(path, std::ios::binary | std::ios::app) << first;
        }
        while (!first_batch.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Steps of 997 bytes ignore line ends, so an append can stop in the middle of a record.
        // The reader has to hold such a tail back until its line feed arrives.
        for (std::size_t at = 0; at < rest.size(); at += 997) {
            std::ofstream(path, std::ios::binary | std::ios::app) << rest.substr(at, 997);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Set only after the last append is closed, because the reader takes it as the sign that
        // no more bytes will come.
        written.store(true);
    });
    GrowingFile growing{&written};
    JsonlBatchReader reader(fd, &growing);
    std::string joined;
    bool followed = false;
    for (;;) {
        auto batch = reader.next();
        ASSERT_TRUE(batch.ok());
        if (!*batch) break;
        // The exchange releases the waiting writer and returns the old value, so followed is set
        // once, at the first batch. The writer still has 12 paced appends to make before written
        // turns true.
        if (!first_batch.exchange(true)) followed = !written.load();
        const std::string_view lines = (*batch)->lines;
        joined += lines;
        // The last record has no line feed, so only the batch that completes the file may end
        // without one.
        if (joined.size() < first.size() + rest.size()) {
            EXPECT_EQ(lines.back(), '\n');
        }
    }
    writer.join();
    EXPECT_TRUE(followed);
    EXPECT_EQ(joined, first + rest);
}

}  // namespace vostrel_core::records
