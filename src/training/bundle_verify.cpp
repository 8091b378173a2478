#include "training/bundle_verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_set>

#include "core/identity.hpp"
#include "platform/fs/attributes.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"
#include "platform/worker_pool.hpp"
#include "records/digest_set.hpp"
#include "records/lines.hpp"
#include "training/record_index.hpp"
#include "training/record_keys.hpp"

namespace vostrel_core::training {
namespace {

constexpr std::size_t kMaxSplitDirectories = 16;
constexpr std::uint64_t kMaxShardFileBytes = 1073741824;
// A shard line: a record within the JSONL line limit and its LF.
constexpr std::size_t kMaxRecordLine = records::kMaxLineBytes + 1;

struct OrderKey {
    Digest split_key;
    Digest id_digest;
    auto operator<=>(const OrderKey&) const = default;
};

// What one worker found in its part of a shard: the order keys and the
// view's selections, or that the exact check must word a refusal.
struct ShardPart {
    std::vector<OrderKey> keys;
    std::vector<SelectedRecord> selected;
    bool irregular = false;
};

ShardPart check_shard_part(std::string_view part, const TrainingBundleManifest& manifest, std::string_view split) {
    ShardPart out;
    RecordKeyLanes lanes(manifest.config.seed);
    bool elsewhere = false;  // a record whose key belongs to another split
    auto take_keys = [&] {
        for (const RecordKeyLanes::Keys& keys : lanes.hash()) {
            if (manifest.config.splits[training_split_index(manifest.config, keys.split_key)].name != split)
                elsewhere = true;
            out.keys.push_back({keys.split_key, keys.id_digest});
        }
    };
    records::for_each_line(part, 1, [&](const records::JsonlLine& l) {
        if (out.irregular) return;
        std::string_view line = l.raw;
        out.irregular = true;
        if (line.size() > kMaxRecordLine || line.back() != '\n') return;
        line.remove_suffix(1);
        // The reader refuses text that is not UTF-8; the exact check words it.
        if (!line.empty() && line.back() == '\r') return;
        std::string& id_input = lanes.input();
        auto is_object = scan_record_identity_input(line, manifest.source.id_field, id_input);
        if (!is_object || !*is_object || id_input.empty()) return;
        if (manifest.view) {
            auto object = json::parse_data(line);
            if (!object) return;
            auto kept = select_record(manifest.view->recipe, *object, blake3::hash(id_input));
            if (!kept) return;
            out.selected.push_back(*kept);
        }
        if (lanes.push()) take_keys();
        out.irregular = false;
    });
    take_keys();
    out.irregular = out.irregular || elsewhere;
    return out;
}

class Verifier {
public:
    Verifier(const TrainingBundleManifest& manifest, std::string_view manifest_bytes)
        : manifest_(manifest), manifest_bytes_(manifest_bytes) {
        for (const TrainingShard& shard : manifest.shards) {
            expected_.emplace(shard.path, &shard);
            expected_splits_.insert(shard.split);
        }
    }

    Status run(const fs::DirHandle& bundle_dir) {
        TRY(walk(bundle_dir));
        return finish();
    }

    // The walk with every shard's content checked at once, one shard to a
    // core: true when the bundle passed, false when anything is off and the
    // exact walk must word it.
    bool run_all_shards_at_once(const fs::DirHandle& bundle_dir) {
        defer_shards_ = true;
        if (!walk(bundle_dir)) return false;
        auto checked = worker_pool::try_parallel_map<ShardContent>(
            worker_pool::core_count(), deferred_.size(),
            [&](std::size_t i) -> Result<ShardContent> { return check_shard_alone(deferred_[i]); },
            "cannot start training shard checkers");
        if (!checked) return false;
        ids_.reserve(std::min<std::uint64_t>(manifest_.records, kMaxBundleRecords));
        for (std::size_t i = 0; i < deferred_.size(); ++i) {
            ShardContent& content = (*checked)[i];
            if (content.irregular) return false;
            // The inserts miss the cache: the slot of a digest a few ahead is loaded meanwhile.
            constexpr std::size_t kAhead = 8;
            const std::vector<OrderKey>& keys = content.keys;
            for (std::size_t k = 0; k < keys.size(); ++k) {
                if (k + kAhead < keys.size()) ids_.prefetch(keys[k + kAhead].id_digest);
                if (!ids_.insert(keys[k].id_digest)) return false;
            }
            const Deferred& shard = deferred_[i];
            if (!ranges_
                     .emplace(std::pair(shard.split, shard.descriptor->index),
                              std::pair(content.keys.front(), content.keys.back()))
                     .second)
                return false;
            selected_.insert(selected_.end(), content.selected.begin(), content.selected.end());
        }
        return finish().ok();
    }

private:
    // Shards are opened again by the checkers, so that no more than the
    // split directories stay open however many shards there are.
    struct Deferred {
        const fs::DirHandle* dir;
        std::string name;
        const TrainingShard* descriptor;
        std::string split;
    };
    struct ShardContent {
        std::vector<OrderKey> keys;
        std::vector<SelectedRecord> selected;
        bool irregular = true;
    };

