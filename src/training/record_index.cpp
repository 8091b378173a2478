/*
 * Copies the source into a hashed snapshot, indexes each record's position, identity digest and
 * split, and writes the sorted index out as shards. Indexing first runs over parts of the snapshot
 * in parallel; if a part is irregular, that result is dropped and a sequential pass starts over to
 * accept the input or word the error. Both passes must yield the same entries for input they
 * accept, so a change to one belongs in the other. Entries hold offsets and lengths, not text, so
 * the snapshot must stay open and unaltered until the shards are written.
 */
#include "training/record_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/attributes.hpp"
#include "platform/fs/copy_hashing.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"
#include "platform/worker_pool.hpp"
#include "records/lines.hpp"
#include "records/number.hpp"
#include "training/record_keys.hpp"
#include "platform/fs/dir_handle.hpp"

namespace vostrel_core::training {
namespace {

// This is 1,048,576 bytes; a single write or record at least this long bypasses the buffer.
constexpr std::size_t kWriteBuffer = 1 << 20;

Error utf8_error(std::string_view text) { return make_error(utf8::invalid_sequence_message(text)); }

// Remembers the identity digest input of the last top-level member named
// id_field; empty when it has no digest.
class IdentityVisitor {
public:
    // The caller's string is cleared first, so a line without the id field leaves it empty instead
    // of holding the previous line's id.
    IdentityVisitor(std::string_view id_field, std::string& id_input) : id_field_(id_field), input_(id_input) {
        input_.clear();
    }
    bool is_object = false;

    // The id member's digest input straight from its text, by the record-id
    // rule. Only the id's text is read; the other strings are only checked.
    bool wants_string() const { return wanted(); }
    // A null or boolean id has no digest input, and it also wipes the one left by an earlier
    // duplicate of the field.
    json::Refusal on_null() { return wanted() ? none() : json::Refusal{}; }
    json::Refusal on_bool(bool) { return wanted() ? none() : json::Refusal{}; }
    json::Refusal on_number(std::string_view text) {
        return wanted() ? scalar(json::Type::number, text) : json::Refusal{};
    }
    json::Refusal on_string(std::string_view text) {
        return wanted() ? scalar(json::Type::string, text) : json::Refusal{};
    }
    json::Refusal begin_array() { return open(); }
    json::Refusal end_array() { return close(); }
    json::Refusal begin_object() {
        // Set only for the outermost value: {"a":{}} gets here twice, at depths 0 and 1, and [{}]
        // leaves it false.
        if (depth_ == 0) is_object = true;
        return open();
    }
    json::Refusal on_key(std::string_view key) {
        // Depth 1 is directly inside the outermost container, so nested keys of the same name are
        // ignored. With id_field "id", {"m":{"id":1},"id":2} takes 2.
        if (depth_ == 1) pending_ = key == id_field_;
        return {};
    }
    json::Refusal end_object() { return close(); }

private:
    bool wanted() const { return depth_ == 1 && pending_; }
    json::Refusal scalar(json::Type type, std::string_view text) {
        // Clearing on refusal keeps an earlier or partial value from passing as this id. A later
        // duplicate comes through here again, so the last one counts.
        if (!records::record_id_hash_input(type, text, input_)) input_.clear();
        pending_ = false;
        return {};
    }
    json::Refusal none() {
        input_.clear();
        pending_ = false;
        return {};
    }
    json::Refusal open() {
        // An array or object as the id counts as no id. This must run before depth_ rises, while
        // the member is still recognised as the pending one.
        if (depth_ == 1 && pending_) none();
        ++depth_;
        return {};
    }
    json::Refusal close() {
        --depth_;
        return {};
    }

