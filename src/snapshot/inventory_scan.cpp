/*
 * Scans a dataset directory into an inventory and can write the result to a file. The root is
 * enumerated once to sort entries into media and others, media files are read and decoded on a
 * worker pool, and schema 2 also hashes the others. A second enumeration must equal the first
 * before the lists go to the DatasetInventory builders, so a change seen during the scan ends in
 * an error instead of a mixed result. create_inventory runs the schema 2 scan and then writes its
 * JSON.
 */
#include "snapshot/inventory_scan.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/posix.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/utf8.hpp"
#include "platform/worker_pool.hpp"
#include "snapshot/imagefolder_layout.hpp"
#include "snapshot/media.hpp"
#include "snapshot/snapshot.hpp"

namespace vostrel_core::snapshot {

namespace {

using Path = std::filesystem::path;

// Points into the first enumeration, so that vector must stay alive and unchanged while items are
// in use.
struct MediaItem {
    const Candidate* entry;
    ParsedImagePath parsed;
};

struct MediaResult {
    InventoryRecord record;
    std::optional<InventoryFinding> finding;
};

// Ties an open file to the enumerated entry: it must still be a regular file with the same
// fingerprint.
bool matches(const struct stat& st, const Candidate& c) {
    return fs::is_regular(st) && fs::FileFingerprint::of(st) == c.fingerprint;
}

InventoryRecord base_record(const MediaItem& item, const SharedText& root) {
    InventoryRecord r;
    r.label = item.parsed.label;
    r.logical_path = item.parsed.logical_path;
    r.relative_path = item.entry->relative_path;
    r.split = item.parsed.split;
    r.snapshot = root;
    r.mtime_ns = item.entry->fingerprint.mtime_ns;
    return r;
}

// Runs on pool threads, sharing root_dir and root read-only. An image that cannot be decoded still
// gives a record and a finding; a returned error means the file could not be read consistently or,
// in schema 1, is too large.
Result<MediaResult> process_media(const fs::DirHandle& root_dir, const SharedText& root, const MediaItem& item,
                                  std::uint8_t schema) {
    const Candidate& c = *item.entry;
    const std::string& path = c.relative_path;
    const std::string too_large = "inventory media exceeds " + std::to_string(kMaxMediaBytes) + " bytes: " + path;
    // Schema 1 refuses the whole scan for one oversized file. Schema 2 still hashes it, so it
    // keeps its digest and size, and adds a warning in place of the image facts.
    if (c.fingerprint.size > kMaxMediaBytes) {
        if (schema == 1) return make_error(too_large);
        snapshot::ManifestEntry hashed = TRY(hash_candidate(root_dir, c));
        MediaResult out{base_record(item, root), std::nullopt};
        out.record.content_hash = hashed.content_hash();
        out.record.size = hashed.size();
        std::string skipped =
            "semantic image decode skipped because " + path + " exceeds " + std::to_string(kMaxMediaBytes) + " bytes";
        // Copied here first, because the next statement moves the string into the finding.
        out.record.decode_error = skipped;
        out.finding = TRY(InventoryFinding::create(kImageDecodeSkipped, "warning", std::move(skipped), {path}));
        return out;
    }
    // Non-blocking, so a pipe swapped in cannot stall the open.
    auto opened = root_dir.open_read(c.source_path, fs::OpenFlags{.non_blocking = true});
    // The file was there during enumeration, so its absence is reported as a concurrent change and
    // not as a plain open error.
    if (!opened.ok() && opened.error().os_errno() == ENOENT)
        return core::raise(core::ConcurrentModificationError("dataset entry disappeared before inventory: " + path));
    fs::Fd file = TRY(within_root(std::move(opened), "cannot open inventory entry"));
    // Checked on the open descriptor, so it describes the very file that is read next, even if the
    // path is replaced meanwhile.
    struct stat before = TRY(fs::fstat(file));
    if (!matches(before, c))
        return core::raise(core::ConcurrentModificationError("dataset entry changed before inventory: " + path));
    std::string bytes =
        TRY(fs::read_regular(file, before, kMaxMediaBytes, fs::LinkCount::any, {.too_large = too_large}));
    // The second check catches a file altered during the read. The byte count is compared as well,
    // so a short read is not hashed as if it were the whole file.
    struct stat after = TRY(fs::fstat(file));
    if (bytes.size() != c.fingerprint.size || !matches(after, c))
        return core::raise(core::ConcurrentModificationError("dataset entry changed while inventorying: " + path));
    (void)file.close();

    MediaResult out{base_record(item, root), std::nullopt};
    // Hash and decode use the same bytes in memory, so the digest and the image facts describe the
    // same content.
    out.record.content_hash = blake3::hash_hex(bytes);
    out.record.size = bytes.size();
    auto media = decode_media(std::string_view(bytes));
    // Digest and size are already set and stay in the record, which a decode failure does not
    // remove from the inventory.
    if (!media.ok()) {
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
    // The record keeps its image facts; an image with 1 or 4 channels only gains a warning, which
    // failed_files does not count.
    if (media->channels != 3)
        out.finding =
            TRY(InventoryFinding::create(kUnexpectedChannels, "warning",
                                         "expected 3 channels but found " + std::to_string(media->channels), {path}));
    return out;
}

constexpr const char* kInventoryPoolError = "cannot create inventory thread pool";

}  // namespace

// The schema must already be 1 or 2, since any other value would take the schema 2 return without
// file records. When output is given, its location is checked but nothing is written.
Result<DatasetInventory> scan_inventory_impl(const Path& root, std::size_t threads, const std::optional<Path>& output,
                                             std::uint8_t schema) {
    if (threads == 0 || threads > kMaxInventoryThreads)
        return core::raise(
            core::InvalidArgumentError("threads must be between 1 and " + std::to_string(kMaxInventoryThreads)));
    Path canonical = TRY_CTX(fs::canonicalize(root), "cannot resolve dataset root");
    auto root_st = fs::stat(canonical);
    if (!root_st.ok() || !fs::is_directory(*root_st))
        return core::raise(core::InvalidArgumentError("dataset root is not a directory"));
    // The root path is stored as text in the JSON document, and read_inventory refuses invalid
    // UTF-8.
    if (!utf8::is_valid(canonical.native())) return make_error("dataset root is not valid UTF-8");
    const SharedText root_text = std::make_shared<const std::string>(canonical.native());
    fs::DirHandle root_dir = TRY_CTX(fs::DirHandle::open(canonical), "cannot open dataset root");
    std::vector<Candidate> first = TRY(enumerate(canonical, root_dir));
    // Checked before any file is hashed, so a bad output location fails early.
    if (output) {
        OutputTarget target = TRY(safe_destination(*output, canonical));
        TRY(reject_output_alias(target, first));
    }

    std::vector<MediaItem> media;
    std::vector<const Candidate*> others;
    std::vector<std::string> unsupported;
    std::vector<InventoryFinding> findings;
    for (const Candidate& entry : first) {
        // Tested before the layout, so a file such as notes.txt at any depth is merely unsupported
        // and gives no finding.
        if (!has_supported_media_extension(entry.relative_path)) {
            unsupported.push_back(entry.relative_path);
            others.push_back(&entry);
            continue;
        }
        auto parsed = parse_imagefolder_path(entry.relative_path);
        if (!parsed.ok()) {
            others.push_back(&entry);
            // Schema 2 must classify every file, so a misplaced image such as "a.jpg" at the root
            // is also listed as unsupported. Schema 1 reports it only as a finding.
            if (schema == 2) unsupported.push_back(entry.relative_path);
            findings.push_back(TRY(InventoryFinding::create(kInvalidLayout, "error", parsed.error().messages().front(),
                                                            {entry.relative_path})));
            continue;
        }
        media.push_back(MediaItem{&entry, std::move(parsed).value()});
    }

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
        // Media digests are reused, so only the remaining files need reading. Each entry of first
        // went to either media or others, which gives files one record per entry, as from_parts_v2
        // requires.
        for (const auto& record : records) {
            FileRecord file{record.content_hash, record.relative_path, record.size};
            TRY(file.validate());
            files.push_back(std::move(file));
        }
        std::vector<FileRecord> hashed = TRY(worker_pool::try_parallel_map<FileRecord>(
            threads, others.size(),
            [&](std::size_t i) -> Result<FileRecord> {
                snapshot::ManifestEntry entry = TRY(hash_candidate(root_dir, *others[i]));
                FileRecord file{entry.content_hash(), entry.path(), entry.size()};
                TRY(file.validate());
                return file;
            },
            kInventoryPoolError));
        for (auto& file : hashed) files.push_back(std::move(file));
    }