    // One shard read and checked on the calling thread.
    ShardContent check_shard_alone(const Deferred& shard) const {
        ShardContent out;
        const TrainingShard& descriptor = *shard.descriptor;
        auto file = open_entry_direct(*shard.dir, shard.name, "training shard");
        if (!file) return out;
        core::ContentIdHasher hasher(core::kTrainingShard);
        records::JsonlBatchReader reader(*file, nullptr, records::BatchSize::for_one_thread);
        std::uint64_t bytes = 0;
        for (;;) {
            auto batch = reader.next();
            if (!batch || (*batch && (*batch)->overlong_next)) return out;
            if (!*batch) break;
            const std::string_view lines = (*batch)->lines;
            bytes += lines.size();
            if (bytes > descriptor.bytes) return out;
            hasher.update(lines);
            ShardPart part = check_shard_part(lines, manifest_, shard.split);
            if (part.irregular) return out;
            for (const OrderKey& key : part.keys) {
                if (!out.keys.empty() && !(out.keys.back() < key)) return out;
                out.keys.push_back(key);
                if (out.keys.size() > descriptor.records) return out;
            }
            out.selected.insert(out.selected.end(), part.selected.begin(), part.selected.end());
        }
        if (bytes != descriptor.bytes || out.keys.size() != descriptor.records || out.keys.empty() ||
            hasher.content_id() != descriptor.shard_id)
            return out;
        out.irregular = false;
        return out;
    }

    Status walk(const fs::DirHandle& bundle_dir) {
        auto reader = fs::DirReader::open_at(bundle_dir.fd());
        if (!reader.ok()) return std::move(reader).error().context("cannot read training bundle directory");
        for (;;) {
            auto entry = TRY_CTX(reader->next(), "cannot read training bundle directory");
            if (!entry) break;
            TRY(top_level(bundle_dir, entry->name));
        }
        return {};
    }

    Status top_level(const fs::DirHandle& dir, const std::string& name) {
        if (name == kManifestFileName) {
            fs::Fd file = TRY(open_entry_direct(dir, name, "training bundle manifest"));
            std::string bytes = TRY(fs::read_bounded(file, kMaxManifestBytes));
            if (bytes != manifest_bytes_) return make_error("training bundle manifest changed during verification");
            manifest_seen_ = true;
            return {};
        }
        if (!utf8::is_valid(name)) return make_error("training bundle path is not UTF-8");
        if (!expected_splits_.contains(name) || seen_splits_.contains(name))
            return make_error("training bundle contains an unexpected directory");
        seen_splits_.insert(name);
        if (opened_splits_ == kMaxSplitDirectories) return make_error("training bundle contains too many directories");
        ++opened_splits_;
        fs::DirHandle opened = TRY_CTX(dir.open_child_directory(name), "cannot open training split directory");
        // Deferred shards are opened again later, so their directory stays.
        if (defer_shards_) split_dirs_.push_back(std::move(opened));
        const fs::DirHandle& split_dir = defer_shards_ ? split_dirs_.back() : opened;
        std::uint64_t allowed = 0;
        for (const TrainingShard& shard : manifest_.shards) allowed += shard.split == name;
        allowed = std::min<std::uint64_t>(allowed, kMaxBundleShards);
        fs::DirReader reader = TRY(fs::DirReader::open_at(split_dir.fd()));
        std::uint64_t yielded = 0;
        for (;;) {
            auto entry = TRY(reader.next());
            if (!entry) break;
            if (!utf8::is_valid(entry->name)) return make_error("training shard path is not UTF-8");
            if (yielded == allowed) return make_error("training bundle contains unexpected shard files");
            ++yielded;
            TRY(shard(split_dir, name, entry->name));
        }
        return {};
    }

