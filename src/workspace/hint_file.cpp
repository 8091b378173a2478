/*
 * Remembers which store files were proven good and later tells which are still the same without
 * reading their contents. Each file becomes a fixed-size record of kind, digest and fingerprint;
 * checking takes a fresh fingerprint of the file and compares it with the recorded one. Packed
 * bytes pass one full validation before the record accessors may index into them. Doubt counts as
 * changed, and a hint that cannot be loaded is simply absent.
 */
#include "workspace/hint_file.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <system_error>

#include "platform/binary_form.hpp"
#include "platform/hex.hpp"
#include "platform/worker_pool.hpp"
#include "store/revision.hpp"

namespace vostrel_core::workspace {
namespace {

// Below this many files a second thread costs more than it saves.
constexpr std::size_t kFilesPerWorker = 512;

// The kinds a packed file may name, by their byte; a byte is never reused.
constexpr const store::ObjectKind* kPackedKinds[] = {&store::kRevisions,     &store::kReviews,
                                                     &store::kRecordStates,  &store::kRecordPages,
                                                     &store::kJsonlPolicies, &store::kInventories};
// A record is one kind byte, seven zero bytes, the digest, then five 64-bit fingerprint fields.
// With a 32-byte digest that is 8 + 32 + 40 = 80 bytes.
constexpr std::size_t kDigestAt = 8;
constexpr std::size_t kFingerprintAt = kDigestAt + blake3::kDigestLen;
static_assert(kFingerprintAt + 5 * 8 == PackedFiles::kFileBytes);

// Keeps the order of the input, which fingerprint_files relies on to match answers to files by
// index.
std::vector<store::ObjectFile> object_files(std::span<const ProvenFile> files) {
    std::vector<store::ObjectFile> out;
    out.reserve(files.size());
    for (const ProvenFile& file : files) out.push_back({file.kind, file.id});
    return out;
}

}  // namespace

// The fingerprint is not set here; fingerprint_files fills it in.
ProvenFile object_read(const store::ObjectKind& kind, std::string_view identity) {
    ProvenFile file;
    file.kind = std::string(kind.directory);
    file.id = std::string(identity);
    return file;
}

// Checks every record's length, kind and padding up front, so the accessors need no checks beyond
// an index below size(). Empty input is valid and holds no files.
std::optional<PackedFiles> PackedFiles::of(std::string_view bytes) {
    if (bytes.size() % kFileBytes != 0) return std::nullopt;
    for (std::size_t at = 0; at < bytes.size(); at += kFileBytes) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // negative and pass the range test.
        if (static_cast<unsigned char>(bytes[at]) >= std::size(kPackedKinds)) return std::nullopt;
        for (std::size_t pad = 1; pad < kDigestAt; ++pad)
            if (bytes[at + pad] != '\0') return std::nullopt;
    }
    return PackedFiles(bytes);
}

const store::ObjectKind& PackedFiles::kind(std::size_t i) const {
    return *kPackedKinds[static_cast<unsigned char>(bytes_[i * kFileBytes])];
}

blake3::Digest PackedFiles::digest(std::size_t i) const {
    blake3::Digest digest;
    std::memcpy(digest.data(), bytes_.data() + i * kFileBytes + kDigestAt, digest.size());
    return digest;
}

fs::FileFingerprint PackedFiles::fingerprint(std::size_t i) const {
    const char* at = bytes_.data() + i * kFileBytes + kFingerprintAt;
    return {binary_form::get_u64(at), binary_form::get_u64(at + 8), binary_form::get_u64(at + 16),
            static_cast<std::int64_t>(binary_form::get_u64(at + 24)),
            static_cast<std::int64_t>(binary_form::get_u64(at + 32))};
}

// The identity has the form prefix, underscore, hex digits. The exact length is tested first,
// which keeps the later indexing in range: a 3-character prefix and a 32-byte digest need 3 + 1 +
// 64 = 68 characters.
bool PackedFiles::names(std::size_t i, const store::ObjectKind& k, std::string_view identity) const {
    const store::ObjectKind& own = kind(i);
    if (own.directory != k.directory || identity.size() != own.prefix.size() + 1 + 2 * blake3::kDigestLen ||
        !identity.starts_with(own.prefix) || identity[own.prefix.size()] != '_')
        return false;
    char digits[2 * blake3::kDigestLen];
    blake3::write_hex(digest(i), digits);
    return identity.substr(own.prefix.size() + 1) == std::string_view(digits, sizeof digits);
}

