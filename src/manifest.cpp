/*
 * Builds directory manifests, gives each an identity derived from its sorted entries, and writes
 * them as JSON. Entries are checked one by one when created; building the manifest then sorts
 * them, refuses duplicate paths and hashes them in that order. One templated writer serves both
 * measuring and output, so the two passes cannot differ in layout. Measuring uses placeholder
 * hashes and a placeholder id, so a size can be known before file contents are hashed.
 */
#include "manifest.hpp"

#include <algorithm>
#include <limits>

#include "identity.hpp"
#include "lib.hpp"
#include "platform/blake3.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace vostrel_core::manifest {

namespace {

// Shared by the refusals for an empty path, a backslash, a bad piece and invalid UTF-8, so the
// message does not tell them apart.
constexpr std::string_view kNotCanonical = "manifest path must be canonical and relative";

// Upper-case digits are refused here although hex_value() reads them, so one digest has a single
// accepted spelling in an entry.
bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; 'c' gives 12.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills the buffer from its last byte backwards: 258 in four bytes becomes 00 00 01 02. Higher
// bits that do not fit are dropped, so the caller must check the range first.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

std::string limit_text(std::uint64_t n) { return std::to_string(n); }

// Has the length of a real digest, which is what keeps a measured size equal to the written one.
const std::string kZeroDigest(64, '0');
// Comes to 69 characters. Measured sizes stay exact only while real snapshot ids have this same
// length.
const std::string kZeroSnapshotId = "snap_" + std::string(64, '0');

}  // namespace

std::string u128_text(u128 value) {
    // The loop below produces no digits for zero, so the result would otherwise be empty.
    if (value == 0) return "0";
    // The largest 128-bit value has 39 decimal digits, so 40 places are enough.
    char digits[40];
    int n = 0;
    while (value != 0) {
        digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
    // The digits were collected lowest first and are read back in reverse: 305 is stored as 5, 0,
    // 3.
    std::string out;
    while (n > 0) out += digits[--n];
    return out;
}

namespace {

// The byte total is a 128-bit sum, so it is written as number text rather than through the integer
// call used for the file count.
void write_summary(json::Writer& w, const ManifestSummary& summary) {
    w.begin_object();
    w.key("total_bytes");
    w.number_text(u128_text(summary.total_bytes));
    w.key("total_files");
    w.unsigned_integer(summary.total_files);
    w.end_object();
}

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
        // The names bind by position to the members of EntryView. Hash and path have the same
        // type, so reordering either side would swap them without a compile error.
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
    write_summary(w, summary);
    w.end_object();
}

// Borrows its strings, so the entry or candidate behind it must stay alive while it is written.
struct EntryView {
    std::string_view hash;
    std::string_view path;
    std::uint64_t size;
};

}  // namespace

// Splits on slashes and refuses empty pieces, which covers a leading, doubled or trailing slash:
// "/a", "a//b" and "a/" all fail. The pieces "." and ".." fail too, while a name such as "..a"
// passes.
Status validate_manifest_path(std::string_view path) {
    if (path.empty() || path.find('\\') != std::string_view::npos) return make_error(std::string(kNotCanonical));
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return make_error(std::string(kNotCanonical));
        // Tested after the piece is checked, so the last name is examined as well. For "a/bc" the
        // pieces are "a", then "bc" from position 2, and the loop ends.
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Every piece is a plain name now, so the path is relative; the names
    // must still be UTF-8 (a std::string may hold anything).
    if (!utf8::is_valid(path)) return make_error(std::string(kNotCanonical));
    // The limit counts bytes, not characters, and a path of exactly the limit is accepted.
    if (path.size() > kMaxManifestPathBytes)
        return make_error("manifest path exceeds " + limit_text(kMaxManifestPathBytes) + " UTF-8 bytes");
    return {};
}

// The path is checked before the digest, so its error is the one reported when both are bad. The
// strings are moved only after both checks pass.
Result<ManifestEntry> ManifestEntry::create(std::string path, std::uint64_t size, std::string content_hash) {
    TRY(validate_manifest_path(path));
    if (!is_lower_hex_digest(content_hash))
        return make_error("manifest content_hash must be 64 lowercase hex characters");
    ManifestEntry entry;
    entry.content_hash_ = std::move(content_hash);
    entry.path_ = std::move(path);
    entry.size_ = size;
    return entry;
}