    std::string_view id_field_;
    std::string& input_;
    int depth_ = 0;
    bool pending_ = false;
};

// Shard bytes through a buffer, hashed as they are written. Records are
// read straight into it from the snapshot: a mapping of the snapshot would
// count its pages against the process for as long as it lives.
class ShardWriter {
public:
    explicit ShardWriter(fs::Fd file)
        : file_(std::move(file)), hasher_(core::kTrainingShard), buffer_(std::make_unique<char[]>(kWriteBuffer)) {}
    // Hashed a buffer at a time: the hasher is fastest on long input.
    Status write(std::string_view bytes) {
        // Buffered bytes must reach the file and the hash before newer ones. With 1,000,000 bytes
        // buffered, another 60,000 would pass 1,048,576, so the buffer is emptied and they start
        // at its beginning.
        if (used_ + bytes.size() > kWriteBuffer) TRY(flush());
        // Nothing is buffered at this point: input this long either triggered the flush above or
        // met an empty buffer.
        if (bytes.size() >= kWriteBuffer) return write_through(bytes);
        std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return {};
    }
    // The `length` bytes at `offset` of the source.
    Status copy(const fs::Fd& source, std::uint64_t offset, std::uint64_t length) {
        if (used_ + length > kWriteBuffer) TRY(flush());
        // Such a record cannot fit the buffer together with anything else, so it is read into a
        // temporary string of its own length and written directly.
        if (length >= kWriteBuffer) {
            std::string bytes(length, '\0');
            TRY(fs::read_exact_at(source, offset, bytes.data(), bytes.size()));
            return write_through(bytes);
        }
        TRY(fs::read_exact_at(source, offset, buffer_.get() + used_, length));
        used_ += length;
        return {};
    }
    // The contents are synced before the file is closed, and the status of close is returned so
    // that a late error is not lost.
    Status finish() {
        TRY(flush());
        TRY(fs::fsync(file_));
        return file_.close();
    }
    std::string shard_id() const { return hasher_.content_id(); }

private:
    // Each write starts on its way to the disk at once, so that the shard's
    // sync waits for little more than its last buffer.
    Status write_through(std::string_view bytes) {
        // The hash and the file receive the same bytes in the same order, which is what ties the
        // shard id to the file's content.
        hasher_.update(bytes);
        TRY(fs::write_all(file_, bytes));
        (void)fs::start_writeback(file_, written_, bytes.size());
        // Tracks where the next chunk begins in the file, so that each writeback request covers
        // just the bytes written.
        written_ += bytes.size();
        return {};
    }
    Status flush() {
        if (used_ == 0) return {};
        TRY(write_through(std::string_view(buffer_.get(), used_)));
        used_ = 0;
        return {};
    }
    fs::Fd file_;
    core::ContentIdHasher hasher_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
};

// What one worker indexed of its part of a batch; offsets are from the
// part's start.
struct IndexPart {
    std::vector<IndexedTrainingRecord> index;
    // Filled only when there is a recipe, with one entry for each record put in index.
    std::vector<SelectedRecord> selected;
    // Counts objects with a usable id before the recipe is applied, so it includes those the
    // recipe drops.
    std::uint64_t object_records = 0;
    // The exact reader must word a refusal.
    bool irregular = false;
};

// Indexes one part without wording any error: the first line it cannot accept sets irregular, and
// the lines after it are passed over. Keys are hashed in groups, so entries are pushed without
// them and completed later by take_keys.
IndexPart index_part(std::string_view part, const TrainingSourceBinding& source, const JsonlSubsetRecipe* recipe,
                     const TrainingExportConfig& config) {
    IndexPart out;
    RecordKeyLanes lanes(config.seed);
    // Position of the first entry still without keys. There is one lanes.push() for each
    // index.push_back(), and the keys are taken in that same order, so this cursor matches them
    // up.
    std::size_t keyed = 0;
    auto take_keys = [&] {
        for (const RecordKeyLanes::Keys& keys : lanes.hash()) {
            IndexedTrainingRecord& record = out.index[keyed++];
            record.id_digest = keys.id_digest;
            record.split_key = keys.split_key;
            record.split_index = training_split_index(config, keys.split_key);
        }
    };
    std::uint64_t offset = 0;
    records::for_each_line(part, 1, [&](const records::JsonlLine& line) {
        const std::uint64_t start = offset;
        // Advanced by the raw length for blank and dropped lines too, and before any return;
        // otherwise every later record in the part would point at the wrong place.
        offset += line.raw_bytes;
        if (out.irregular) return;
        // Irregular until shown otherwise: an early return leaves the flag set unless it was
        // cleared first, so a check added below falls back to the exact reader by default.
        out.irregular = true;
        // The reader refuses text that is not UTF-8, so the exact reader words it.
        if (records::exceeds_line_limit(line, records::LineLimit::text)) return;
        if (records::is_blank_line(line.text)) {
            out.irregular = false;
            return;
        }
        // Filled in place, but queued for hashing only by lanes.push(), which a record dropped by
        // the recipe does not reach.
        std::string& id_input = lanes.input();
        auto is_object = scan_record_identity_input(line.text, source.id_field, id_input);
        if (!is_object || !*is_object || id_input.empty()) return;
        ++out.object_records;
        if (recipe) {
            auto object = json::parse_data(line.text);
            if (!object) return;
            // Sampling needs the digest at once, so it is hashed here instead of waiting for the
            // group.
            auto kept = select_record(*recipe, *object, blake3::hash(id_input));
            out.irregular = false;
            if (!kept) return;
            out.selected.push_back(*kept);
        }
        IndexedTrainingRecord record;
        record.offset = start;
        // Covers the text alone, because the shard writer adds a newline after each record.
        record.length = line.text.size();
        out.index.push_back(record);
        if (lanes.push()) take_keys();
        out.irregular = false;
    });
    // Completes the last, partly filled group; without it the final entries would have no digest,
    // key or split.
    take_keys();
    return out;
}

// The index read on every core; none when the exact reader must run.
std::optional<std::pair<std::vector<IndexedTrainingRecord>, std::vector<SelectedRecord>>> index_in_parallel(
    const fs::Fd& snapshot, const TrainingSourceBinding& source, const JsonlSubsetRecipe* recipe,
    const TrainingExportConfig& config, std::uint64_t& object_records) {
    std::vector<IndexedTrainingRecord> index;
    std::vector<SelectedRecord> selected;
    std::uint64_t base = 0;
    auto merge = [&](IndexPart& part, std::uint64_t part_bytes) {
        if (part.irregular) return false;
        object_records += part.object_records;
        for (IndexedTrainingRecord& record : part.index) {
            // Turns an offset within the part into one within the snapshot, which counts on parts
            // being merged in file order. After a first part of 100 bytes, a record at 30 in the
            // second lies at 130.
            record.offset += base;
            index.push_back(record);
        }
        // Too many records also ends the fast pass, and the exact pass then reports the limit.
        if (index.size() > kMaxBundleRecords) return false;
        selected.insert(selected.end(), part.selected.begin(), part.selected.end());
        base += part_bytes;
        return true;
    };
    const bool read = records::scan_batches_in_parallel<IndexPart>(
        snapshot, worker_pool::core_count(),
        [&](std::string_view part) { return index_part(part, source, recipe, config); }, [](std::string_view) {},
        merge);
    // object_records may hold a partial count here, which index_exactly resets.
    if (!read) return std::nullopt;
    return std::pair(std::move(index), std::move(selected));
}

}  // namespace

// The input is the tag, the seed's length, the seed and the id digest. Changing the order or width
// of these parts would change the keys and so move records between splits.
void training_split_key_input(std::string_view seed, const Digest& id_digest, std::string& out) {
    out.assign(kSplitKeyTag);
    const std::uint64_t n = seed.size();
    // The length goes in as eight bytes, highest first: a seed of 258 bytes gives 0, 0, 0, 0, 0,
    // 0, 1, 2.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(n >> (56 - 8 * i)));
    out.append(seed);
    out.append(reinterpret_cast<const char*>(id_digest.data()), id_digest.size());
}

// Gives one key at a time for the exact pass. It must agree with RecordKeyLanes, which supplies
// the fast pass, or the split of a record would depend on which pass ran.
Digest training_split_key(std::string_view seed, const Digest& id_digest) {
    std::string input;
    training_split_key_input(seed, id_digest, input);
    return blake3::hash(input);
}

// Maps the key's first eight bytes to a slot and returns the split whose share of the weights
// contains it. Equal ids therefore land in the same split under the same config.
std::size_t training_split_index(const TrainingExportConfig& config, const Digest& split_key) {
    std::uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = (x << 8) | split_key[i];
    // Scales x / 2^64 to a slot from 0 to kBasisPoints - 1; the product needs more than 64 bits.
    // With 10000 basis points, x = 2^63 gives slot 5000.
    const auto slot = static_cast<std::uint64_t>((static_cast<unsigned __int128>(x) * kBasisPoints) >> 64);
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < config.splits.size(); ++i) {
        running += config.splits[i].weight;
        // The comparison is strict, so weights of 8000, 1000 and 1000 cover slots 0-7999,
        // 8000-8999 and 9000-9999, and a split of weight 0 is not chosen here.
        if (running > slot) return i;
    }
    return config.splits.size() - 1;  // validated weights sum to 10000
}

