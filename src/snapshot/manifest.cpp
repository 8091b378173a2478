/*
 * Turns file entries into a snapshot manifest with a content-derived identity, and converts that
 * manifest to and from JSON. Building and parsing share the path and digest checks and the hash
 * over path-ordered entries; building sorts its input, while parsing refuses a document that is
 * not already sorted. A parsed identity and summary must equal recomputed ones before a manifest
 * is returned. One template serves both measuring and output, so the measured length and the
 * written text follow the same layout.
 */
#include "snapshot/manifest.hpp"

#include <algorithm>
#include <limits>

#include "core/identity.hpp"
#include "core/errors.hpp"
#include "snapshot/snapshot.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/json/value.hpp"
#include "platform/json/int128.hpp"
#include "platform/json/record.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/utf8.hpp"
#include "platform/hex.hpp"

namespace vostrel_core::snapshot {

namespace {

constexpr std::string_view kNotCanonical = "manifest path must be canonical and relative";

// Writes the low `bytes` bytes, most significant first: 258 in 4 bytes becomes 00 00 01 02. Higher
// bits are dropped silently, so the caller must know that the value fits.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

std::string limit_text(std::uint64_t n) { return std::to_string(n); }

// Placeholders for measuring: they are as long as a real digest and a real snapshot id, which is
// all that the document's length depends on.
const std::string kZeroDigest(64, '0');
const std::string kZeroSnapshotId = core::format_content_id(core::kSnapshotV1.prefix, blake3::Digest{});

constexpr auto manifest_summary_fields() {
    // The byte total is 128 bits wide and needs its own codec: two files of 2^63 bytes already sum
    // to 2^64, one more than 64 bits can hold.
    return json::fields(json::field<&ManifestSummary::total_bytes, json::U128Codec>("total_bytes"),
                        json::field<&ManifestSummary::total_files>("total_files"));
}
// The name the summary's refusals carry.
constexpr std::string_view kManifestSummaryName = "ManifestSummaryWire";
using ManifestSummaryCodec = json::TableOf<ManifestSummary, manifest_summary_fields, kManifestSummaryName>;

// The manifest document over any list of (hash, path, size) views, so the
// size can be measured from placeholders before anything is hashed.
template <class Range, class Project>
void write_manifest(json::Sink& sink, const Range& entries, Project project, std::string_view snapshot_id,
                    const ManifestSummary& summary) {
    json::Writer w(sink, json::Layout::pretty);
    w.begin_object();
    w.key("entries");
    w.begin_array();
    for (const auto& item : entries) {
        // The projection returns views, so whatever they point into must live until this entry is
        // written.
        auto [hash, path, size] = project(item);
        w.begin_object();
        w.key("content_hash");
        w.string(hash);
        w.key("path");
        w.string(path);
        w.key("size");
        w.unsigned_integer(size);
        w.end_object();
    }
    w.end_array();
    w.key("schema_version");
    w.unsigned_integer(1);
    w.key("snapshot_id");
    w.string(snapshot_id);
    w.key("summary");
    ManifestSummaryCodec::write(w, summary);
    w.end_object();
}

// Wire records of the file format: every member required, no others.
struct EntryWire {
    std::string content_hash;
    std::string path;
    std::uint64_t size = 0;
    static constexpr std::string_view kJsonName = "EntryWire";
    static constexpr auto json_fields() {
        return json::fields(json::field<&EntryWire::content_hash>("content_hash"),
                            json::field<&EntryWire::path>("path"), json::field<&EntryWire::size>("size"));
    }
};

// from_json has no entry count check of its own; the cap on a parsed document comes from this list
// limit.
const json::ListLimit kEntries{
    {kMaxManifestEntries, "manifest exceeds " + limit_text(kMaxManifestEntries) + " entries"},
    "a bounded manifest entry array",
    true};

struct ManifestWire {
    std::vector<EntryWire> entries;
    std::uint8_t schema_version = 0;
    std::string snapshot_id;
    ManifestSummary summary;
    static constexpr std::string_view kJsonName = "ManifestWire";
    static constexpr auto json_fields() {
        return json::fields(
            json::field<&ManifestWire::entries, json::ListOf<json::Codec<EntryWire>, kEntries>>("entries"),
            json::field<&ManifestWire::schema_version>("schema_version"),
            json::field<&ManifestWire::snapshot_id>("snapshot_id"),
            json::field<&ManifestWire::summary, ManifestSummaryCodec>("summary"));
    }
};

// write_manifest unpacks this by position, so the member order matters: swapping the two string
// views would still compile and put each value under the other's key.
struct EntryView {
    std::string_view hash;
    std::string_view path;
    std::uint64_t size;
};

}  // namespace

Status validate_manifest_path(std::string_view path) {
    if (path.empty() || path.find('\\') != std::string_view::npos) return make_error(std::string(kNotCanonical));
    std::size_t start = 0;
    for (;;) {
        // Walks the pieces between slashes, the last one running to the end of the text. A
        // leading, trailing or doubled slash leaves an empty piece, so "/a", "a/" and "a//b" are
        // all refused below.
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return make_error(std::string(kNotCanonical));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Every piece is a plain name now, so the path is relative; the names
    // must still be UTF-8 (a std::string may hold anything).
    if (!utf8::is_valid(path)) return make_error(std::string(kNotCanonical));
    // The limit counts bytes, not characters, and a path of exactly the maximum length passes.
    if (path.size() > kMaxManifestPathBytes)
        return make_error("manifest path exceeds " + limit_text(kMaxManifestPathBytes) + " UTF-8 bytes");
    return {};
}

Result<ManifestEntry> ManifestEntry::create(std::string path, std::uint64_t size, std::string content_hash) {
    TRY(validate_manifest_path(path));
    // Allowing lowercase only gives each digest a single spelling, so entries can be compared as
    // plain strings.
    if (!core::is_lower_hex(content_hash, 64))
        return make_error("manifest content_hash must be 64 lowercase hex characters");
    ManifestEntry entry;
    entry.content_hash_ = std::move(content_hash);
    entry.path_ = std::move(path);
    entry.size_ = size;
    return entry;
}

// Does not sort or check the order: the same entries in another order give another id, so callers
// pass them sorted by path.
Result<std::string> snapshot_id_sorted(std::span<const ManifestEntry> entries) {
    core::ContentIdHasher hasher(core::kSnapshotV1);
    for (const ManifestEntry& entry : entries) {
        TRY(validate_manifest_path(entry.path()));
        // The length is stored in four bytes below, where put_be would cut off anything larger.
        if (entry.path().size() > std::numeric_limits<std::uint32_t>::max())
            return make_error("manifest path is too long");
        const std::string& hex = entry.content_hash();
        if (!core::is_lower_hex(hex, 64)) return make_error("content hash must be 64 lowercase hex characters");
        std::uint8_t digest[32];
        // Two hex digits make one byte: "a3" becomes 10 << 4 | 3, which is 163.
        for (std::size_t i = 0; i < 32; ++i)
            digest[i] = static_cast<std::uint8_t>(hex::value(hex[2 * i]) << 4 | hex::value(hex[2 * i + 1]));
        std::uint8_t length[4];
        put_be(length, entry.path().size(), 4);
        std::uint8_t size[8];
        put_be(size, entry.size(), 8);
        // The length prefix and the fixed widths of the other parts mark where each path and entry
        // ends, so different entry lists cannot run together into the same bytes. A two-byte path
        // contributes 4 + 2 + 8 + 32 = 46 bytes. Changing a width or the order changes the ids.
        hasher.update(std::span<const std::uint8_t>(length, 4));
        hasher.update(entry.path());
        hasher.update(std::span<const std::uint8_t>(size, 8));
        hasher.update(std::span<const std::uint8_t>(digest, 32));
    }
    return hasher.content_id();
}

Result<SnapshotManifest> SnapshotManifest::create(std::vector<ManifestEntry> entries) {
    if (entries.size() > kMaxManifestEntries)
        return make_error("manifest exceeds " + limit_text(kMaxManifestEntries) + " entries");
    // Sorting before hashing makes the id independent of the order in which the caller collected
    // the files.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ManifestEntry& a, const ManifestEntry& b) { return path_less(a.path(), b.path()); });
    // Equal paths are neighbours after the sort, so comparing adjacent entries finds every repeat.
    // Empty and single-entry lists skip the loop.
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i - 1].path() == entries[i].path()) return make_error("manifest entry paths must be unique");
    SnapshotManifest manifest;
    manifest.snapshot_id_ = TRY(snapshot_id_sorted(entries));
    // The summary is taken while `entries` still holds the list; it is moved away below.
    manifest.summary_.total_files = entries.size();
    for (const ManifestEntry& entry : entries) manifest.summary_.total_bytes += entry.size();
    manifest.entries_ = std::move(entries);
    return manifest;
}

