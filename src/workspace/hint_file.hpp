// Hint files of the state directory: private caches a command may use to
// skip work, rebuilt whenever they are missing, damaged or out of date.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/hash/blake3.hpp"
#include "platform/json/record.hpp"
#include "records/state.hpp"
#include "store/workspace_store.hpp"

namespace vostrel_core::workspace {

// An object file a hint vouches for: its kind directory, its identity and
// the stat fingerprint it had once a command had proved its bytes. While the
// file keeps that fingerprint, and it was not racily clean then, the proof
// stands without reading the file again.
struct ProvenFile {
    std::string kind;
    std::string id;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    fs::FileFingerprint fingerprint() const { return {device, inode, size, mtime_ns, ctime_ns}; }
    void set(const fs::FileFingerprint& f) {
        device = f.device;
        inode = f.inode;
        size = f.size;
        mtime_ns = f.mtime_ns;
        ctime_ns = f.ctime_ns;
    }
    bool names(const store::ObjectKind& k, std::string_view identity) const {
        return kind == k.directory && id == identity;
    }

    static constexpr std::string_view kJsonName = "ProvenFile";
    static constexpr auto json_fields() {
        using T = ProvenFile;
        return json::fields(json::field<&T::kind>("kind"), json::field<&T::id>("id"), json::field<&T::device>("device"),
                            json::field<&T::inode>("inode"), json::field<&T::size>("size"),
                            json::field<&T::mtime_ns>("mtime_ns"), json::field<&T::ctime_ns>("ctime_ns"));
    }
};

// A file a proof is about to read, not fingerprinted yet.
ProvenFile object_read(const store::ObjectKind& kind, std::string_view identity);

// Proven files in the fixed-width binary form of the hints, read in place:
// per file a byte naming its kind, seven zero bytes, the digest its identity
// spells and its fingerprint (five little-endian u64: device, inode, size,
// modification and change time).
class PackedFiles {
public:
    static constexpr std::size_t kFileBytes = 80;

    PackedFiles() = default;
    // Nullopt unless bytes are whole files of kinds a hint names.
    static std::optional<PackedFiles> of(std::string_view bytes);

    std::size_t size() const { return bytes_.size() / kFileBytes; }
    std::string_view bytes() const { return bytes_; }
    // The files from position i on.
    PackedFiles from(std::size_t i) const { return PackedFiles(bytes_.substr(i * kFileBytes)); }

    const store::ObjectKind& kind(std::size_t i) const;
    blake3::Digest digest(std::size_t i) const;
    fs::FileFingerprint fingerprint(std::size_t i) const;
    bool names(std::size_t i, const store::ObjectKind& kind, std::string_view identity) const;

private:
    explicit PackedFiles(std::string_view bytes) : bytes_(bytes) {}
    std::string_view bytes_;
};

// Appends the file in packed form; false for a kind no hint names or an
// identity that is no digest of its kind.
bool pack_file(std::string& out, const ProvenFile& file);

// A record state's own file, then its page files in page order.
void add_record_state_files(std::vector<ProvenFile>& files, const records::JsonlRecordState& state);

// Fingerprints the files a command has just proved, now; false when one is
// gone or no regular file, and the proof cannot be kept.
bool fingerprint_files(const store::WorkspaceStore& store, std::span<ProvenFile> files);

// For each file, whether it still has its fingerprint and was not racily
// clean at recorded_ns, the clock before its bytes were proved: then the
// bytes proved are the bytes there now. Damage by any write shows in the
// fingerprint, for the kernel sets the change time, which no caller can set.
std::vector<bool> unchanged_files(const store::WorkspaceStore& store, const PackedFiles& files,
                                  std::int64_t recorded_ns);
std::vector<bool> unchanged_files(const store::WorkspaceStore& store, std::span<const ProvenFile> files,
                                  std::int64_t recorded_ns);

// The hint's bytes as saved; nullopt when there is none or it cannot be read.
std::optional<std::string> load_hint_bytes(const store::WorkspaceStore& store, std::string_view name,
                                           std::uint64_t limit);

// The hint as saved; nullopt when there is none or it cannot be read.
template <typename T>
std::optional<T> load_hint_file(const store::WorkspaceStore& store, std::string_view name, std::uint64_t limit) {
    auto text = load_hint_bytes(store, name, limit);
    if (!text) return std::nullopt;
    auto value = json::decode<T>(*text);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// Written atomically, readable by the owner only. A hint that names only
// what is already on the disk may be left unsynced: a crash leaves it whole,
// missing, empty or torn, and a damaged hint is not read.
Status save_hint_bytes(const store::WorkspaceStore& store, std::string_view name, std::string_view label,
                       std::string_view bytes, fs::Durability durability = fs::Durability::synced);

template <typename T>
Status save_hint_file(const store::WorkspaceStore& store, std::string_view name, std::string_view label, const T& value,
                      fs::Durability durability = fs::Durability::synced) {
    return save_hint_bytes(store, name, label, json::encode_compact(value) + "\n", durability);
}

}  // namespace vostrel_core::workspace
