/*
 * Builds, checks, compares, hashes and loads the inventory document in its two schema versions.
 * from_parts sorts and cross-checks the lists and computes the summary; from_parts_v2 runs it and
 * then ties its lists to one digest record per enumerated file. from_json decodes into a wire
 * struct, trying schema 1 and then schema 2, and rebuilds through those same constructors, so a
 * loaded document meets the same rules as a scanned one. to_json and serialized_size share one
 * writer, while content_id feeds a reduced payload to a hasher. The load functions put a bounded
 * read and a UTF-8 check before from_json.
 */
#include "snapshot/inventory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <unordered_map>
#include <unordered_set>

#include "core/identity.hpp"
#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/image/dct.hpp"
#include "platform/image/image.hpp"
#include "platform/json/int128.hpp"
#include "platform/json/record.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/posix.hpp"
#include "platform/utf8.hpp"
#include "platform/worker_pool.hpp"

namespace vostrel_core::snapshot {

namespace {

using snapshot::FileRecord;

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// Stores a shared string as plain JSON text. Reading allocates a new string for each value, so
// records that shared one root text when scanned no longer share it after loading.
struct SharedTextCodec {
    static Status read(json::Reader& r, SharedText& out) {
        std::string text;
        TRY(json::Codec<std::string>::read(r, text));
        out = std::make_shared<const std::string>(std::move(text));
        return {};
    }
    // A null pointer is written as an empty string, which matches InventoryRecord::operator==
    // treating the two as equal.
    static void write(json::Writer& w, const SharedText& v) { w.string(v ? *v : std::string()); }
};

}  // namespace

namespace {

using json::Absent;
using json::field;

constexpr auto finding_fields() {
    return json::fields(field<&InventoryFinding::code>("code"), field<&InventoryFinding::message>("message"),
                        field<&InventoryFinding::sample_ids>("sample_ids"),
                        field<&InventoryFinding::severity>("severity"));
}

// The full stored form of a record. A new member has to be added here to survive a save and load,
// in operator== to be compared, and in identity_record_fields only if it should alter the content
// ID.
constexpr auto record_fields() {
    using R = InventoryRecord;
    return json::fields(
        field<&R::channels>("channels", Absent::null), field<&R::content_hash>("content_hash"),
        field<&R::decode_error>("decode_error", Absent::null), field<&R::height>("height", Absent::null),
        field<&R::label>("label"), field<&R::logical_path>("logical_path"),
        field<&R::media_format>("media_format", Absent::null), field<&R::mtime_ns, json::I128Codec>("mtime_ns"),
        field<&R::perceptual_hash>("perceptual_hash", Absent::null), field<&R::relative_path>("relative_path"),
        field<&R::size>("size"), field<&R::snapshot, SharedTextCodec>("snapshot"), field<&R::split>("split"),
        field<&R::width>("width", Absent::null));
}

// The twelve members an inventory identity takes from each record.
constexpr auto identity_record_fields() {
    using R = InventoryRecord;
    // Leaves out mtime_ns and snapshot, so records scanned from a copy of the dataset under
    // another root, with other modification times, give the same identity payload. Adding,
    // removing or renaming a member here changes the content ID of inventories that have records.
    return json::fields(field<&R::channels>("channels", Absent::null), field<&R::content_hash>("content_hash"),
                        field<&R::decode_error>("decode_error", Absent::null),
                        field<&R::height>("height", Absent::null), field<&R::label>("label"),
                        field<&R::logical_path>("logical_path"), field<&R::media_format>("media_format", Absent::null),
                        field<&R::perceptual_hash>("perceptual_hash", Absent::null),
                        field<&R::relative_path>("relative_path"), field<&R::size>("size"), field<&R::split>("split"),
                        field<&R::width>("width", Absent::null));
}

constexpr auto inventory_summary_fields() {
    using S = InventorySummary;
    return json::fields(field<&S::enumerated_files>("enumerated_files"), field<&S::failed_files>("failed_files"),
                        field<&S::findings>("findings"), field<&S::records>("records"),
                        field<&S::supported_files>("supported_files"),
                        field<&S::unsupported_files>("unsupported_files"));
}

constexpr std::string_view kFindingName = "InventoryFinding";
constexpr std::string_view kRecordName = "InventoryRecord";
constexpr std::string_view kIdentityRecordName = "IdentityRecord";
constexpr std::string_view kInventorySummaryName = "InventorySummary";

using FindingCodec = json::TableOf<InventoryFinding, finding_fields, kFindingName>;
using RecordCodec = json::TableOf<InventoryRecord, record_fields, kRecordName>;
using IdentityRecordCodec = json::TableOf<InventoryRecord, identity_record_fields, kIdentityRecordName>;
using InventorySummaryCodec = json::TableOf<InventorySummary, inventory_summary_fields, kInventorySummaryName>;

// Records, unsupported paths and file records each count toward the
// enumerated files, so a list past that bound is refused while it is read.
const json::ListLimit kEntryList{
    {kMaxInventoryEntries, "inventory exceeds " + count_text(kMaxInventoryEntries) + " entries"}};

using FindingsCodec = json::ListOf<FindingCodec>;
using RecordsCodec = json::ListOf<RecordCodec, kEntryList>;
using IdentityRecordsCodec = json::ListOf<IdentityRecordCodec>;
using FilesCodec = json::ListOf<json::Codec<FileRecord>, kEntryList>;
using PathsCodec = json::ListOf<json::Codec<std::string>, kEntryList>;

// Decoding target for schema 1. It holds the document as read, before any cross-check; from_json
// then moves its lists into from_parts.
struct InventoryV1Wire {
    std::string namespace_;
    std::vector<InventoryFinding> findings;
    std::vector<InventoryRecord> records;
    SharedText root;
    // Starts at 0, which neither schema accepts.
    std::uint8_t schema_version = 0;
    InventorySummary summary;
    std::vector<std::string> unsupported_paths;
    static constexpr std::string_view kJsonName = "InventoryV1Wire";
    static constexpr auto json_fields() {
        using W = InventoryV1Wire;
        // The keys and their order follow what write_document emits for schema 1, so the two must
        // be changed together.
        return json::fields(field<&W::namespace_>("namespace"), field<&W::findings, FindingsCodec>("findings"),
                            field<&W::records, RecordsCodec>("records"), field<&W::root, SharedTextCodec>("root"),
                            field<&W::schema_version>("schema_version"),
                            field<&W::summary, InventorySummaryCodec>("summary"),
                            field<&W::unsupported_paths, PathsCodec>("unsupported_paths"));
    }
};

// Decoding target for schema 2, which adds adapter, coverage and files to the schema 1 members.
// from_json compares the first two with the values the rebuilt inventory sets for itself.
struct InventoryV2Wire {
    std::string namespace_;
    std::string adapter;
    std::string coverage;
    std::vector<FileRecord> files;
    std::vector<InventoryFinding> findings;
    std::vector<InventoryRecord> records;
    SharedText root;
    std::uint8_t schema_version = 0;
    InventorySummary summary;
    std::vector<std::string> unsupported_paths;
    static constexpr std::string_view kJsonName = "InventoryV2Wire";
    static constexpr auto json_fields() {
        using W = InventoryV2Wire;
        // Follows the order write_document uses when the schema version is not 1.
        return json::fields(field<&W::namespace_>("namespace"), field<&W::adapter>("adapter"),
                            field<&W::coverage>("coverage"), field<&W::files, FilesCodec>("files"),
                            field<&W::findings, FindingsCodec>("findings"), field<&W::records, RecordsCodec>("records"),
                            field<&W::root, SharedTextCodec>("root"), field<&W::schema_version>("schema_version"),
                            field<&W::summary, InventorySummaryCodec>("summary"),
                            field<&W::unsupported_paths, PathsCodec>("unsupported_paths"));
    }
};

// Compares only the path, so records with the same path count as equal and end up side by side
// after sorting, where from_parts detects them.
bool record_less(const InventoryRecord& a, const InventoryRecord& b) { return a.relative_path < b.relative_path; }

// A stored document is already in order: checking is cheaper than sorting.
template <class T, class Less>
void sort_stably(std::vector<T>& items, Less less) {
    if (!std::is_sorted(items.begin(), items.end(), less)) std::stable_sort(items.begin(), items.end(), less);
}

// Each item's file record, found in one forward walk over files sorted by
// path; check() false means the two disagree.
template <class Item, class PathOf, class Check>
Status match_files(const std::vector<FileRecord>& files, const std::vector<Item>& items, const char* missing,
                   PathOf path_of, Check check) {
    // The iterator only moves forward, so the cost is linear in both lists, and items must be
    // sorted by the same byte order as files. With files a, b, c and items a, c, the walk stops at
    // a, skips b and stops at c.
    auto file = files.begin();
    for (const Item& item : items) {
        const std::string& path = path_of(item);
        while (file != files.end() && file->relative_path < path) ++file;
        // Passing the place where the path would be means no file has it, because files is sorted.
        // The iterator is not advanced after a match, so a repeated item would match the same file
        // again; the callers rule out duplicates beforehand.
        if (file == files.end() || file->relative_path != path) return make_error(missing);
        if (!check(*file, item)) return make_error("media record does not match its generic file fact");
    }
    return {};
}

// Orders by code, then sample IDs, then message. Severity is not compared, so findings that differ
// only in severity keep their given order, and from_json accepts either order of them.
bool findings_less(const InventoryFinding& a, const InventoryFinding& b) {
    if (a.code != b.code) return a.code < b.code;
    if (a.sample_ids != b.sample_ids)
        return std::lexicographical_compare(a.sample_ids.begin(), a.sample_ids.end(), b.sample_ids.begin(),
                                            b.sample_ids.end());
    return a.message < b.message;
}

}  // namespace

bool InventoryRecord::operator==(const InventoryRecord& o) const {
    // Maps a null pointer to empty text, so comparing never dereferences null and a missing
    // snapshot equals an empty one.
    auto text = [](const SharedText& t) -> std::string_view { return t ? std::string_view(*t) : std::string_view(); };
    return channels == o.channels && content_hash == o.content_hash && decode_error == o.decode_error &&
           height == o.height && label == o.label && logical_path == o.logical_path && media_format == o.media_format &&
           mtime_ns == o.mtime_ns && perceptual_hash == o.perceptual_hash && relative_path == o.relative_path &&
           size == o.size && text(snapshot) == text(o.snapshot) && split == o.split && width == o.width;
}

json::Value InventoryRecord::to_value() const { return json::to_value<InventoryRecord, RecordCodec>(*this); }
json::Value InventorySummary::to_value() const {
    return json::to_value<InventorySummary, InventorySummaryCodec>(*this);
}

// Compares the root by its text. Dereferencing both pointers relies on from_parts having refused a
// null root.
bool DatasetInventory::operator==(const DatasetInventory& o) const {
    return adapter_ == o.adapter_ && coverage_ == o.coverage_ && files_ == o.files_ && findings_ == o.findings_ &&
           records_ == o.records_ && *root_ == *o.root_ && schema_version_ == o.schema_version_ &&
           summary_ == o.summary_ && unsupported_paths_ == o.unsupported_paths_;
}

// Sample IDs are relative paths, held to the same canonical rule as record paths. An empty list is
// accepted.
Result<InventoryFinding> InventoryFinding::create(std::string_view code, std::string_view severity, std::string message,
                                                  std::vector<std::string> sample_ids) {
    if (code.empty() || message.empty()) return make_error("inventory finding code and message must not be empty");
    if (severity != "error" && severity != "warning" && severity != "info")
        return make_error("inventory finding severity is invalid");
    for (const std::string& id : sample_ids) TRY(validate_relative_path(id));
    // unique drops only adjacent repeats, so the sort has to come first: b, a, b becomes a, b, b
    // and then a, b.
    std::sort(sample_ids.begin(), sample_ids.end());
    sample_ids.erase(std::unique(sample_ids.begin(), sample_ids.end()), sample_ids.end());
    return InventoryFinding{std::string(code), std::move(message), std::move(sample_ids), std::string(severity)};
}

// Parses relative_path again and requires split, label and logical_path to agree with the result,
// so the three derived members cannot drift from the path. A path with an unsupported extension is
// refused here even when its layout is right.
Status validate_record(const InventoryRecord& record) {
    ParsedImagePath parsed = TRY(parse_imagefolder_path(record.relative_path));
    if (!parsed.supported || record.split != parsed.split || record.label != parsed.label ||
        record.logical_path != parsed.logical_path)
        return make_error("inventory record does not match its ImageFolder path");
    // A BLAKE3 digest of 32 bytes gives 64 hex characters.
    if (!core::is_lower_hex(record.content_hash, 64))
        return make_error("inventory content hash must be 64 lowercase hex characters");
    // The perceptual hash is optional and is checked only when present; 16 hex characters hold 64
    // bits.
    if (record.perceptual_hash && !core::is_lower_hex(*record.perceptual_hash, 16))
        return make_error("inventory perceptual hash must be 16 lowercase hex characters");
    return {};
}

// Builds a schema 1 inventory. The lists may arrive in any order and are sorted here; duplicates
// and contradictions are refused, not repaired. enumerated_files comes from the caller because
// schema 1 may count files that appear in neither list.
Result<DatasetInventory> DatasetInventory::from_parts(SharedText root, std::vector<InventoryRecord> records,
                                                      std::vector<InventoryFinding> findings,
                                                      std::vector<std::string> unsupported_paths,
                                                      std::uint64_t enumerated_files) {
    if (!root || root->empty()) return make_error("inventory root must not be empty");
    if (enumerated_files > kMaxInventoryEntries)
        return make_error("inventory exceeds " + count_text(kMaxInventoryEntries) + " entries");
    // Sorting comes before the uniqueness check below, which compares only neighbours.
    sort_stably(records, record_less);
    for (const auto& record : records) TRY(validate_record(record));
    for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i - 1].relative_path == records[i].relative_path)
            return make_error("inventory record paths must be unique");
    sort_stably(unsupported_paths, std::less<>());
    for (const auto& path : unsupported_paths) TRY(validate_relative_path(path));
    for (std::size_t i = 1; i < unsupported_paths.size(); ++i)
        if (unsupported_paths[i - 1] == unsupported_paths[i])
            return make_error("unsupported inventory paths must be unique");
    if (!unsupported_paths.empty()) {
        // The set holds views into the strings of records, so records must not be sorted, resized
        // or moved while it is in use. The block ends before records is moved into the inventory.
        std::unordered_set<std::string_view> record_paths;
        record_paths.reserve(records.size());
        for (const auto& record : records) record_paths.insert(record.relative_path);
        for (const auto& path : unsupported_paths)
            if (record_paths.contains(path))
                return make_error("inventory paths cannot be both supported and unsupported");
    }
    // A sum below the count is allowed, since a schema 1 scan reports a badly laid out image only
    // as a finding. With 10 files, 7 records, 2 unsupported paths and 1 such image, 9 is not
    // greater than 10 and passes.
    if (records.size() + unsupported_paths.size() > enumerated_files)
        return make_error("inventory summary is inconsistent with its entries");
    sort_stably(findings, findings_less);

    DatasetInventory inventory;
    std::uint64_t failed = 0;
    // Counts findings, not distinct paths, and only these two codes. A skipped decode or an
    // unexpected channel count leaves failed_files unchanged.
    for (const auto& f : findings)
        if (f.code == kInvalidLayout || f.code == kImageDecodeFailed) ++failed;
    inventory.files_.reserve(records.size());
    for (const auto& record : records) {
        // In schema 1 the file list is derived from the records, so it does not cover unsupported
        // paths. from_parts_v2 replaces it with the full list.
        FileRecord file{record.content_hash, record.relative_path, record.size};
        TRY(file.validate());
        inventory.files_.push_back(std::move(file));
    }
    inventory.coverage_ = "supported_media_v1";
    // The sizes must be read before the moves below empty the lists. records.size() fills both
    // records and supported_files, as each record is a supported file.
    inventory.summary_ = InventorySummary{enumerated_files, failed,         findings.size(),
                                          records.size(),   records.size(), unsupported_paths.size()};
    inventory.findings_ = std::move(findings);
    inventory.records_ = std::move(records);
    inventory.unsupported_paths_ = std::move(unsupported_paths);
    inventory.root_ = std::move(root);
    inventory.schema_version_ = 1;
    return inventory;
}

