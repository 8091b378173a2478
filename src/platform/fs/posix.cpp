/*
 * Wraps POSIX file calls so that failures come back as error values and open descriptors belong to
 * an Fd that closes them. Paths pass through c_path before they reach the system, and the opens by
 * path share open_with, which adds close-on-exec and retries interrupted calls. The plain rename,
 * link and unlink functions forward to their directory-relative forms with AT_FDCWD, the current
 * directory. DirReader owns a directory stream and hands out its entries one at a time.
 */
#include "platform/fs/posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <linux/fs.h>  // RENAME_NOREPLACE
#endif

#include "platform/utf8.hpp"

namespace vostrel_core::fs {

namespace {

// A path as a C string; an embedded zero byte cannot name a file.
Result<const char*> c_path(const Path& path) {
    // The pointer returned below points into path's own string, so path must outlive its use and
    // stay unchanged. Without the zero-byte test the system would act on a shortened name: "a\0b"
    // would open "a".
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos) return Error::os(EINVAL);
    return native.c_str();
}

Result<Fd> open_with(const Path& path, int flags, mode_t mode) {
    const char* p = TRY(c_path(path));
    int fd;
    do {
        // O_CLOEXEC is set in the same call, so no other thread can fork and exec between the open
        // and the flag. The mode matters only when a file is created.
        fd = ::open(p, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::last_os();
    return Fd(fd);
}

int flags_of(OpenFlags flags) { return (flags.no_follow ? O_NOFOLLOW : 0) | (flags.non_blocking ? O_NONBLOCK : 0); }

}  // namespace

Status status_of(int rc) {
    // Reads errno, so nothing may run between the system call and this function that could change
    // it.
    if (rc != 0) return Error::last_os();
    return {};
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed and any error from that is dropped; call close()
        // first where it matters.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Status Fd::close() {
    // Ownership is given up before the system call, so the destructor cannot close the same number
    // again after another thread has been given it. A second close() finds -1 and succeeds.
    int fd = release();
    if (fd < 0) return {};
    // Linux closes the descriptor even when close reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return Error::last_os();
    return {};
}

Result<Fd> open_read(const Path& path, OpenFlags flags) { return open_with(path, O_RDONLY | flags_of(flags), 0); }

Result<Fd> open_read_write(const Path& path, OpenFlags flags, bool create, mode_t mode) {
    return open_with(path, O_RDWR | flags_of(flags) | (create ? O_CREAT : 0), mode);
}

Result<Fd> create_new(const Path& path, mode_t mode) { return open_with(path, O_WRONLY | O_CREAT | O_EXCL, mode); }

Result<Fd> open_directory(const Path& path) { return open_with(path, O_RDONLY | O_DIRECTORY, 0); }

// O_TMPFILE takes the directory and creates a file without a name in it. The file disappears with
// its last descriptor unless link_unnamed names it first.
Result<Fd> create_unnamed(const Path& directory, mode_t mode) { return open_with(directory, O_RDWR | O_TMPFILE, mode); }

Status link_unnamed(const Fd& fd, const Path& path) {
    // Through /proc, which needs no privilege where AT_EMPTY_PATH would.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    const char* p = TRY(c_path(path));
    // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to reach the open file
    // behind it. An existing path is not replaced: the call fails with EEXIST.
    return status_of(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, p, AT_SYMLINK_FOLLOW));
}

Result<struct stat> fstat(const Fd& fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Error::last_os();
    return st;
}

Result<struct stat> stat(const Path& path) {
    const char* p = TRY(c_path(path));
    struct stat st;
    if (::stat(p, &st) != 0) return Error::last_os();
    return st;
}

Result<struct stat> lstat(const Path& path) {
    const char* p = TRY(c_path(path));
    struct stat st;
    if (::lstat(p, &st) != 0) return Error::last_os();
    return st;
}

// True for a dangling link too. Any lstat failure gives false, including a denied search of a
// parent directory, so false does not prove the name is free.
bool path_exists_no_follow(const Path& path) { return lstat(path).ok(); }

Result<std::size_t> read_some(const Fd& fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, size);
        // May be fewer bytes than asked for; with a nonzero size, 0 means end of file.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::last_os();
    }
}