    Status shard(const fs::DirHandle& dir, const std::string& split, const std::string& name) {
        const std::string path = split + "/" + name;
        auto where = expected_.find(path);
        if (where == expected_.end()) return make_error("training bundle contains an unexpected shard");
        if (!seen_paths_.insert(path).second) return make_error("training bundle contains duplicate shard paths");
        const TrainingShard& descriptor = *where->second;
        fs::Fd file = TRY(open_entry_direct(dir, name, "training shard"));
        struct stat st = TRY_CTX(fs::fstat(file), "cannot inspect training shard");
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const Error mismatch = make_error("training shard does not match its manifest descriptor");
        if (size != descriptor.bytes || descriptor.bytes > kMaxShardFileBytes) return mismatch;
        if (total_bytes_ > UINT64_MAX - size) return make_error("training bundle byte count overflow");
        total_bytes_ += size;
        if (total_bytes_ > kMaxBundleBytes) return make_error("training bundle exceeds its aggregate byte limit");

        if (defer_shards_) {
            deferred_.push_back({&dir, name, &descriptor, split});
            return {};
        }
        if (shard_in_parallel(file, descriptor, split)) return {};

        // The exact check, line by line, words what is wrong.
        TRY(fs::rewind(file));
        core::ContentIdHasher hasher(core::kTrainingShard);
        records::JsonlLineReader lines(file);
        std::uint64_t bytes = 0;
        std::uint64_t records = 0;
        std::optional<OrderKey> first;
        std::optional<OrderKey> last;
        for (;;) {
            auto next = lines.next();
            if (!next) {
                if (next.error().has_os_error()) return std::move(next).error();
                // Longer than any record line a shard may hold.
                return make_error("training shard contains an invalid JSONL record");
            }
            if (!*next) break;
            std::string_view line = (*next)->raw;
            bytes += line.size();
            if (bytes > descriptor.bytes) return make_error("training shard exceeds its declared byte count");
            if (line.size() > kMaxRecordLine || line.back() != '\n')
                return make_error("training shard contains an invalid JSONL record");
            hasher.update(line);
            if (++records > descriptor.records) return make_error("training shard exceeds its declared record count");
            line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r')
                return make_error("training shard does not use canonical LF JSONL framing");
            if (!utf8::is_valid(line))
                return make_error(utf8::invalid_sequence_message(line))
                    .context("training shard contains non-UTF-8 record data");
            RecordIdentityScan scan =
                TRY_CTX(scan_record_identity(line, manifest_.source.id_field), "training shard contains invalid JSON");
            if (!scan.is_object) return make_error("training shard record is not an object");
            if (!scan.id_digest) return make_error("training shard record has an invalid identity");
            if (!ids_.insert(*scan.id_digest))
                return make_error("training bundle contains duplicate record identifiers");
            OrderKey key{training_split_key(manifest_.config.seed, *scan.id_digest), *scan.id_digest};
            if (manifest_.config.splits[training_split_index(manifest_.config, key.split_key)].name != split)
                return make_error("training shard record is assigned to the wrong split");
            if (last && !(*last < key)) return make_error("training shard records are not in deterministic order");
            if (manifest_.view) {
                json::Value object = TRY_CTX(json::parse_data(line), "training shard contains invalid JSON");
                auto kept = select_record(manifest_.view->recipe, object, *scan.id_digest);
                if (!kept) return make_error("training shard record does not match its subset recipe");
                selected_.push_back(*kept);
            }
            if (!first) first = key;
            last = key;
        }
        if (bytes != descriptor.bytes || records != descriptor.records || hasher.content_id() != descriptor.shard_id)
            return mismatch;
        if (records == 0) return make_error("training shard contains no records");
        if (!ranges_.emplace(std::pair(split, descriptor.index), std::pair(*first, *last)).second)
            return make_error("training bundle contains duplicate shard order ranges");
        return {};
    }