// Builds a schema 2 inventory, in which every enumerated file has a digest and is either a media
// record or an unsupported path. The shared rules are left to from_parts, and its schema 1
// coverage, files and version are overwritten at the end.
Result<DatasetInventory> DatasetInventory::from_parts_v2(SharedText root, std::vector<FileRecord> files,
                                                         std::vector<InventoryRecord> records,
                                                         std::vector<InventoryFinding> findings,
                                                         std::vector<std::string> unsupported_paths,
                                                         std::uint64_t enumerated_files) {
    // Normalizing gives the sorted, unique list that match_files needs and makes the count below a
    // count of distinct paths.
    files = TRY(snapshot::normalize_file_records(std::move(files)));
    if (files.size() != enumerated_files)
        return make_error("schema-2 inventory must contain one file fact per enumerated file");
    // The lists are moved away here, so the later checks read them from inventory, where they are
    // also sorted.
    DatasetInventory inventory = TRY(from_parts(std::move(root), std::move(records), std::move(findings),
                                                std::move(unsupported_paths), enumerated_files));
    // Files, records and unsupported paths are all sorted by path and unique,
    // so each list is matched against the files in one forward walk.
    TRY(match_files(
        files, inventory.records_, "media record is missing its generic file fact",
        [](const InventoryRecord& r) -> const std::string& { return r.relative_path; },
        [](const FileRecord& file, const InventoryRecord& record) {
            // Size and digest are held both in the record and in the file entry, so the two copies
            // must agree.
            return file.size == record.size && file.content_hash == record.content_hash;
        }));
    TRY(match_files(
        files, inventory.unsupported_paths_, "unsupported path is missing its generic file fact",
        [](const std::string& path) -> const std::string& { return path; },
        [](const FileRecord&, const std::string&) { return true; }));
    // The lists are unique, disjoint and contained in files by now, and files has enumerated_files
    // entries. Equal counts therefore prove that no file is left unclassified: 3 files need, for
    // example, 2 records and 1 unsupported path, while 2 records alone fail.
    if (enumerated_files != inventory.records_.size() + inventory.unsupported_paths_.size())
        return make_error("every schema-2 file must have exactly one adapter classification");
    inventory.coverage_ = "all_files_v2";
    inventory.files_ = std::move(files);
    inventory.schema_version_ = 2;
    return inventory;
}

