/*
 * Thin wrappers over descriptor-level system calls that turn a failing return into an Error taken
 * from errno, and loop where a call may be interrupted or do only part of the work. They keep no
 * state between calls. The __APPLE__ branches exist because the xattr calls there take extra
 * position and option arguments.
 */
#include "platform/fs/attributes.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#if defined(__linux__)
#include <sys/random.h>
#endif

namespace vostrel_core::fs {

// Some systems give the two names different values, others the same one, so both are tested.
bool is_xattr_unsupported(int errno_value) { return errno_value == ENOTSUP || errno_value == EOPNOTSUPP; }

Result<std::string> list_xattr_names(const Fd& fd, std::size_t capacity) {
    std::string buffer(capacity, '\0');
#if defined(__APPLE__)
    ssize_t n = ::flistxattr(fd.get(), buffer.data(), buffer.size(), 0);
#else
    ssize_t n = ::flistxattr(fd.get(), buffer.data(), buffer.size());
#endif
    if (n < 0) return Error::last_os();
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

Result<std::string> get_xattr(const Fd& fd, const std::string& name, std::size_t capacity) {
    std::string buffer(capacity, '\0');
#if defined(__APPLE__)
    ssize_t n = ::fgetxattr(fd.get(), name.c_str(), buffer.data(), buffer.size(), 0, 0);
#else
    ssize_t n = ::fgetxattr(fd.get(), name.c_str(), buffer.data(), buffer.size());
#endif
    if (n < 0) return Error::last_os();
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

Status set_xattr(const Fd& fd, const std::string& name, std::string_view value) {
#if defined(__APPLE__)
    // Position 0 and options 0: with neither a create-only nor a replace-only option, a new name
    // and an existing one are both accepted.
    int rc = ::fsetxattr(fd.get(), name.c_str(), value.data(), value.size(), 0, 0);
#else
    int rc = ::fsetxattr(fd.get(), name.c_str(), value.data(), value.size(), 0);
#endif
    if (rc != 0) return Error::last_os();
    return {};
}

Status fchown(const Fd& fd, uid_t uid, gid_t gid) {
    // The leading :: reaches the system call; the bare name would find this function instead.
    if (::fchown(fd.get(), uid, gid) != 0) return Error::last_os();
    return {};
}

Status chmod_descriptor(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return Error::last_os();
    return {};
}

Status rewind(const Fd& fd) {
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Error::last_os();
    return {};
}

Status truncate_to_start(const Fd& fd) {
    while (::ftruncate(fd.get(), 0) != 0)
        if (errno != EINTR) return Error::last_os();
    // ftruncate leaves the offset where it was, so without the rewind the next write would start
    // there and leave a gap of zeros before it.
    return rewind(fd);
}

Status random_bytes(std::span<unsigned char> out) {
    std::size_t done = 0;
    // A call may deliver less than asked, so done counts what has arrived. An empty span succeeds
    // without any call.
    while (done < out.size()) {
#if defined(__linux__)
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        done += static_cast<std::size_t>(n);
#else
        // getentropy refuses more than 256 bytes at once: 600 bytes go as 256, 256 and 88.
        std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
        if (::getentropy(out.data() + done, chunk) != 0) return Error::last_os();
        done += chunk;
#endif
    }
    return {};
}

}  // namespace vostrel_core::fs
