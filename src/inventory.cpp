/*
 * Builds, checks, stores and reloads the inventory of an image dataset laid out as split, label
 * and file. A scan enumerates the root, sorts the entries into media and others, decodes and
 * hashes them on a worker pool, then enumerates again to detect changes. Its lists go through
 * from_parts or from_parts_v2, which sort them, enforce the cross-checks and derive the summary.
 * Reading a stored document runs the same constructors and demands that they reproduce it exactly.
 * Schema 1 describes supported media, while schema 2 adds a size and hash for each enumerated
 * file.
 */
#include "inventory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <unordered_map>
#include <unordered_set>

#include "identity.hpp"
#include "lib.hpp"
#include "platform/blake3.hpp"
#include "platform/dct.hpp"
#include "platform/image.hpp"
#include "platform/json_int128.hpp"
#include "platform/json_record.hpp"
#include "platform/posix_file.hpp"
#include "platform/utf8.hpp"
#include "platform/worker_pool.hpp"

namespace vostrel_core::inventory {

// ---- Media decoding and perceptual hash ----

namespace {

// The side of the low-frequency square: 8 by 8 coefficients give the 64 bits of the hash.
constexpr std::size_t kBlockSide = 8;
// Coefficients smaller than this count as zero, so that rounding noise around zero does not decide
// hash bits, for instance in a picture of one flat colour.
constexpr double kZeroThreshold = 1e-9;

// Sort key giving the IEEE total order (negative NaN < -inf < ... < inf < NaN).
std::int64_t total_order_key(double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    // The arithmetic shift gives all ones for a negative value, and the unsigned shift then clears
    // the top bit. The XOR thus flips every bit but the sign of a negative number, which makes
    // larger magnitudes sort lower. Positive values pass unchanged, and -0.0 becomes -1, just
    // below +0.0 at 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

// Each coefficient gives one bit, set when it lies strictly above the median; the first
// coefficient ends up in the highest bit. With 5 in the first place and 63 zeros the median is 0
// and the hash is 0x8000000000000000. Equal values give no bit, so a block of one repeated value
// hashes to 0.
std::uint64_t hash_low_frequencies(std::span<const double, 64> block) {
    std::array<double, 64> sorted;
    std::copy(block.begin(), block.end(), sorted.begin());
    // Plain comparison of doubles is no valid ordering once a NaN appears, and std::sort needs
    // one. The total order key keeps the sort defined for any input.
    std::sort(sorted.begin(), sorted.end(),
              [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    const double median = (sorted[31] + sorted[32]) / 2.0;
    std::uint64_t hash = 0;
    for (double c : block) hash = (hash << 1) | (c > median ? 1u : 0u);
    return hash;
}

// Scales the picture to a fixed square without keeping its proportions, applies a two-dimensional
// cosine transform and hashes the low-frequency corner. Stored hashes depend on each step here, so
// a change to the resampling, the transform or the threshold makes new hashes incomparable with
// old ones.
std::uint64_t perceptual_hash(const image::GreyImage& grey) {
    constexpr std::size_t n = kHashSide;
    const image::GreyImage* small = &grey;
    // Declared outside the branch because small may point to it until the pixels are copied.
    image::GreyImage resized;
    if (grey.width != n || grey.height != n) {
        resized = image::resize_lanczos3(grey, n, n);
        small = &resized;
    }
    std::array<double, n * n> x;
    for (std::size_t i = 0; i < n * n; ++i) x[i] = small->pixels[i];

    // The transform is separable: the rows are processed in place, then the columns of that
    // result. One plan serves both, as both have length n.
    dct::Dct2 plan(n);
    for (std::size_t r = 0; r < n; ++r) plan.process(std::span(x).subspan(r * n, n));
    std::array<double, n> column;
    for (std::size_t c = 0; c < n; ++c) {
        // A column is not contiguous in the row-major array, so it is gathered into a buffer,
        // transformed and written back.
        for (std::size_t r = 0; r < n; ++r) column[r] = x[r * n + c];
        plan.process(column);
        for (std::size_t r = 0; r < n; ++r) x[r * n + c] = column[r];
    }

    std::array<double, kBlockSide * kBlockSide> block;
    for (std::size_t v = 0; v < kBlockSide; ++v)
        for (std::size_t u = 0; u < kBlockSide; ++u) {
            // Row v and column u of the full transform; the top-left corner holds the lowest
            // frequencies in both directions.
            double c = x[v * n + u];
            block[v * kBlockSide + u] = std::fabs(c) < kZeroThreshold ? 0.0 : c;
        }
    return hash_low_frequencies(block);
}

// Fills from the last digit backwards and keeps leading zeros, so 0x1f becomes "000000000000001f".
// validate_record relies on this fixed width of 16 lowercase digits.
std::string hash_text(std::uint64_t hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = kDigits[hash & 0xf];
    return text;
}

// The format comes from the bytes, not from the file name, so a PNG stored as ".jpg" is decoded
// and recorded as PNG. Width, height and channels describe the picture as the decoder reports it,
// before the grey conversion made for the hash.
Result<DecodedMedia> decode_media(std::span<const std::uint8_t> bytes) {
    auto format = image::detect_format(bytes);
    if (!format) return Error::msg("unknown image format");
    if (*format != image::Format::Jpeg && *format != image::Format::Png &&
        *format != image::Format::WebP)
        return Error::marker(image::UnsupportedFormatError(*format));

    auto decoder = TRY(image::open_decoder(*format, bytes, kDecodeBudget));
    const image::ImageInfo info = decoder->info();
    const std::uint64_t buffer = info.buffer_bytes();
    // The pixel buffer is charged to the budget first. This check must precede the decode call,
    // where the unsigned subtraction would wrap round for a larger buffer.
    if (buffer > kDecodeBudget) return Error::marker(image::MemoryLimitError{});
    auto decoded = TRY(decoder->decode(kDecodeBudget - buffer));
    // Frees the decoder before the grey conversion allocates its own picture. The info used below
    // is a copy and outlives it.
    decoder.reset();

    const auto grey = image::to_grey8(std::move(decoded));
    DecodedMedia media;
    media.perceptual_hash = hash_text(perceptual_hash(grey));
    media.media_format = std::string(image::format_name(*format));
    media.width = info.width;
    media.height = info.height;
    media.channels = info.channels();
    return media;
}

// ---- ImageFolder path layout ----

bool has_supported_media_extension(std::string_view path) {
    // Only the path's side is folded to lower case, and only for ASCII letters, so ext must be
    // given in lower case. "A.JPG" matches ".jpg".
    auto ends_with = [&](std::string_view ext) {
        if (path.size() < ext.size()) return false;
        std::string_view tail = path.substr(path.size() - ext.size());
        for (std::size_t i = 0; i < ext.size(); ++i) {
            char c = tail[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != ext[i]) return false;
        }
        return true;
    };
    return ends_with(".jpg") || ends_with(".jpeg") || ends_with(".png") || ends_with(".webp");
}

Status validate_relative_path(std::string_view path) {
    if (!file_inventory::is_canonical_relative_path(path))
        return make_error("inventory path must be canonical and relative");
    return {};
}

// For "train/cats/a/b.jpg" the slashes found are at 5 and 10, which gives split "train", label
// "cats" and logical path "a/b.jpg"; deeper directories stay in the logical path. An unsupported
// extension is no error here but is reported through the supported flag.
Result<ParsedImagePath> parse_imagefolder_path(std::string_view path) {
    TRY(validate_relative_path(path));
    std::size_t first = path.find('/');
    // Passes a missing first slash on as npos, so the single test below covers paths with no slash
    // and with one.
    std::size_t second = first == std::string_view::npos ? first : path.find('/', first + 1);
    if (second == std::string_view::npos)
        return make_error("expected <split>/<label>/<file>: " + std::string(path));
    std::string_view split = path.substr(0, first);
    if (split != "test" && split != "train" && split != "val")
        return make_error("unsupported split " + utf8::quote(split) + "; expected one of test, train, val");
    ParsedImagePath parsed;
    parsed.split = std::string(split);
    parsed.label = std::string(path.substr(first + 1, second - first - 1));
    parsed.logical_path = std::string(path.substr(second + 1));
    parsed.supported = has_supported_media_extension(parsed.logical_path);
    return parsed;
}


// ---- Media inventory document ----

namespace {

using file_inventory::FileRecord;

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// Reads each occurrence into a string of its own, so records loaded from a document do not share
// their root text as scanned records do. A null pointer is written as an empty string.
struct SharedTextCodec {
    static Status read(json::Reader& r, SharedText& out) {
        std::string text;
        TRY(json::Codec<std::string>::read(r, text));
        out = std::make_shared<const std::string>(std::move(text));
        return {};
    }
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

constexpr auto record_fields() {
    using R = InventoryRecord;
    // Member order here is the order in the written document, ascending by name. Optional members
    // are written as null when empty, so each record shows the same set of keys.
    return json::fields(field<&R::channels>("channels", Absent::null), field<&R::content_hash>("content_hash"),
                        field<&R::decode_error>("decode_error", Absent::null),
                        field<&R::height>("height", Absent::null), field<&R::label>("label"),
                        field<&R::logical_path>("logical_path"),
                        field<&R::media_format>("media_format", Absent::null),
                        field<&R::mtime_ns, json::I128Codec>("mtime_ns"),
                        field<&R::perceptual_hash>("perceptual_hash", Absent::null),
                        field<&R::relative_path>("relative_path"), field<&R::size>("size"),
                        field<&R::snapshot, SharedTextCodec>("snapshot"), field<&R::split>("split"),
                        field<&R::width>("width", Absent::null));
}

// The twelve members an inventory identity takes from each record.
constexpr auto identity_record_fields() {
    using R = InventoryRecord;
    // Leaves out mtime_ns and snapshot, so copying a dataset elsewhere or touching its files does
    // not change the identity. Adding, removing or reordering a member would change the id of
    // inventories that contain records.
    return json::fields(field<&R::channels>("channels", Absent::null), field<&R::content_hash>("content_hash"),
                        field<&R::decode_error>("decode_error", Absent::null),
                        field<&R::height>("height", Absent::null), field<&R::label>("label"),
                        field<&R::logical_path>("logical_path"),
                        field<&R::media_format>("media_format", Absent::null),
                        field<&R::perceptual_hash>("perceptual_hash", Absent::null),
                        field<&R::relative_path>("relative_path"), field<&R::size>("size"),
                        field<&R::split>("split"), field<&R::width>("width", Absent::null));
}

constexpr auto summary_fields() {
    using S = InventorySummary;
    return json::fields(field<&S::enumerated_files>("enumerated_files"), field<&S::failed_files>("failed_files"),
                        field<&S::findings>("findings"), field<&S::records>("records"),
                        field<&S::supported_files>("supported_files"),
                        field<&S::unsupported_files>("unsupported_files"));
}

// A codec over a field table of a type that is not itself a json::Record.
template <class T, auto Fields, const std::string_view* Name>
struct TableCodec {
    static Status read(json::Reader& r, T& out) {
        static constexpr auto table = Fields();
        auto p = r.peek_nonspace();
        if (!p) return r.peek_error("EOF while parsing a value");
        // A struct may be given as an object with named members or as an array of its elements in
        // table order; anything else is a type error naming the struct.
        if (*p != '{' && *p != '[') return r.invalid_type("struct " + std::string(*Name));
        bool object = *p == '{';
        TRY(r.enter());
        r.eat();
        Status body = object ? json::detail::read_record_members(r, out, table)
                             : json::detail::read_record_elements(r, out, table, *Name);
        // The nesting level is left and the closing bracket read before the body's result is
        // looked at, so enter and leave stay paired on failure. If both fail, the error of the
        // body is the one reported.
        r.leave();
        Status closing = object ? r.end_object() : r.end_array();
        if (!body) return r.fix(std::move(body).error());
        return closing;
    }
    static void write(json::Writer& w, const T& v) {
        static constexpr auto table = Fields();
        w.begin_object();
        for (const auto& f : table) {
            // An empty field is written as null if its table entry says so; otherwise its key is
            // left out altogether.
            if (f.present(v)) {
                w.key(f.name);
                f.write(w, v);
            } else if (f.absent == Absent::null) {
                w.key(f.name);
                w.null();
            }
        }
        w.end_object();
    }
};

// These names live at namespace scope because TableCodec takes their addresses as template
// arguments.
constexpr std::string_view kFindingName = "InventoryFinding";
constexpr std::string_view kRecordName = "InventoryRecord";
constexpr std::string_view kIdentityRecordName = "IdentityRecord";
constexpr std::string_view kSummaryName = "InventorySummary";

using FindingCodec = TableCodec<InventoryFinding, finding_fields, &kFindingName>;
using RecordCodec = TableCodec<InventoryRecord, record_fields, &kRecordName>;
using IdentityRecordCodec = TableCodec<InventoryRecord, identity_record_fields, &kIdentityRecordName>;
using SummaryCodec = TableCodec<InventorySummary, summary_fields, &kSummaryName>;

using FindingsCodec = json::ListOf<FindingCodec>;
using RecordsCodec = json::ListOf<RecordCodec>;
using IdentityRecordsCodec = json::ListOf<IdentityRecordCodec>;
using FilesCodec = json::Codec<std::vector<FileRecord>>;
using PathsCodec = json::Codec<std::vector<std::string>>;

// The stored form of schema 1. It has no list of files, so from_parts derives that list from the
// records. The namespace comes first, the other members in ascending order, as write_document
// emits them.
struct InventoryV1Wire {
    std::string namespace_;
    std::vector<InventoryFinding> findings;
    std::vector<InventoryRecord> records;
    SharedText root;
    std::uint8_t schema_version = 0;
    InventorySummary summary;
    std::vector<std::string> unsupported_paths;
    static constexpr std::string_view kJsonName = "InventoryV1Wire";
    static constexpr auto json_fields() {
        using W = InventoryV1Wire;
        return json::fields(field<&W::namespace_>("namespace"), field<&W::findings, FindingsCodec>("findings"),
                            field<&W::records, RecordsCodec>("records"), field<&W::root, SharedTextCodec>("root"),
                            field<&W::schema_version>("schema_version"), field<&W::summary, SummaryCodec>("summary"),
                            field<&W::unsupported_paths>("unsupported_paths"));
    }
};

// The stored form of schema 2, which adds the adapter, the coverage and the list of files. Keep
// its members in step with write_document, or documents written here will not read back.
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
        return json::fields(field<&W::namespace_>("namespace"), field<&W::adapter>("adapter"),
                            field<&W::coverage>("coverage"), field<&W::files>("files"),
                            field<&W::findings, FindingsCodec>("findings"), field<&W::records, RecordsCodec>("records"),
                            field<&W::root, SharedTextCodec>("root"), field<&W::schema_version>("schema_version"),
                            field<&W::summary, SummaryCodec>("summary"),
                            field<&W::unsupported_paths>("unsupported_paths"));
    }
};

// Orders by code, then by sample paths, then by message. Severity is not compared, so findings
// that differ in nothing else keep their input order under the stable sort.
bool findings_less(const InventoryFinding& a, const InventoryFinding& b) {
    if (a.code != b.code) return a.code < b.code;
    if (a.sample_ids != b.sample_ids)
        return std::lexicographical_compare(a.sample_ids.begin(), a.sample_ids.end(), b.sample_ids.begin(),
                                            b.sample_ids.end());
    return a.message < b.message;
}

}  // namespace

bool InventoryRecord::operator==(const InventoryRecord& o) const {
    // Snapshots are compared by their text, since equal records may hold different string objects.
    // A missing text equals an empty one, matching what SharedTextCodec writes.
    auto text = [](const SharedText& t) -> std::string_view { return t ? std::string_view(*t) : std::string_view(); };
    return channels == o.channels && content_hash == o.content_hash && decode_error == o.decode_error &&
           height == o.height && label == o.label && logical_path == o.logical_path &&
           media_format == o.media_format && mtime_ns == o.mtime_ns && perceptual_hash == o.perceptual_hash &&
           relative_path == o.relative_path && size == o.size && text(snapshot) == text(o.snapshot) &&
           split == o.split && width == o.width;
}

json::Value InventoryRecord::to_value() const { return json::to_value<InventoryRecord, RecordCodec>(*this); }
json::Value InventorySummary::to_value() const { return json::to_value<InventorySummary, SummaryCodec>(*this); }

// Dereferences both roots without a test, so it must not be used on an inventory that did not come
// from from_parts, which refuses a missing root.
bool DatasetInventory::operator==(const DatasetInventory& o) const {
    return adapter_ == o.adapter_ && coverage_ == o.coverage_ && files_ == o.files_ && findings_ == o.findings_ &&
           records_ == o.records_ && *root_ == *o.root_ && schema_version_ == o.schema_version_ &&
           summary_ == o.summary_ && unsupported_paths_ == o.unsupported_paths_;
}

// Accepts sample ids in any order and with repeats: "b", "a", "b" becomes "a", "b". This makes the
// finding's place in the list and its part in the content id independent of the order in which
// samples were collected. An empty list is allowed.
Result<InventoryFinding> InventoryFinding::create(std::string_view code, std::string_view severity,
                                                  std::string message, std::vector<std::string> sample_ids) {
    if (code.empty() || message.empty()) return make_error("inventory finding code and message must not be empty");
    if (severity != "error" && severity != "warning" && severity != "info")
        return make_error("inventory finding severity is invalid");
    for (const std::string& id : sample_ids) TRY(validate_relative_path(id));
    std::sort(sample_ids.begin(), sample_ids.end());
    sample_ids.erase(std::unique(sample_ids.begin(), sample_ids.end()), sample_ids.end());
    return InventoryFinding{std::string(code), std::move(message), std::move(sample_ids), std::string(severity)};
}

// Split, label and logical path repeat what the relative path already says, so they are parsed
// again and must agree. The perceptual hash is checked only when present, because a file that was
// not decoded has none.
Status validate_record(const InventoryRecord& record) {
    ParsedImagePath parsed = TRY(parse_imagefolder_path(record.relative_path));
    if (!parsed.supported || record.split != parsed.split || record.label != parsed.label ||
        record.logical_path != parsed.logical_path)
        return make_error("inventory record does not match its ImageFolder path");
    if (!file_inventory::is_lower_hex(record.content_hash, 64))
        return make_error("inventory content hash must be 64 lowercase hex characters");
    if (record.perceptual_hash && !file_inventory::is_lower_hex(*record.perceptual_hash, 16))
        return make_error("inventory perceptual hash must be 16 lowercase hex characters");
    return {};
}

// Builds a schema 1 inventory from lists in any order. The lists are sorted first, which puts
// duplicates next to each other and fixes the order that from_json later compares with. The
// summary is computed here rather than taken from the caller, apart from the number of enumerated
// files.
Result<DatasetInventory> DatasetInventory::from_parts(SharedText root, std::vector<InventoryRecord> records,
                                                      std::vector<InventoryFinding> findings,
                                                      std::vector<std::string> unsupported_paths,
                                                      std::uint64_t enumerated_files) {
    if (!root || root->empty()) return make_error("inventory root must not be empty");
    if (enumerated_files > kMaxInventoryEntries)
        return make_error("inventory exceeds " + count_text(kMaxInventoryEntries) + " entries");
    std::stable_sort(records.begin(), records.end(), [](const InventoryRecord& a, const InventoryRecord& b) {
        return a.relative_path < b.relative_path;
    });
    for (const auto& record : records) TRY(validate_record(record));
    for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i - 1].relative_path == records[i].relative_path)
            return make_error("inventory record paths must be unique");
    std::stable_sort(unsupported_paths.begin(), unsupported_paths.end());
    for (const auto& path : unsupported_paths) TRY(validate_relative_path(path));
    for (std::size_t i = 1; i < unsupported_paths.size(); ++i)
        if (unsupported_paths[i - 1] == unsupported_paths[i])
            return make_error("unsupported inventory paths must be unique");
    // The set holds views into the records' path strings, so the records must stay unchanged while
    // it is searched.
    std::unordered_set<std::string_view> record_paths;
    record_paths.reserve(records.size());
    for (const auto& record : records) record_paths.insert(record.relative_path);
    for (const auto& path : unsupported_paths)
        if (record_paths.contains(path)) return make_error("inventory paths cannot be both supported and unsupported");
    // The sum may be smaller than the count: in schema 1 a file with a bad layout appears only as
    // a finding. With 10 files, 7 records and 2 unsupported paths, one such file is left over.
    // from_parts_v2 tightens this to equality.
    if (records.size() + unsupported_paths.size() > enumerated_files)
        return make_error("inventory summary is inconsistent with its entries");
    std::stable_sort(findings.begin(), findings.end(), findings_less);

    DatasetInventory inventory;
    // Counts bad layouts and failed decodes. Skipped decodes and unexpected channel counts are
    // warnings and do not add to it.
    std::uint64_t failed = 0;
    for (const auto& f : findings)
        if (f.code == kInvalidLayout || f.code == kImageDecodeFailed) ++failed;
    inventory.files_.reserve(records.size());
    for (const auto& record : records) {
        FileRecord file{record.content_hash, record.relative_path, record.size};
        TRY(file.validate());
        inventory.files_.push_back(std::move(file));
    }
    inventory.coverage_ = "supported_media_v1";
    // Must run before the moves below, which empty the lists whose sizes are read. In this schema
    // the supported files and the records are the same number.
    inventory.summary_ = InventorySummary{enumerated_files, failed,         findings.size(),
                                          records.size(),   records.size(), unsupported_paths.size()};
    inventory.findings_ = std::move(findings);
    inventory.records_ = std::move(records);
    inventory.unsupported_paths_ = std::move(unsupported_paths);
    inventory.root_ = std::move(root);
    inventory.schema_version_ = 1;
    return inventory;
}

// Starts from the schema 1 rules by calling from_parts and adds that the file list covers the
// whole enumeration. Media records and file facts are two statements about the same bytes, so
// their sizes and hashes must agree.
Result<DatasetInventory> DatasetInventory::from_parts_v2(SharedText root, std::vector<FileRecord> files,
                                                         std::vector<InventoryRecord> records,
                                                         std::vector<InventoryFinding> findings,
                                                         std::vector<std::string> unsupported_paths,
                                                         std::uint64_t enumerated_files) {
    files = TRY(file_inventory::normalize_file_records(std::move(files)));
    if (files.size() != enumerated_files)
        return make_error("schema-2 inventory must contain one file fact per enumerated file");
    DatasetInventory inventory = TRY(from_parts(std::move(root), std::move(records), std::move(findings),
                                                std::move(unsupported_paths), enumerated_files));
    // Keys and values point into files, which therefore must not be changed or moved until the
    // last lookup is done.
    std::unordered_map<std::string_view, const FileRecord*> by_path;
    by_path.reserve(files.size());
    for (const auto& file : files) by_path.emplace(file.relative_path, &file);
    for (const auto& record : inventory.records_) {
        auto found = by_path.find(record.relative_path);
        if (found == by_path.end()) return make_error("media record is missing its generic file fact");
        if (found->second->size != record.size || found->second->content_hash != record.content_hash)
            return make_error("media record does not match its generic file fact");
    }
    for (const auto& path : inventory.unsupported_paths_)
        if (!by_path.contains(path)) return make_error("unsupported path is missing its generic file fact");
    // Together with the checks above this proves full coverage: the paths are unique, the two
    // groups do not overlap and each has a file fact, so equal counts leave no file unclassified.
    // For example, 10 files need 7 records and 3 unsupported paths.
    if (enumerated_files != inventory.records_.size() + inventory.unsupported_paths_.size())
        return make_error("every schema-2 file must have exactly one adapter classification");
    // Replaces what from_parts set for schema 1, including the file list it derived from the media
    // records alone. The summary and the sorted lists are kept.
    inventory.coverage_ = "all_files_v2";
    inventory.files_ = std::move(files);
    inventory.schema_version_ = 2;
    return inventory;
}

namespace {

// One routine for both measuring and writing, so that the size found by serialized_size is that of
// the text to_json produces. The order of the calls is the order of members in the wire types; for
// schema 1 the adapter, coverage and files are left out.
void write_document(json::Sink& sink, const DatasetInventory& inv) {
    json::Writer w(sink, json::Layout::pretty);
    w.begin_object();
    w.key("namespace");
    w.string("vostrel");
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
    SummaryCodec::write(w, inv.summary());
    w.key("unsupported_paths");
    PathsCodec::write(w, inv.unsupported_paths());
    w.end_object();
}

std::string too_large_text() { return "inventory exceeds " + count_text(kMaxInventoryBytes) + " bytes"; }

}  // namespace

// Runs the writer against a counter, so the size is known without holding the text in memory.
Result<std::uint64_t> DatasetInventory::serialized_size() const {
    json::CountingSink counter;
    write_document(counter, *this);
    return counter.count();
}

// Serialises twice: the first pass finds the size, which allows refusing an oversized document
// before its text is built and reserving the string in one step.
Result<std::string> DatasetInventory::to_json() const {
    std::uint64_t size = TRY(serialized_size());
    if (size > kMaxInventoryBytes) return make_error(too_large_text());
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    json::StringSink sink(out);
    write_document(sink, *this);
    return out;
}

// Hashes a reduced form of the document as it is written, without building it in memory.
// Namespace, root and summary are left out and records use the identity table, so the id does not
// depend on where the dataset lies. The tag keeps the ids of the two schemas apart. Keys, their
// order and the layout are all part of the hashed bytes and must stay fixed.
Result<std::string> DatasetInventory::content_id() const {
    identity::ContentIdHasher hasher(schema_version_ == 1 ? identity::kInventoryTagV1 : identity::kInventoryTagV2);
    json::UpdateSink<identity::ContentIdHasher> sink(hasher);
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
    IdentityRecordsCodec::write(w, records_);
    w.key("schema_version");
    w.unsigned_integer(schema_version_ == 1 ? 1 : 2);
    w.key("unsupported_paths");
    PathsCodec::write(w, unsupported_paths_);
    w.end_object();
    return hasher.content_id(identity::kInventoryPrefix);
}

// Tries schema 1 first. A text that decodes as schema 1 is judged by those rules alone, and a
// different schema number in it is an error, not a reason to try the next form. If neither form
// decodes, the caller sees the failure of the schema 2 attempt.
Result<DatasetInventory> DatasetInventory::from_json(std::string_view text) {
    if (text.size() > kMaxInventoryBytes) return make_error(too_large_text());
    const std::string inconsistent = "inventory summary or ordering is inconsistent";
    auto v1 = json::decode<InventoryV1Wire>(text);
    if (v1.ok()) {
        InventoryV1Wire& doc = *v1;
        if (doc.namespace_ != "vostrel") return make_error("unsupported inventory namespace " + doc.namespace_);
        if (doc.schema_version != 1)
            return make_error("unsupported inventory schema " + std::to_string(doc.schema_version));
        // The parts are passed as copies because the decoded originals are needed for the
        // comparison that follows.
        DatasetInventory rebuilt = TRY(from_parts(doc.root, doc.records, doc.findings, doc.unsupported_paths,
                                                  doc.summary.enumerated_files));
        // A document that is merely unsorted, or whose summary does not add up, is refused instead
        // of repaired. Accepted documents thus have the one order and summary that the constructor
        // produces.
        if (rebuilt.findings_ != doc.findings || rebuilt.records_ != doc.records || *rebuilt.root_ != *doc.root ||
            rebuilt.summary_ != doc.summary || rebuilt.unsupported_paths_ != doc.unsupported_paths)
            return make_error(inconsistent);
        return rebuilt;
    }
    InventoryV2Wire doc =
        TRY_CTX(json::decode<InventoryV2Wire>(text), "invalid inventory JSON for every supported schema");
    if (doc.namespace_ != "vostrel") return make_error("unsupported inventory namespace " + doc.namespace_);
    if (doc.schema_version != 2)
        return make_error("unsupported inventory schema " + std::to_string(doc.schema_version));
    DatasetInventory rebuilt = TRY(from_parts_v2(doc.root, doc.files, doc.records, doc.findings,
                                                 doc.unsupported_paths, doc.summary.enumerated_files));
    // Adapter and coverage are compared as well, since the constructor sets its own values and
    // takes none from the document.
    if (rebuilt.adapter_ != doc.adapter || rebuilt.coverage_ != doc.coverage || rebuilt.files_ != doc.files ||
        rebuilt.findings_ != doc.findings || rebuilt.records_ != doc.records || *rebuilt.root_ != *doc.root ||
        rebuilt.summary_ != doc.summary || rebuilt.unsupported_paths_ != doc.unsupported_paths)
        return make_error(inconsistent);
    return rebuilt;
}

Result<DatasetInventory> load_inventory(const std::filesystem::path& path) {
    struct stat st = TRY_CTX(posix::stat(path), "cannot inspect inventory");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxInventoryBytes) return make_error(too_large_text());
    // Opening without blocking keeps a named pipe at this path from stalling the load. The read is
    // bounded again because the file can grow after its size was inspected.
    posix::Fd file = TRY_CTX(posix::open_read(path, posix::OpenFlags{.non_blocking = true}), "cannot read inventory");
    std::string bytes = TRY_CTX(posix::read_bounded(file, kMaxInventoryBytes, static_cast<std::uint64_t>(st.st_size)),
                                "cannot read inventory");
    // The valid prefix length is also the index of the first byte that breaks the encoding.
    if (!utf8::is_valid(bytes))
        return make_error("invalid utf-8 sequence from index " + std::to_string(utf8::valid_prefix_length(bytes)))
            .context("inventory is not valid UTF-8");
    return DatasetInventory::from_json(bytes);
}

// ---- ImageFolder inventory scan ----

namespace {

using Path = std::filesystem::path;

// The pointer refers to an element of the scan's first enumeration, which must outlive the item
// and must not be resized.
struct MediaItem {
    const Candidate* entry;
    ParsedImagePath parsed;
};

// The finding stays empty for a picture that decodes and has three channels.
struct MediaResult {
    InventoryRecord record;
    std::optional<InventoryFinding> finding;
};

// Widens before multiplying, so the product cannot overflow 64 bits. 2 seconds and 5 nanoseconds
// give 2000000005.
i128 nanos(const struct timespec& ts) { return static_cast<i128>(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// Tells whether an open file is still the one enumerated. Device and inode reveal a replacement
// under the same name; the change time also reveals an edit whose modification time was set back.
bool matches(const struct stat& st, const Candidate& c) {
    return posix::is_regular(st) && static_cast<std::uint64_t>(st.st_size) == c.size &&
           nanos(st.st_mtim) == c.modified_ns && nanos(st.st_ctim) == c.changed_ns &&
           static_cast<std::uint64_t>(st.st_dev) == c.device && static_cast<std::uint64_t>(st.st_ino) == c.inode;
}

// Fills in what is known from the enumeration alone. The size, the content hash and the media
// members are left to process_media.
InventoryRecord base_record(const MediaItem& item, const SharedText& root) {
    InventoryRecord r;
    r.label = item.parsed.label;
    r.logical_path = item.parsed.logical_path;
    r.relative_path = item.entry->relative_path;
    r.split = item.parsed.split;
    r.snapshot = root;
    r.mtime_ns = item.entry->modified_ns;
    return r;
}

// Makes the record of one media file. A picture that cannot be decoded still gets a record with
// its content hash, plus a finding, and the scan goes on. A file that changed or vanished since
// the enumeration fails the whole scan, as its record would mix two states.
Result<MediaResult> process_media(const dir_handle::DirHandle& root_dir, const SharedText& root,
                                  const MediaItem& item, std::uint8_t schema) {
    const Candidate& c = *item.entry;
    const std::string& path = c.relative_path;
    const std::string too_large = "inventory media exceeds " + count_text(kMaxMediaBytes) + " bytes: " + path;
    if (c.size > kMaxMediaBytes) {
        // Schema 1 gives up on an oversized file. Schema 2 hashes it without decoding and attaches
        // a warning, which the summary does not count as a failure.
        if (schema == 1) return make_error(too_large);
        manifest::ManifestEntry hashed = TRY(hash_candidate(root_dir, c));
        MediaResult out{base_record(item, root), std::nullopt};
        out.record.content_hash = hashed.content_hash();
        out.record.size = hashed.size();
        std::string skipped = "semantic image decode skipped because " + path + " exceeds " +
                              count_text(kMaxMediaBytes) + " bytes";
        out.record.decode_error = skipped;
        out.finding = TRY(InventoryFinding::create(kImageDecodeSkipped, "warning", std::move(skipped), {path}));
        return out;
    }
    // Non-blocking, so a pipe swapped in cannot stall the open.
    auto opened = root_dir.open_read(c.source_path, posix::OpenFlags{.non_blocking = true});
    if (!opened.ok()) {
        // A missing file was present at enumeration, so it is reported as a concurrent change and
        // not as an ordinary open error.
        if (opened.error().os_errno() == ENOENT)
            return raise(ConcurrentModificationError("dataset entry disappeared before inventory: " + path));
        return std::move(opened).error().context("cannot open inventory entry");
    }
    posix::Fd file = std::move(opened).value();
    // Inspects the open descriptor, not the path, so the check applies to the very file that is
    // read next.
    struct stat before = TRY(posix::fstat(file));
    if (!matches(before, c))
        return raise(ConcurrentModificationError("dataset entry changed before inventory: " + path));
    std::string bytes = TRY(posix::read_bounded(file, kMaxMediaBytes, c.size));
    if (bytes.size() > kMaxMediaBytes) return make_error(too_large);
    struct stat after = TRY(posix::fstat(file));
    // The second inspection catches writes made during the read, and the length comparison catches
    // a file that was cut short.
    if (bytes.size() != c.size || !matches(after, c))
        return raise(ConcurrentModificationError("dataset entry changed while inventorying: " + path));
    (void)file.close();

    MediaResult out{base_record(item, root), std::nullopt};
    // Taken over the raw bytes before decoding, so it is present whether or not the decode
    // succeeds.
    out.record.content_hash = blake3::hash_hex(bytes);
    out.record.size = bytes.size();
    auto media = decode_media(std::string_view(bytes));
    if (!media.ok()) {
        // The text names only the file, not the decoder's own message. It goes into the content id
        // through both the record and the finding, so changing the wording changes ids.
        std::string failed = "cannot decode " + path;
        out.record.decode_error = failed;
        out.finding = TRY(InventoryFinding::create(kImageDecodeFailed, "error", std::move(failed), {path}));
        return out;
    }
    out.record.channels = media->channels;
    out.record.height = media->height;
    out.record.width = media->width;
    out.record.media_format = std::move(media->media_format);
    out.record.perceptual_hash = std::move(media->perceptual_hash);
    // A warning and no failure: a grey picture with 1 channel keeps its full record and hash.
    if (media->channels != 3)
        out.finding = TRY(InventoryFinding::create(
            kUnexpectedChannels, "warning", "expected 3 channels but found " + std::to_string(media->channels),
            {path}));
    return out;
}

constexpr const char* kInventoryPoolError = "cannot create inventory thread pool";

}  // namespace

// Runs the whole scan for either schema. Arguments, root and output are checked before the costly
// reading starts; media files are then decoded and the rest hashed. The second enumeration closes
// the scan, and nothing is written here.
Result<DatasetInventory> scan_inventory_impl(const Path& root, std::size_t threads, const std::optional<Path>& output,
                                             std::uint8_t schema) {
    if (threads == 0 || threads > kMaxInventoryThreads)
        return raise(InvalidArgumentError("threads must be between 1 and " + count_text(kMaxInventoryThreads)));
    Path canonical = TRY_CTX(posix::canonicalize(root), "cannot resolve dataset root");
    auto root_st = posix::stat(canonical);
    if (!root_st.ok() || !posix::is_directory(*root_st))
        return raise(InvalidArgumentError("dataset root is not a directory"));
    if (!utf8::is_valid(canonical.native())) return make_error("dataset root is not valid UTF-8");
    const SharedText root_text = std::make_shared<const std::string>(canonical.native());
    dir_handle::DirHandle root_dir = TRY_CTX(dir_handle::DirHandle::open(canonical), "cannot open dataset root");
    std::vector<Candidate> first = TRY(enumerate(canonical, root_dir));
    // Checked before any file content is read, so a bad destination fails early and an output that
    // aliases a dataset entry is refused.
    if (output) {
        OutputTarget target = TRY(safe_destination(*output, canonical));
        TRY(reject_output_alias(target, first));
    }

    // Both lists of entries point into first, so that vector must not change until the workers are
    // done.
    std::vector<MediaItem> media;
    std::vector<const Candidate*> others;
    std::vector<std::string> unsupported;
    std::vector<InventoryFinding> findings;
    for (const Candidate& entry : first) {
        // The extension is tested before the layout: "notes.txt" is unsupported and raises no
        // finding, while "train/x.jpg" has a supported extension but no label directory and
        // becomes an error finding.
        if (!has_supported_media_extension(entry.relative_path)) {
            unsupported.push_back(entry.relative_path);
            others.push_back(&entry);
            continue;
        }
        auto parsed = parse_imagefolder_path(entry.relative_path);
        if (!parsed.ok()) {
            others.push_back(&entry);
            // Schema 2 needs one classification per file, so a badly placed picture is listed as
            // unsupported in addition to its finding. In schema 1 the finding alone stands for it.
            if (schema == 2) unsupported.push_back(entry.relative_path);
            findings.push_back(TRY(InventoryFinding::create(kInvalidLayout, "error", parsed.error().messages().front(),
                                                            {entry.relative_path})));
            continue;
        }
        media.push_back(MediaItem{&entry, std::move(parsed).value()});
    }

    // Workers share the root handle, the root text and the items, and return their results instead
    // of writing to shared lists. Findings are gathered afterwards on the calling thread.
    std::vector<MediaResult> results = TRY(worker_pool::try_parallel_map<MediaResult>(
        threads, media.size(), [&](std::size_t i) { return process_media(root_dir, root_text, media[i], schema); },
        kInventoryPoolError));
    std::vector<InventoryRecord> records;
    records.reserve(results.size());
    for (auto& result : results) {
        records.push_back(std::move(result.record));
        if (result.finding) findings.push_back(std::move(*result.finding));
    }

    std::vector<FileRecord> files;
    if (schema == 2) {
        files.reserve(first.size());
        // Reuses the hashes taken while the pictures were processed, so media files are not read a
        // second time. What remains to be hashed is the list of others.
        for (const auto& record : records) {
            FileRecord file{record.content_hash, record.relative_path, record.size};
            TRY(file.validate());
            files.push_back(std::move(file));
        }
        std::vector<FileRecord> hashed = TRY(worker_pool::try_parallel_map<FileRecord>(
            threads, others.size(),
            [&](std::size_t i) -> Result<FileRecord> {
                manifest::ManifestEntry entry = TRY(hash_candidate(root_dir, *others[i]));
                FileRecord file{entry.content_hash(), entry.path(), entry.size()};
                TRY(file.validate());
                return file;
            },
            kInventoryPoolError));
        for (auto& file : hashed) files.push_back(std::move(file));
    }

    // The checks on single files cannot notice entries added during the scan, or files altered
    // after their turn. Comparing the complete enumeration with the first one covers both.
    std::vector<Candidate> second = TRY(enumerate(canonical, root_dir));
    if (second != first)
        return raise(ConcurrentModificationError("dataset membership or metadata changed during inventory"));
    // Schema 1 drops the hashes of non-media files altogether: the others were collected but not
    // read.
    if (schema == 1)
        return DatasetInventory::from_parts(root_text, std::move(records), std::move(findings), std::move(unsupported),
                                            first.size());
    return DatasetInventory::from_parts_v2(root_text, std::move(files), std::move(records), std::move(findings),
                                           std::move(unsupported), first.size());
}

// Scans without an output path, so no destination is checked. Schema numbers other than 1 and 2
// are refused before the file system is touched.
Result<DatasetInventory> scan_inventory_for_schema(const Path& root, std::size_t threads, std::uint8_t schema) {
    if (schema != 1 && schema != 2) return make_error("unsupported inventory schema " + std::to_string(schema));
    return scan_inventory_impl(root, threads, std::nullopt, schema);
}

// Scans with schema 2 and writes the result only once the scan has succeeded, so a failed scan
// leaves no new document.
Result<DatasetInventory> create_inventory(const Path& root, const Path& output, std::size_t threads) {
    DatasetInventory inventory = TRY(scan_inventory_impl(root, threads, output, 2));
    Path canonical = TRY_CTX(posix::canonicalize(root), "cannot resolve dataset root");
    // The destination is worked out again after the scan, which may have taken long enough for
    // directories to change. The text is produced before the write, so an oversized inventory is
    // refused without touching the output.
    OutputTarget target = TRY(safe_destination(output, canonical));
    std::string text = TRY(inventory.to_json());
    TRY(atomic_write(target, text));
    return inventory;
}

}  // namespace vostrel_core::inventory