namespace {

// The single writer of the stored form, used for both measuring and writing, so the two passes
// yield the same bytes. Its keys must stay in step with InventoryV1Wire and InventoryV2Wire.
void write_document(json::Sink& sink, const DatasetInventory& inv) {
    json::Writer w(sink, json::Layout::pretty);
    w.begin_object();
    w.key("namespace");
    w.string("vostrel");
    // Schema 1 has no place for these three members. Its file list repeats facts already in the
    // records, and from_parts derives it again on load.
    if (inv.schema_version() != 1) {
        w.key("adapter");
        w.string(inv.adapter());
        w.key("coverage");
        w.string(inv.coverage());
        w.key("files");
        FilesCodec::write(w, inv.files());
    }
    w.key("findings");
    FindingsCodec::write(w, inv.findings());
    w.key("records");
    RecordsCodec::write(w, inv.records());
    w.key("root");
    w.string(*inv.root());
    w.key("schema_version");
    w.unsigned_integer(inv.schema_version());
    w.key("summary");
    InventorySummaryCodec::write(w, inv.summary());
    w.key("unsupported_paths");
    PathsCodec::write(w, inv.unsupported_paths());
    w.end_object();
}

std::string too_large_text() { return "inventory exceeds " + count_text(kMaxInventoryBytes) + " bytes"; }

}  // namespace