// False is not an error: the line parsed, but its outermost value is no object. An empty id_input
// after success means that there was no usable id, which callers must test separately.
Result<bool> scan_record_identity_input(std::string_view line, std::string_view id_field, std::string& id_input) {
    json::Reader reader(line, json::kDefaultDepthBudget);
    IdentityVisitor visitor(id_field, id_input);
    TRY(reader.visit(visitor));
    TRY(reader.end());
    return visitor.is_object;
}

Result<RecordIdentityScan> scan_record_identity(std::string_view line, std::string_view id_field) {
    std::string input;
    RecordIdentityScan scan;
    scan.is_object = TRY(scan_record_identity_input(line, id_field, input));
    if (!input.empty()) scan.id_digest = blake3::hash(input);
    return scan;
}

Result<SourceSnapshot> copy_source_snapshot(const fs::Fd& source, const fs::DirHandle& staging_dir) {
    // The copy and its hash must start at the source's first byte, wherever the descriptor stood
    // before.
    if (::lseek(source.get(), 0, SEEK_SET) < 0) return Error::last_os();
    fs::Fd snapshot = TRY(staging_dir.create_new_read_write(kSnapshotName, 0600));
    core::ContentIdHasher hasher(core::kJsonlRecordsetV1);
    const std::size_t threads = worker_pool::core_count();
    // Hashing the bytes as they are copied makes the id describe the snapshot, not a second read
    // of a source that may have changed in between.
    fs::CopyHashed copied = TRY(fs::copy_hashing(
        source, &snapshot, [&](std::string_view bytes) { hasher.update_parallel(bytes, threads); }, kMaxSourceBytes,
        "cannot snapshot training export source"));
    if (copied.over_limit)
        return core::raise(core::ConcurrentModificationError(
            "training export source grew beyond its byte limit while being snapshotted"));
    // Not synced: the copy is read back through the page cache and removed
    // before publication, and a crash leaves only staging that is swept.
    if (::lseek(snapshot.get(), 0, SEEK_SET) < 0) return Error::last_os();
    return SourceSnapshot{std::move(snapshot), hasher.content_id()};
}