json::Value ManifestSummary::to_value() const { return json::to_value<ManifestSummary, ManifestSummaryCodec>(*this); }

Result<std::uint64_t> estimate_manifest_size(std::span<const Candidate> candidates) {
    ManifestSummary summary;
    summary.total_files = candidates.size();
    for (const Candidate& c : candidates) summary.total_bytes += c.fingerprint.size;
    json::CountingSink counter;
    // Paths and sizes must be the real ones, because their text counts towards the length: a size
    // of 1000 takes one byte more than 999. The candidates need no sorting here, since their order
    // does not change the total.
    write_manifest(
        counter, candidates,
        [](const Candidate& c) { return EntryView{kZeroDigest, c.relative_path, c.fingerprint.size}; }, kZeroSnapshotId,
        summary);
    return counter.count();
}

Result<std::string> SnapshotManifest::to_json() const {
    auto project = [](const ManifestEntry& e) { return EntryView{e.content_hash(), e.path(), e.size()}; };
    json::CountingSink counter;
    // First pass: counts the bytes without storing them, so an oversized manifest is refused
    // before the output string is allocated.
    write_manifest(
        counter, entries_, [](const ManifestEntry& e) { return EntryView{kZeroDigest, e.path(), e.size()}; },
        kZeroSnapshotId, summary_);
    if (counter.count() > kMaxManifestBytes)
        return make_error("manifest is too large (max " + limit_text(kMaxManifestBytes) + " bytes)");
    std::string out;
    // The count is exact, so the second pass fills the string without regrowing it.
    out.reserve(static_cast<std::size_t>(counter.count()));
    json::StringSink sink(out);
    write_manifest(sink, entries_, project, snapshot_id_, summary_);
    return out;
}