    // The per-file checks cannot notice files added during the scan, or ones altered after they
    // were read. This pass has to follow all reading to cover them.
    std::vector<Candidate> second = TRY(enumerate(canonical, root_dir));
    if (second != first)
        return core::raise(
            core::ConcurrentModificationError("dataset membership or metadata changed during inventory"));
    if (schema == 1)
        return DatasetInventory::from_parts(root_text, std::move(records), std::move(findings), std::move(unsupported),
                                            first.size());
    return DatasetInventory::from_parts_v2(root_text, std::move(files), std::move(records), std::move(findings),
                                           std::move(unsupported), first.size());
}

Result<DatasetInventory> scan_inventory_for_schema(const Path& root, std::size_t threads, std::uint8_t schema) {
    if (schema != 1 && schema != 2) return make_error("unsupported inventory schema " + std::to_string(schema));
    return scan_inventory_impl(root, threads, std::nullopt, schema);
}

// Returns the inventory only after the write has succeeded.
Result<DatasetInventory> create_inventory(const Path& root, const Path& output, std::size_t threads) {
    DatasetInventory inventory = TRY(scan_inventory_impl(root, threads, output, 2));
    Path canonical = TRY_CTX(fs::canonicalize(root), "cannot resolve dataset root");
    // The target resolved inside the scan is not returned, so the destination is checked again
    // just before writing.
    OutputTarget target = TRY(safe_destination(output, canonical));
    // Serializing first means an inventory over the size limit fails before the output is touched.
    std::string text = TRY(inventory.to_json());
    TRY(atomic_write(target, text));
    return inventory;
}

}  // namespace vostrel_core::snapshot