Status read_exact_at(int fd, std::uint64_t offset, char* out, std::size_t size) {
    while (size > 0) {
        // pread leaves the descriptor's own position alone, so reads at different offsets can
        // share one descriptor.
        ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        if (n == 0) return make_error("file ends early");
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<std::string> read_bounded(const Fd& fd, std::uint64_t limit, std::uint64_t size_hint) {
    constexpr std::uint64_t kMaxBuffer = static_cast<std::uint64_t>(SIZE_MAX) / 2;
    // Reads up to one byte past limit, so a result longer than limit shows that the file is too
    // long; it is not an error here. Capping limit first keeps the + 1 from overflowing.
    const std::uint64_t wanted = std::min(limit, kMaxBuffer - 1) + 1;
    constexpr std::uint64_t kGrowStep = 64 * 1024;
    // Room for the announced size plus one byte, so a file that kept its size
    // reaches end of file without a second allocation.
    std::uint64_t initial =
        std::min<std::uint64_t>(wanted, std::max<std::uint64_t>(std::min(size_hint, wanted - 1), 4095) + 1);
    // With limit 1000000 and size_hint 10000 the buffer starts at 10001 bytes: 10000 are filled,
    // and the spare byte lets the next read return 0. A hint of 0 starts at 4096 bytes.
    std::string out;
    out.resize(static_cast<std::size_t>(initial));
    std::size_t filled = 0;
    while (filled < wanted) {
        if (filled == out.size()) {
            // Doubles, but grows to at least 64 KiB and never past wanted: with limit 4096 a full
            // buffer of 4096 grows to 4097.
            std::uint64_t grown = std::min<std::uint64_t>(wanted, std::max<std::uint64_t>(out.size() * 2, kGrowStep));
            out.resize(static_cast<std::size_t>(grown));
        }
        std::size_t n = TRY(read_some(fd, out.data() + filled, out.size() - filled));
        if (n == 0) break;
        filled += n;
    }
    // Cuts off the zero bytes that resize put beyond the data read.
    out.resize(filled);
    return out;
}

Status write_all(const Fd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os();
        }
        // A write that makes no progress would otherwise repeat for ever.
        if (n == 0) return Error::os(EIO);
        // A short write is normal; the loop goes on with what is left. After an error, part of the
        // bytes may already be in the file.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status fsync(const Fd& fd) {
    int rc;
    do {
        rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    return status_of(rc);
}

Status start_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
    // Starts writing dirty pages without waiting for them to reach the disk, and does not cover
    // metadata, so it cannot replace fsync. A length of 0 means up to the end of the file.
    return status_of(
        ::sync_file_range(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE));
#else
    (void)fd;
    (void)offset;
    (void)length;
    return {};
#endif
}

Status fsync_directory(const Path& path) {
    Fd dir = TRY(open_directory(path));
    // Syncing the directory makes its entries durable, such as a name just created or renamed;
    // syncing the file alone need not do that.
    TRY(fsync(dir));
    return dir.close();
}

Status fchmod(const Fd& fd, mode_t mode) { return status_of(::fchmod(fd.get(), mode)); }

Status rename(const Path& from, const Path& to) { return rename_at(AT_FDCWD, from, to); }

Status rename_noreplace(const Path& from, const Path& to) { return rename_noreplace_at(AT_FDCWD, from, to); }

Status hard_link(const Path& existing, const Path& new_name) { return hard_link_at(AT_FDCWD, existing, new_name); }

Status unlink(const Path& path) { return unlink_at(AT_FDCWD, path); }

Status rename_at(int dir, const Path& from, const Path& to) {
    const char* f = TRY(c_path(from));
    const char* t = TRY(c_path(to));
    // Replaces an existing target in one step. Both names are resolved against dir, unless they
    // are absolute.
    return status_of(::renameat(dir, f, dir, t));
}

Status rename_noreplace_at(int dir, const Path& from, const Path& to) {
    return rename_noreplace_between(dir, from, dir, to);
}

Status rename_noreplace_between(int from_dir, const Path& from, int to_dir, const Path& to) {
    const char* f = TRY(c_path(from));
    const char* t = TRY(c_path(to));
#if defined(__APPLE__)
    return status_of(::renameatx_np(from_dir, f, to_dir, t, RENAME_EXCL));
#elif defined(__linux__) && defined(SYS_renameat2)
    // Through syscall so that a C library without the renameat2 wrapper still works.
    return status_of(static_cast<int>(::syscall(SYS_renameat2, from_dir, f, to_dir, t, RENAME_NOREPLACE)));
#else
    (void)from_dir;
    (void)to_dir;
    (void)f;
    (void)t;
    // Fails rather than testing for the target and then renaming, which would leave a gap between
    // the two.
    return Error::os(ENOSYS);
#endif
}

Status hard_link_at(int dir, const Path& existing, const Path& new_name) {
    const char* e = TRY(c_path(existing));
    const char* n = TRY(c_path(new_name));
    // With no flags, a symbolic link as the last component of existing is itself linked, not its
    // target.
    return status_of(::linkat(dir, e, dir, n, 0));
}

Status unlink_at(int dir, const Path& path) {
    const char* p = TRY(c_path(path));
    return status_of(::unlinkat(dir, p, 0));
}

Status mkdir_p(const Path& path, mode_t mode) {
    if (path.empty()) return {};
    const char* p = TRY(c_path(path));
    if (::mkdir(p, mode) == 0) return {};
    // Saved because the stat below may overwrite errno.
    int err = errno;
    if (err == EEXIST) {
        auto st = stat(path);
        if (st.ok() && is_directory(*st)) return {};
        return Error::os(EEXIST);
    }
    if (err != ENOENT) return Error::os(err);
    Path parent = path.parent_path();
    // Ends the recursion: a single relative name has an empty parent, and "/" is its own parent.
    if (parent.empty() || parent == path) return Error::os(err);
    TRY(mkdir_p(parent, mode));
    if (::mkdir(p, mode) == 0) return {};
    err = errno;
    // Another process may have made the directory meanwhile. A trailing separator also leads here:
    // for "a/b/" the parent is "a/b", so the recursion has already created it.
    if (err == EEXIST) {
        auto st = stat(path);
        if (st.ok() && is_directory(*st)) return {};
    }
    return Error::os(err);
}

Result<Path> canonicalize(const Path& path) {
    const char* p = TRY(c_path(path));
    char* resolved = ::realpath(p, nullptr);
    if (resolved == nullptr) return Error::last_os();
    Path out(resolved);
    // realpath allocated this buffer, and Path has copied it.
    std::free(resolved);
    return out;
}

Result<Path> current_directory() {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        // ERANGE means that the buffer is too small, so it doubles from 4096 to 8192 and so on;
        // other errors end the loop.
        if (errno != ERANGE) return Error::last_os();
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return Path(buffer);
}

std::optional<std::string> path_text(const Path& path) {
    if (!utf8::is_valid(path.native())) return std::nullopt;
    return path.native();
}

Result<std::string> path_text(const Path& path, Error not_text) {
    if (!utf8::is_valid(path.native())) return not_text;
    return path.native();
}

std::string path_text_lossy(const Path& path) { return utf8::lossy(path.native()); }

// Compares whole components, so "/a/bc" is not within "/a/b", while a path is within itself. The
// test is purely textual: links and ".." are not resolved, so callers need both paths in the same
// form.
bool within(const Path& path, const Path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

bool overlaps(const Path& a, const Path& b) { return within(a, b) || within(b, a); }

Result<LockOutcome> flock(const Fd& fd, LockMode mode, LockWait wait) {
    int op = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (wait == LockWait::no_wait ? LOCK_NB : 0);
    for (;;) {
        if (::flock(fd.get(), op) == 0) return LockOutcome::acquired;
        if (errno == EINTR) continue;
        // With no_wait, a lock held elsewhere is an ordinary outcome and not an error.
        if (errno == EWOULDBLOCK || errno == EAGAIN) return LockOutcome::would_block;
        return Error::last_os();
    }
}

Status unlock(const Fd& fd) { return status_of(::flock(fd.get(), LOCK_UN)); }

FileType file_type(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return FileType::regular;
    if (S_ISDIR(st.st_mode)) return FileType::directory;
    // Only reached for a stat taken without following links, as lstat does; a followed link shows
    // its target's type.
    if (S_ISLNK(st.st_mode)) return FileType::symlink;
    return FileType::other;
}

Result<DirReader> DirReader::open(const Path& path) {
    const char* p = TRY(c_path(path));
    DIR* dir = ::opendir(p);
    if (dir == nullptr) return Error::last_os();
    return DirReader(dir);
}

Result<DirReader> DirReader::open_at(int dir) {
    int own;
    // Opening "." gives the reader its own position and descriptor, so the listing starts at the
    // beginning and closing it leaves the caller's dir open. A dup would share the position.
    do own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (own < 0 && errno == EINTR);
    if (own < 0) return Error::last_os();
    DIR* reader = ::fdopendir(own);
    if (reader == nullptr) {
        // fdopendir did not take over the descriptor, so it is closed here, with errno saved first
        // because close may change it.
        int err = errno;
        ::close(own);
        return Error::os(err);
    }
    return DirReader(reader);
}

DirReader::~DirReader() {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

Result<std::optional<DirEntry>> DirReader::next() {
    for (;;) {
        // readdir returns null both at the end and on error; only a cleared errno tells them
        // apart.
        errno = 0;
        struct dirent* ent = ::readdir(static_cast<DIR*>(dir_));
        if (ent == nullptr) {
            if (errno != 0) return Error::last_os();
            return std::optional<DirEntry>();
        }
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        return std::optional<DirEntry>(DirEntry{std::string(name), ent->d_type});
    }
}

Result<FileType> DirReader::type_of(const DirEntry& entry) const {
    switch (entry.d_type) {
        case DT_REG:
            return FileType::regular;
        case DT_DIR:
            return FileType::directory;
        case DT_LNK:
            return FileType::symlink;
        // Some file systems do not report the type in the listing, so the entry itself has to be
        // examined.
        case DT_UNKNOWN:
            break;
        default:
            return FileType::other;
    }
    struct stat st;
    // The name is looked up in this reader's directory, so entry must come from this reader. One
    // removed since it was listed gives an error.
    if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Error::last_os();
    return file_type(st);
}

}  // namespace vostrel_core::fs