// Runs the real writer into a sink that only counts, so the size is exact without the text being
// held in memory.
Result<std::uint64_t> DatasetInventory::serialized_size() const {
    json::CountingSink counter;
    write_document(counter, *this);
    return counter.count();
}

Result<std::string> DatasetInventory::to_json() const {
    // Measuring first costs a second pass but refuses an oversized document before its text is
    // allocated, and lets the string be reserved at its final size.
    std::uint64_t size = TRY(serialized_size());
    if (size > kMaxInventoryBytes) return make_error(too_large_text());
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    json::StringSink sink(out);
    write_document(sink, *this);
    return out;
}

// Streams the payload straight into the hasher, so the document is not built in memory. The lists
// are already sorted by the constructors, so the order in which files were found does not affect
// the ID.
Result<std::string> DatasetInventory::content_id() const {
    // Each schema has its own tag, which goes into the hash along with the payload.
    core::ContentIdHasher hasher(schema_version_ == 1 ? core::kInventoryV1 : core::kInventoryV2);
    json::UpdateSink<core::ContentIdHasher> sink(hasher);
    // Uses the writer's default layout, not the pretty one of write_document, so the indentation
    // of stored files can change without changing IDs. The keys and values written below cannot.
    json::Writer w(sink);
    w.begin_object();
    if (schema_version_ != 1) {
        w.key("adapter");
        w.string(adapter_);
        w.key("coverage");
        w.string(coverage_);
        w.key("files");
        FilesCodec::write(w, files_);
    }
    w.key("findings");
    FindingsCodec::write(w, findings_);
    w.key("records");
    // Uses the reduced record form; RecordsCodec would bring modification times and the root text
    // into the ID.
    IdentityRecordsCodec::write(w, records_);
    w.key("schema_version");
    w.unsigned_integer(schema_version_ == 1 ? 1 : 2);
    w.key("unsupported_paths");
    PathsCodec::write(w, unsupported_paths_);
    w.end_object();
    return hasher.content_id();
}