// Hashes the entries in the order given and does not sort them or look for duplicates; the caller
// must have done so, since another order gives another id. Each entry adds a 4-byte path length,
// the path, an 8-byte size and the 32-byte digest, so "a/b" adds 47 bytes.
Result<std::string> snapshot_id_sorted(std::span<const ManifestEntry> entries) {
    blake3::Hasher hasher;
    hasher.update(identity::kSnapshotTagV1);
    for (const ManifestEntry& entry : entries) {
        TRY(validate_manifest_path(entry.path()));
        // The length is stored in four bytes, and put_be() would silently cut a larger one.
        if (entry.path().size() > std::numeric_limits<std::uint32_t>::max())
            return make_error("manifest path is too long");
        const std::string& hex = entry.content_hash();
        std::uint8_t digest[32];
        // A wrong length keeps the loop from running at all, so it cannot read past the end of the
        // text.
        bool valid = hex.size() == 64;
        for (std::size_t i = 0; valid && i < 32; ++i) {
            // Two characters make one byte: "a3" gives 10 and 3, which combine to 163.
            int hi = hex_value(hex[2 * i]);
            int lo = hex_value(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) valid = false;
            else digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        if (!valid) return make_error("content hash must be 64 lowercase hex characters");
        std::uint8_t length[4];
        // The length in front marks where the path ends, so path bytes cannot be mistaken for the
        // size that follows.
        put_be(length, entry.path().size(), 4);
        std::uint8_t size[8];
        put_be(size, entry.size(), 8);
        hasher.update(std::span<const std::uint8_t>(length, 4));
        hasher.update(entry.path());
        hasher.update(std::span<const std::uint8_t>(size, 8));
        hasher.update(std::span<const std::uint8_t>(digest, 32));
    }
    return identity::format_content_id(identity::kSnapshotPrefix, hasher.finalize());
}

Result<SnapshotManifest> SnapshotManifest::create(std::vector<ManifestEntry> entries) {
    if (entries.size() > kMaxManifestEntries)
        return make_error("manifest exceeds " + limit_text(kMaxManifestEntries) + " entries");
    // Sorting makes the id independent of the order in which entries arrive, and it puts equal
    // paths side by side for the neighbour check below.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ManifestEntry& a, const ManifestEntry& b) { return path_less(a.path(), b.path()); });
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i - 1].path() == entries[i].path()) return make_error("manifest entry paths must be unique");
    SnapshotManifest manifest;
    // Must come after the sort, because the id depends on order, and before the entries are moved
    // into the manifest.
    manifest.snapshot_id_ = TRY(snapshot_id_sorted(entries));
    manifest.summary_.total_files = entries.size();
    for (const ManifestEntry& entry : entries) manifest.summary_.total_bytes += entry.size();
    manifest.entries_ = std::move(entries);
    return manifest;
}

// Uses the writer's default layout, not the pretty one of the full manifest.
std::string ManifestSummary::to_compact_json() const {
    std::string out;
    json::StringSink sink(out);
    json::Writer w(sink);
    write_summary(w, *this);
    return out;
}

// Candidates are neither sorted nor validated. Their order does not change the byte count, and the
// placeholder digest takes the place of hashes not yet computed.
Result<std::uint64_t> estimate_manifest_size(std::span<const Candidate> candidates) {
    ManifestSummary summary;
    summary.total_files = candidates.size();
    for (const Candidate& c : candidates) summary.total_bytes += c.size;
    json::CountingSink counter;
    write_manifest(counter, candidates,
                   [](const Candidate& c) { return EntryView{kZeroDigest, c.relative_path, c.size}; },
                   kZeroSnapshotId, summary);
    return counter.count();
}

// Writes the document twice: once into a counter, then into the string. The size limit is thus
// enforced before the output is built, and the buffer is reserved at its measured size.
Result<std::string> SnapshotManifest::to_json() const {
    auto project = [](const ManifestEntry& e) { return EntryView{e.content_hash(), e.path(), e.size()}; };
    json::CountingSink counter;
    write_manifest(counter, entries_,
                   [](const ManifestEntry& e) { return EntryView{kZeroDigest, e.path(), e.size()}; },
                   kZeroSnapshotId, summary_);
    if (counter.count() > kMaxManifestBytes)
        return make_error("manifest is too large (max " + limit_text(kMaxManifestBytes) + " bytes)");
    std::string out;
    out.reserve(static_cast<std::size_t>(counter.count()));
    json::StringSink sink(out);
    write_manifest(sink, entries_, project, snapshot_id_, summary_);
    return out;
}

}  // namespace vostrel_core::manifest