// Both refusals come before the first byte is appended, so a false result leaves the output as it
// was and never holds half a record.
bool pack_file(std::string& out, const ProvenFile& file) {
    const auto* kind = std::find_if(std::begin(kPackedKinds), std::end(kPackedKinds),
                                    [&](const store::ObjectKind* k) { return k->directory == file.kind; });
    if (kind == std::end(kPackedKinds) || !store::validate_content_id(file.id, (*kind)->prefix, "")) return false;
    out.push_back(static_cast<char>(kind - std::begin(kPackedKinds)));
    out.append(kDigestAt - 1, '\0');
    // The id has passed validation, so the rest after the prefix and underscore is hex. Each pair
    // makes one byte: "a7" gives 10 << 4 | 7 = 0xa7.
    const std::string_view digits = std::string_view(file.id).substr((*kind)->prefix.size() + 1);
    for (std::size_t b = 0; b < blake3::kDigestLen; ++b)
        out.push_back(static_cast<char>(hex::value(digits[2 * b]) << 4 | hex::value(digits[2 * b + 1])));
    binary_form::put_fingerprint(out, file.fingerprint());
    return true;
}

void add_record_state_files(std::vector<ProvenFile>& files, const records::JsonlRecordState& state) {
    files.push_back(object_read(store::kRecordStates, state.record_state_id));
    for (const std::string& page : state.page_ids) files.push_back(object_read(store::kRecordPages, page));
}

// Stops at the first file without a fingerprint. Files before it have already been updated by
// then, so on false the list is only partly filled.
bool fingerprint_files(const store::WorkspaceStore& store, std::span<ProvenFile> files) {
    const auto now = store.object_fingerprints(object_files(files));
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!now[i]) return false;
        files[i].set(*now[i]);
    }
    return true;
}

std::vector<bool> unchanged_files(const store::WorkspaceStore& store, const PackedFiles& files,
                                  std::int64_t recorded_ns) {
    const std::size_t count = files.size();
    // One char per file and not vector<bool>, whose packed bits would make threads writing
    // neighbouring answers race.
    std::vector<char> same(count, 0);
    // Each call builds its own Fingerprinter, so chunks running in parallel do not share one.
    auto compare = [&](std::size_t begin, std::size_t end) {
        store::WorkspaceStore::Fingerprinter fingerprints(store);
        for (std::size_t i = begin; i < end; ++i) {
            const fs::FileFingerprint proven = files.fingerprint(i);
            // A fingerprint that is racily clean against the recording time counts as changed even
            // if it still matches, because a write that close to it might not show.
            same[i] = !proven.racily_clean(recorded_ns) && fingerprints.of(files.kind(i), files.digest(i)) == proven;
        }
    };
    // A long history's files are compared on every core the process may use;
    // each answer depends on its own file only.
    const std::size_t chunks = std::min(worker_pool::core_count(), (count + kFilesPerWorker - 1) / kFilesPerWorker);
    bool done = false;
    if (chunks > 1) {
        // Rounded up so the chunks cover every file. 1300 files on 8 cores make 3 chunks with a
        // step of 434: 0 to 434, 434 to 868, and 868 to 1300, the last end cut from 1302.
        const std::size_t step = (count + chunks - 1) / chunks;
        try {
            worker_pool::run_indexed(chunks, chunks, [&](std::size_t c) {
                compare(std::min(count, c * step), std::min(count, (c + 1) * step));
            });
            done = true;
        } catch (const std::system_error&) {
        }
    }
    // Runs for short lists, and after a system_error from the pool, such as a thread that could
    // not start. It then redoes the whole range, overwriting any answers already written.
    if (!done) compare(0, count);
    return std::vector<bool>(same.begin(), same.end());
}

std::vector<bool> unchanged_files(const store::WorkspaceStore& store, std::span<const ProvenFile> files,
                                  std::int64_t recorded_ns) {
    std::string packed;
    // One file that cannot be packed makes every answer false, since skipping it would shift the
    // answers against the caller's indexes.
    for (const ProvenFile& file : files)
        if (!pack_file(packed, file)) return std::vector<bool>(files.size(), false);
    // The bytes were just written by pack_file, so validation succeeds and the dereference holds.
    return unchanged_files(store, *PackedFiles::of(packed), recorded_ns);
}

// Every failure, be it a missing file, one over the limit, a symbolic link or a file with several
// hard links, gives the same empty result, so callers need only one path for working without the
// hint.
std::optional<std::string> load_hint_bytes(const store::WorkspaceStore& store, std::string_view name,
                                           std::uint64_t limit) {
    fs::LoadOptions options;
    options.final_link = fs::FinalLink::refuse;
    options.links = fs::LinkCount::single;
    auto bytes = fs::load_bounded(store.directory(), name, limit, options, {});
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

// The caller picks the durability, while the mode is fixed to owner-only. Unlike loading, a failed
// save is reported.
Status save_hint_bytes(const store::WorkspaceStore& store, std::string_view name, std::string_view label,
                       std::string_view bytes, fs::Durability durability) {
    fs::WriteOptions options;
    options.mode = fs::FileMode::owner_only;
    options.durability = durability;
    return fs::save_bytes_at(store.directory(), std::string(name), store.root() / name, bytes, options,
                             fs::WriteMessages::for_label(label, options.commit));
}

}  // namespace vostrel_core::workspace