// A document that decodes as schema 1 is settled there, and its later errors are returned as they
// are. Any schema 1 decoding failure, malformed JSON included, leads to the schema 2 attempt,
// whose error is the one reported.
Result<DatasetInventory> DatasetInventory::from_json(std::string_view text) {
    // The same bound as in to_json, so a document that to_json produced is not refused here for
    // its size.
    if (text.size() > kMaxInventoryBytes) return make_error(too_large_text());
    const std::string inconsistent = "inventory summary or ordering is inconsistent";
    // The constructors' stable sorts leave a list unchanged exactly when it is
    // already in order, so the rebuilt inventory equals the document exactly
    // when every list is in order and the summary matches. The lists are
    // checked here and then moved into the constructors instead of copied.
    auto in_order = [](const auto& records, const auto& findings, const auto& paths) {
        return std::is_sorted(records.begin(), records.end(), record_less) &&
               std::is_sorted(findings.begin(), findings.end(), findings_less) &&
               std::is_sorted(paths.begin(), paths.end());
    };
    auto v1 = json::decode<InventoryV1Wire>(text);
    if (v1.ok()) {
        InventoryV1Wire& doc = *v1;
        if (doc.namespace_ != "vostrel") return make_error("unsupported inventory namespace " + doc.namespace_);
        if (doc.schema_version != 1)
            return make_error("unsupported inventory schema " + std::to_string(doc.schema_version));
        // Has to be computed before the lists are moved, and because from_parts would sort them
        // and hide a wrong order.
        const bool ordered = in_order(doc.records, doc.findings, doc.unsupported_paths);
        // enumerated_files is the one summary figure taken from the document; the others are
        // recomputed and compared below. from_parts still requires it to cover the listed entries
        // and to stay within the entry limit.
        DatasetInventory rebuilt = TRY(from_parts(doc.root, std::move(doc.records), std::move(doc.findings),
                                                  std::move(doc.unsupported_paths), doc.summary.enumerated_files));
        if (!ordered || rebuilt.summary_ != doc.summary) return make_error(inconsistent);
        return rebuilt;
    }
    InventoryV2Wire doc =
        TRY_CTX(json::decode<InventoryV2Wire>(text), "invalid inventory JSON for every supported schema");
    if (doc.namespace_ != "vostrel") return make_error("unsupported inventory namespace " + doc.namespace_);
    if (doc.schema_version != 2)
        return make_error("unsupported inventory schema " + std::to_string(doc.schema_version));
    // The file list needs its own order check, because normalize_file_records would otherwise sort
    // it silently.
    const bool ordered = in_order(doc.records, doc.findings, doc.unsupported_paths) &&
                         std::is_sorted(doc.files.begin(), doc.files.end(),
                                        [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    DatasetInventory rebuilt =
        TRY(from_parts_v2(doc.root, std::move(doc.files), std::move(doc.records), std::move(doc.findings),
                          std::move(doc.unsupported_paths), doc.summary.enumerated_files));
    // adapter and coverage are not passed to the constructor, so this comparison is what refuses a
    // document naming any other value.
    if (!ordered || rebuilt.adapter_ != doc.adapter || rebuilt.coverage_ != doc.coverage ||
        rebuilt.summary_ != doc.summary)
        return make_error(inconsistent);
    return rebuilt;
}

namespace {

// Shared by both load functions, which differ only in how a symbolic link as the last path
// component is treated. The read is bounded, so an oversized file gives the same message as
// from_json.
Result<DatasetInventory> read_inventory(const std::filesystem::path& path, fs::FinalLink final_link,
                                        std::string link_refusal) {
    // A missing file fails inspection, as the path was inspected first before.
    std::string bytes = TRY(fs::load_bounded(path, kMaxInventoryBytes, {.final_link = final_link},
                                             {.open = "cannot inspect inventory",
                                              .inspect = "cannot inspect inventory",
                                              .read = "cannot read inventory",
                                              .too_large = too_large_text(),
                                              .link = std::move(link_refusal)}));
    // Checked before parsing, so bad bytes are reported as an encoding problem and not as a JSON
    // error.
    if (!utf8::is_valid(bytes))
        return make_error(utf8::invalid_sequence_message(bytes)).context("inventory is not valid UTF-8");
    return DatasetInventory::from_json(bytes);
}

}  // namespace

Result<DatasetInventory> load_inventory(const std::filesystem::path& path) {
    // Links are followed, so the refusal text is left empty.
    return read_inventory(path, fs::FinalLink::follow, {});
}

Result<DatasetInventory> load_inventory_refusing_links(const std::filesystem::path& path, std::string link_refusal) {
    return read_inventory(path, fs::FinalLink::refuse, std::move(link_refusal));
}

}  // namespace vostrel_core::snapshot