Result<SnapshotManifest> SnapshotManifest::from_json(std::string_view text) {
    const std::string too_large = "manifest is too large (max " + limit_text(kMaxManifestBytes) + " bytes)";
    if (text.size() > kMaxManifestBytes) return make_error(too_large);
    ManifestWire wire = TRY_CTX(json::decode<ManifestWire>(text), "invalid manifest JSON");
    if (wire.schema_version != 1)
        return make_error("unsupported manifest schema " + std::to_string(wire.schema_version));
    std::vector<ManifestEntry> entries;
    entries.reserve(wire.entries.size());
    // Only the path and hash strings are moved out of the wire record; its snapshot_id and summary
    // stay usable for the comparisons below.
    for (EntryWire& e : wire.entries)
        entries.push_back(TRY(ManifestEntry::create(std::move(e.path), e.size, std::move(e.content_hash))));
    // The strict comparison refuses equal neighbours as well as misplaced ones, so this one loop
    // covers both order and uniqueness.
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (!path_less(entries[i - 1].path(), entries[i].path()))
            return make_error("manifest entries must be sorted by unique path");
    std::string id = TRY(snapshot_id_sorted(entries));
    if (id != wire.snapshot_id) return make_error("snapshot_id does not match manifest entries");
    SnapshotManifest manifest;
    // Totals are added up from the entries and then compared, so the stored summary is never
    // copied into the result.
    for (const ManifestEntry& e : entries) manifest.summary_.total_bytes += e.size();
    manifest.summary_.total_files = entries.size();
    if (manifest.summary_ != wire.summary) return make_error("manifest summary does not match entries");
    manifest.entries_ = std::move(entries);
    manifest.snapshot_id_ = std::move(id);
    return manifest;
}

namespace {

// The decoder's description of the first invalid sequence.
std::string utf8_error_text(std::string_view bytes) {
    std::size_t at = utf8::valid_prefix_length(bytes);
    unsigned char lead = static_cast<unsigned char>(bytes[at]);
    // The lead byte tells how long the sequence should be. Bytes that cannot start a multi-byte
    // sequence, such as 0x80, 0xC1 or 0xF5, get 1.
    std::size_t want = (lead >= 0xF0 && lead <= 0xF4)  ? 4
                       : (lead >= 0xE0 && lead < 0xF0) ? 3
                       : (lead >= 0xC2 && lead < 0xE0) ? 2
                                                       : 1;
    // Twelve bytes ending in E2 82 have a valid prefix of 10; the lead asks for 3 bytes, and 10 +
    // 3 > 12, so the sequence is reported as incomplete from index 10.
    if (want > 1 && at + want > bytes.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at);
}

}  // namespace

Result<snapshot::SnapshotManifest> load_manifest(const std::filesystem::path& path) {
    const std::string too_large =
        "manifest is too large (max " + std::to_string(snapshot::kMaxManifestBytes) + " bytes)";
    std::string bytes = TRY(fs::load_bounded(path, snapshot::kMaxManifestBytes, {},
                                             {.open = "cannot open manifest", .too_large = too_large}));
    // Checked before parsing so that bad bytes are reported with their index in the file.
    if (!utf8::is_valid(bytes)) return make_error(utf8_error_text(bytes)).context("manifest must contain valid UTF-8");
    return snapshot::SnapshotManifest::from_json(bytes);
}

}  // namespace vostrel_core::snapshot