    // The shard checked on every core, batch by batch: true when it passed,
    // false when the exact check must run instead; nothing is kept then.
    bool shard_in_parallel(const fs::Fd& file, const TrainingShard& descriptor, const std::string& split) {
        core::ContentIdHasher hasher(core::kTrainingShard);
        records::DigestSet shard_ids;
        std::vector<OrderKey> keys;
        std::vector<SelectedRecord> selected;
        std::uint64_t bytes = 0;
        auto merge = [&](ShardPart& part, std::uint64_t part_bytes) {
            bytes += part_bytes;
            if (part.irregular || bytes > descriptor.bytes) return false;
            for (const OrderKey& key : part.keys) {
                if (ids_.contains(key.id_digest) || !shard_ids.insert(key.id_digest)) return false;
                if (!keys.empty() && !(keys.back() < key)) return false;
                keys.push_back(key);
                if (keys.size() > descriptor.records) return false;
            }
            selected.insert(selected.end(), part.selected.begin(), part.selected.end());
            return true;
        };
        const bool read = records::scan_batches_in_parallel<ShardPart>(
            file, worker_pool::core_count(),
            [&](std::string_view part) { return check_shard_part(part, manifest_, split); },
            [&](std::string_view lines) { hasher.update(lines); }, merge);
        if (!read) return false;
        if (bytes != descriptor.bytes || keys.size() != descriptor.records || keys.empty() ||
            hasher.content_id() != descriptor.shard_id)
            return false;
        if (ranges_.contains(std::pair(split, descriptor.index))) return false;
        for (const OrderKey& key : keys) ids_.insert(key.id_digest);
        selected_.insert(selected_.end(), selected.begin(), selected.end());
        ranges_.emplace(std::pair(split, descriptor.index), std::pair(keys.front(), keys.back()));
        return true;
    }

    Status finish() {
        if (!manifest_seen_ || seen_paths_.size() != expected_.size() ||
            seen_splits_.size() != expected_splits_.size() || total_bytes_ != manifest_.bytes)
            return make_error("training bundle files do not match its manifest");
        std::map<std::string, OrderKey, std::less<>> previous;
        for (const TrainingShard& shard : manifest_.shards) {
            auto range = ranges_.find(std::pair(shard.split, shard.index));
            if (range == ranges_.end()) return make_error("training bundle is missing a verified shard order range");
            auto before = previous.find(shard.split);
            if (before != previous.end() && !(before->second < range->second.first))
                return make_error("training bundle records are not in deterministic order");
            previous.insert_or_assign(shard.split, range->second.second);
        }
        if (manifest_.view) {
            const JsonlSubsetViewBinding& view = *manifest_.view;
            JsonlSubsetViewBinding rebuilt = TRY(JsonlSubsetViewBinding::create(
                manifest_.source, view.recipe, view.source_records, std::move(selected_)));
            if (rebuilt != view) return make_error("training bundle records do not match its subset view");
        }
        return {};
    }

    const TrainingBundleManifest& manifest_;
    std::string_view manifest_bytes_;
    std::map<std::string, const TrainingShard*, std::less<>> expected_;
    std::set<std::string, std::less<>> expected_splits_;
    std::set<std::string, std::less<>> seen_splits_;
    std::set<std::string, std::less<>> seen_paths_;
    records::DigestSet ids_;
    std::vector<SelectedRecord> selected_;
    std::map<std::pair<std::string, std::uint64_t>, std::pair<OrderKey, OrderKey>> ranges_;
    std::uint64_t total_bytes_ = 0;
    std::size_t opened_splits_ = 0;
    bool manifest_seen_ = false;
    bool defer_shards_ = false;
    std::vector<Deferred> deferred_;
    std::deque<fs::DirHandle> split_dirs_;
};

}  // namespace

Result<fs::Fd> open_entry_direct(const fs::DirHandle& dir, std::string_view name, std::string_view label) {
    fs::Fd fd = TRY_CTX(dir.open_read_entry(name, {.no_follow = true, .non_blocking = true}),
                        "cannot open " + std::string(label));
    struct stat st = TRY_CTX(fs::fstat(fd), "cannot inspect " + std::string(label));
    if (!S_ISREG(st.st_mode)) return make_error(std::string(label) + " must be a direct regular filesystem object");
    return fd;
}

Status verify_bundle_files(const fs::DirHandle& bundle_dir, const TrainingBundleManifest& manifest,
                           std::string_view manifest_bytes) {
    // Shards are independent but for their identities and order, so all of
    // them are read at once; whatever fails is found again by the exact walk.
    if (Verifier(manifest, manifest_bytes).run_all_shards_at_once(bundle_dir)) return {};
    Verifier verifier(manifest, manifest_bytes);
    return verifier.run(bundle_dir);
}

}  // namespace vostrel_core::training
