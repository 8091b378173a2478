#include "training/bundle_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"
#include "platform/fs/dir_handle.hpp"
#include "training/bundle_manifest.hpp"

namespace vostrel_core::training {
namespace {

// A name handed to the system must not carry a NUL byte.
Result<std::string> c_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return Error::os(EINVAL);
    return std::string(name);
}

int retry_openat(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

DirectoryIdentity identity_of(const struct stat& st) {
    return {static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev)), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

Result<fs::Fd> open_at(int dir, std::string_view name, int flags, mode_t mode) {
    std::string n = TRY(c_name(name));
    int fd = retry_openat(dir, n.c_str(), flags, mode);
    if (fd < 0) return Error::last_os();
    return fs::Fd(fd);
}

Result<fs::Fd> open_direct_regular_at(int dir, std::string_view name, std::uint64_t limit, std::string_view label) {
    std::string n = TRY_CTX(c_name(name), "cannot open " + std::string(label));
    // Non-blocking, so a FIFO put in its place cannot stall the open.
    int raw = retry_openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (raw < 0) return Error::last_os().context("cannot open " + std::string(label));
    fs::Fd fd(raw);
    struct stat st = TRY_CTX(fs::fstat(fd), "cannot inspect " + std::string(label));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
        return core::raise(core::InvalidArgumentError(std::string(label) +
                                                      " exceeds its byte limit or is not a direct regular file"));
    return fd;
}

Result<fs::Fd> open_direct_directory_at(int dir, std::string_view name) {
    std::string n = TRY(c_name(name));
    int raw = retry_openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (raw < 0) return Error::last_os();
    fs::Fd fd(raw);
    struct stat st = TRY(fs::fstat(fd));
    if (!S_ISDIR(st.st_mode)) return make_error("filesystem object is not a direct directory");
    return fd;
}

Result<DirectoryIdentity> directory_identity(const fs::Fd& dir) {
    struct stat st = TRY_CTX(fs::fstat(dir), "cannot inspect pinned directory");
    if (!S_ISDIR(st.st_mode)) return make_error("pinned filesystem object is no longer a directory");
    return identity_of(st);
}

Result<SourceFingerprint> source_fingerprint(const fs::Fd& file) {
    struct stat st = TRY_CTX(fs::fstat(file), "cannot inspect training export source");
    if (!S_ISREG(st.st_mode))
        return core::raise(core::ConcurrentModificationError("training export source is no longer a regular file"));
    SourceFingerprint fp;
    const DirectoryIdentity id = identity_of(st);
    fp.device = id.device;
    fp.inode = id.inode;
    fp.ctime_sec = st.st_ctim.tv_sec;
    fp.ctime_nsec = st.st_ctim.tv_nsec;
    fp.size = static_cast<std::uint64_t>(st.st_size);
    fp.mtime = std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return fp;
}

Status validate_private_directory_owner(const fs::Fd& dir) {
    struct stat st = TRY_CTX(fs::fstat(dir), "cannot inspect private training export directory");
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
        return make_error("private training export directory has unsafe ownership or permissions");
    return {};
}

Status create_private_directory_at(int dir, std::string_view name) {
    std::string n = TRY(c_name(name));
    if (::mkdirat(dir, n.c_str(), 0700) != 0) return Error::last_os();
    return {};
}

Status write_private_file_at(int dir, std::string_view bytes) {
    const std::string name(kManifestFileName);
    int raw = retry_openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (raw < 0) return Error::last_os();
    fs::Fd fd(raw);
    TRY(fs::write_all(fd, bytes));
    TRY(fs::fsync(fd));
    return fd.close();
}

Status sync_directory_handle(int dir) {
    int rc;
    do rc = ::fsync(dir);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::last_os();
    return {};
}

Status publish_noreplace(int staging, int target, std::string_view name) {
    return fs::rename_noreplace_between(staging, "bundle", target, TRY(c_name(name)));
}

Error atomic_training_publish_error(std::string_view output, Error os_error) {
    const int code = os_error.os_errno();
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP)
        return make_error("filesystem containing " + std::string(output) +
                          " does not support atomic no-replace publication; no partial bundle was published; "
                          "choose an output on a local filesystem such as /tmp and move it after verification: " +
                          os_error.render());
    return std::move(os_error).context("cannot atomically publish training bundle");
}

OwnedTempDirectory::~OwnedTempDirectory() {
    if (!armed_) return;
    auto dir = open_direct_directory_at(parent_.get(), name_);
    if (!dir.ok()) return;
    auto identity = directory_identity(*dir);
    if (!identity.ok() || *identity != identity_) return;
    fs::remove_tree_at(parent_.get(), name_);
}

}  // namespace vostrel_core::training