std::optional<SelectedRecord> select_record(const JsonlSubsetRecipe& recipe, const json::Value& record,
                                            const Digest& id_digest) {
    // The record must match by content and also fall into the sample by its id digest. The
    // canonical digest is computed only for records that pass both.
    if (!recipe.matches(record) || !recipe.includes_sample(id_digest)) return std::nullopt;
    return SelectedRecord{id_digest, records::canonical_record_digest(record)};
}

namespace {

// The index line by line, through the reader that words every refusal.
Status index_exactly(const fs::Fd& snapshot, const TrainingSourceBinding& source, const JsonlSubsetRecipe* recipe,
                     const TrainingExportConfig& config, std::vector<IndexedTrainingRecord>& index,
                     std::vector<SelectedRecord>& selected, std::uint64_t& object_records) {
    // Starts from nothing, since a fast pass that gave up may have left a partial object count.
    index.clear();
    selected.clear();
    object_records = 0;
    TRY(fs::rewind(snapshot));
    records::JsonlLineReader lines(snapshot);
    for (;;) {
        // Taken before next(), so it marks where the line begins, not where it ends.
        const std::uint64_t start = lines.bytes();
        auto next = TRY(lines.next());
        if (!next) break;
        std::string_view line = next->text;
        // Tested before parsing, so bad encoding is reported as such and not as a JSON error.
        if (!utf8::is_valid(line))
            return utf8_error(line).context("training source changed after structural validation");
        if (records::is_blank_line(line)) continue;
        RecordIdentityScan scan =
            TRY_CTX(scan_record_identity(line, source.id_field), "training source changed after structural validation");
        if (!scan.is_object) return make_error("training source record is not an object");
        // Counted before selection, as in index_part, because the view binding is given the number
        // of objects it was chosen from.
        ++object_records;
        if (!scan.id_digest) return make_error("training source record has an invalid identity");
        if (recipe) {
            json::Value object = TRY_CTX(json::parse_data(line), "training source changed after structural validation");
            auto kept = select_record(*recipe, object, *scan.id_digest);
            if (!kept) continue;
            selected.push_back(*kept);
        }
        IndexedTrainingRecord record;
        record.id_digest = *scan.id_digest;
        record.split_key = training_split_key(config.seed, record.id_digest);
        record.offset = start;
        record.length = line.size();
        record.split_index = training_split_index(config, record.split_key);
        index.push_back(record);
        // Checked after each push, so reading stops at the first record over the limit.
        if (index.size() > kMaxBundleRecords) return make_error("training export exceeds the record limit");
    }
    return {};
}

}  // namespace

// recipe may be null, which keeps all records and leaves index.view empty. Entries come back in
// file order and still need order_training_records before shards are written.
Result<TrainingIndex> index_training_records(const fs::Fd& snapshot, const TrainingSourceBinding& source,
                                             const JsonlSubsetRecipe* recipe, const TrainingExportConfig& config) {
    TrainingIndex index;
    std::vector<SelectedRecord> selected;
    std::uint64_t object_records = 0;
    if (auto fast = index_in_parallel(snapshot, source, recipe, config, object_records)) {
        index.records = std::move(fast->first);
        selected = std::move(fast->second);
    } else {
        TRY(index_exactly(snapshot, source, recipe, config, index.records, selected, object_records));
    }
    // Built the same way after either pass, so the view does not depend on which one succeeded.
    if (recipe) index.view = TRY(JsonlSubsetViewBinding::create(source, *recipe, object_records, std::move(selected)));
    return index;
}

