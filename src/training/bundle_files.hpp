// Directory-handle operations shared by bundle export and the bundle
// readers: direct opens that never follow a final symbolic link, directory
// and file identities, private directories and files, and the no-replace
// publication of a staged bundle.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::training {

struct DirectoryIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const DirectoryIdentity&) const = default;
};

// What is remembered of a source file to notice that it changed.
struct SourceFingerprint {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    std::uint64_t size = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
    bool operator==(const SourceFingerprint&) const = default;
};

// openat with O_CLOEXEC, retried on EINTR; a NUL in the name is EINVAL.
Result<fs::Fd> open_at(int dir, std::string_view name, int flags, mode_t mode = 0);

// A regular file of at most limit bytes, opened read-only by name in dir.
Result<fs::Fd> open_direct_regular_at(int dir, std::string_view name, std::uint64_t limit, std::string_view label);
Result<fs::Fd> open_direct_directory_at(int dir, std::string_view name);
Result<DirectoryIdentity> directory_identity(const fs::Fd& dir);
Result<SourceFingerprint> source_fingerprint(const fs::Fd& file);
// Owned by the effective user and closed to group and others.
Status validate_private_directory_owner(const fs::Fd& dir);
Status create_private_directory_at(int dir, std::string_view name);
// Creates the manifest file in dir exclusively (mode 0600), writes and flushes it.
Status write_private_file_at(int dir, std::string_view bytes);
Status sync_directory_handle(int dir);
// Renames "bundle" in staging to name in target, never replacing it.
Status publish_noreplace(int staging, int target, std::string_view name);
// An unsupported exclusive rename is explained; other errors keep their cause.
Error atomic_training_publish_error(std::string_view output, Error os_error);

// Removes the staging directory with all it holds unless disarmed, and
// only while the name still holds the directory it created.
class OwnedTempDirectory {
public:
    OwnedTempDirectory(fs::Fd parent, std::string name, DirectoryIdentity identity)
        : parent_(std::move(parent)), name_(std::move(name)), identity_(identity) {}
    OwnedTempDirectory(const OwnedTempDirectory&) = delete;
    OwnedTempDirectory& operator=(const OwnedTempDirectory&) = delete;
    ~OwnedTempDirectory();

    void disarm() { armed_ = false; }

private:
    fs::Fd parent_;
    std::string name_;
    DirectoryIdentity identity_;
    bool armed_ = true;
};

}  // namespace vostrel_core::training