// Orders by split and then by key, so the order follows from the seed and ids, not from the file.
// write_training_shards needs the grouping: a record of an earlier split found later would stop
// its scan and be left out.
void order_training_records(std::vector<IndexedTrainingRecord>& records) {
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        if (a.split_index != b.split_index) return a.split_index < b.split_index;
        if (a.split_key != b.split_key) return a.split_key < b.split_key;
        return a.id_digest < b.id_digest;
    });
}

Result<std::vector<TrainingShard>> write_training_shards(const fs::Fd& snapshot, const fs::DirHandle& bundle_dir,
                                                         const std::vector<IndexedTrainingRecord>& records,
                                                         const TrainingExportConfig& config) {
    // Which records each shard holds follows from their lengths alone, so
    // the shards are planned first and then written on every core.
    struct Planned {
        std::size_t split_index;
        std::uint64_t index;  // within the split
        // Positions in records, with first included and last excluded.
        std::size_t first, last;
    };
    std::vector<Planned> plan;
    // One slot per configured split; a split without records keeps it unset and gets no directory.
    std::vector<std::optional<fs::DirHandle>> split_dirs(config.splits.size());
    std::size_t next = 0;
    for (std::size_t split_index = 0; split_index < config.splits.size(); ++split_index) {
        const std::size_t first = next;
        while (next < records.size() && records[next].split_index == split_index) ++next;
        if (first == next) continue;
        const std::string& split = config.splits[split_index].name;
        TRY(bundle_dir.mkdir(split, 0700));
        split_dirs[split_index] = TRY(bundle_dir.open_child_directory(split));
        std::uint64_t index = 0;
        for (std::size_t at = first; at != next; ++index) {
            // plan spans all splits, so the limit applies to the whole bundle. It is tested before
            // each new shard and before any shard file is written.
            if (plan.size() >= kMaxBundleShards) return make_error("training export exceeds 4096 shards");
            const std::size_t start = at;
            std::uint64_t count = 0;
            std::uint64_t bytes = 0;
            // The first record is taken unconditionally, so one longer than max_shard_bytes gets a
            // shard of its own and the loop still advances. With a limit of 100 bytes and lengths
            // 39, 49, 9 and 29, the sums are 40, 90 and 100; the fourth would make 130 and opens
            // the next shard.
            do {
                ++count;
                // The extra byte is the newline written after each record.
                bytes += records[at].length + 1;
                ++at;
            } while (at != next && count < config.max_shard_records &&
                     bytes + records[at].length + 1 <= config.max_shard_bytes);
            plan.push_back({split_index, index, start, at});
        }
    }

    const struct stat st = TRY(fs::fstat(snapshot));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto write_shard = [&](std::size_t i) -> Result<TrainingShard> {
        const Planned& p = plan[i];
        const std::string& split = config.splits[p.split_index].name;
        ShardWriter writer{TRY(split_dirs[p.split_index]->create_new(shard_file_name(p.index), 0600))};
        std::uint64_t bytes = 0;
        for (std::size_t at = p.first; at != p.last; ++at) {
            const IndexedTrainingRecord& record = records[at];
            // Subtracting from size avoids an overflow in offset + length. With a size of 100,
            // offset 90 and length 20 fail, because only 10 bytes remain.
            if (record.offset > size || record.length > size - record.offset) return Error::os(EIO);
            TRY(writer.copy(snapshot, record.offset, record.length));
            TRY(writer.write("\n"));
            bytes += record.length + 1;
        }
        // Must come before shard_id(), which would otherwise miss the bytes still in the buffer.
        TRY(writer.finish());
        return TrainingShard{shard_path(split, p.index), split, p.index, p.last - p.first, bytes, writer.shard_id()};
    };
    // Each shard has its own file and buffer, and the snapshot is read by offset, so the workers
    // share no file position.
    std::vector<TrainingShard> shards = TRY(worker_pool::try_parallel_map<TrainingShard>(
        worker_pool::core_count(), plan.size(), write_shard, "cannot start training shard writers"));
    // finish() has synced the contents of the shards; syncing their directories makes the file
    // names durable too, before the caller publishes the bundle.
    for (const std::optional<fs::DirHandle>& dir : split_dirs)
        if (dir) TRY(dir->fsync());
    return shards;
}

}  // namespace vostrel_core::training
