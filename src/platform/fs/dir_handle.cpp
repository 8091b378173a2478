/*
 * Works on files relative to an open directory, so that renaming the directory's path cannot
 * redirect later calls. The methods taking a relative path (open_read, open_directory, stat) must
 * stay beneath the directory: they try openat2 first and fall back to resolve_portably, which
 * walks the path one component at a time. The methods taking an entry name pass it straight to the
 * matching system call. The one piece of shared state is g_openat2_enabled, which is cleared once
 * the kernel reports that it lacks the call.
 */
#include "platform/fs/dir_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/utf8.hpp"

#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
// The header only shows that the code can be built; whether the running kernel has the call is
// learned from ENOSYS at run time.
#define VOSTREL_HAVE_OPENAT2 1
// glibc before 2.32 names no SYS_openat2 though the kernel headers know it.
#if !defined(SYS_openat2) && defined(__NR_openat2)
#define SYS_openat2 __NR_openat2
#endif
#endif

namespace vostrel_core::fs {

namespace {

// Ends a walk through links that point at each other: the 41st link in one resolution fails with
// ELOOP.
constexpr int kMaxLinks = 40;

#ifdef O_PATH
// O_PATH needs no read permission on the directory, so one that may only be searched can still be
// passed through.
constexpr int kLookupFlags = O_PATH;
#else
constexpr int kLookupFlags = O_RDONLY;
#endif

// Relaxed access is enough, since the flag guards no other data; a thread that reads a stale true
// makes one more failing call.
std::atomic<bool> g_openat2_enabled{true};

Result<std::string> c_name(std::string_view text) {
    // A C string ends at the first NUL, so "a\0b" would otherwise act on "a".
    if (text.find('\0') != std::string_view::npos) return Error::os(EINVAL);
    return std::string(text);
}

// fstatat(2) of a name; one of a file name's length is terminated on the
// stack, so that stat-ing a long list of files allocates nothing.
Result<struct stat> stat_name(int dir, std::string_view name, int flags) {
    if (name.find('\0') != std::string_view::npos) return Error::os(EINVAL);
    char small[NAME_MAX + 1];
    std::string large;
    const char* text = small;
    // With NAME_MAX at 255 the array holds 256 bytes: a name of 255 fits with its terminator, and
    // one of 256 takes the allocated string.
    if (name.size() < sizeof small) {
        std::memcpy(small, name.data(), name.size());
        small[name.size()] = '\0';
    } else {
        large = std::string(name);
        text = large.c_str();
    }
    struct stat st;
    if (::fstatat(dir, text, &st, flags) != 0) return Error::last_os();
    return st;
}

// Callers must save errno before any other call if they need it. mode counts only when flags hold
// O_CREAT.
int retry_openat(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

#ifdef VOSTREL_HAVE_OPENAT2
// nullopt when the kernel (or a sandbox) does not offer openat2.
std::optional<Result<fs::Fd>> open_beneath_openat2(int dir, const std::string& relative, int flags) {
    if (!g_openat2_enabled.load(std::memory_order_relaxed)) return std::nullopt;
    // Zeroed because openat2 rejects a nonzero mode when nothing is to be created.
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // An absolute path, or a ".." or link that leads above dir, fails with EXDEV; resolve_portably
    // answers with the same number.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // Interrupted calls count as attempts too. From attempt 16 on, EAGAIN goes back to the caller,
    // while EINTR is still retried.
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return Result<fs::Fd>(fs::Fd(static_cast<int>(fd)));
        int err = errno;
        if (err == EINTR) continue;
        // A concurrent rename makes the kernel refuse rather than guess.
        if (err == EAGAIN && attempt < 16) continue;
        // A path past the kernel's length limit is resolved one component
        // at a time instead, each name within its own limit.
        if (err == ENOSYS || err == EPERM || err == ENAMETOOLONG) {
            // ENOSYS holds for the whole process, so later calls skip the attempt. EPERM and
            // ENAMETOOLONG may concern this path alone and leave the flag set.
            if (err == ENOSYS) g_openat2_enabled.store(false, std::memory_order_relaxed);
            return std::nullopt;
        }
        return Result<fs::Fd>(Error::os(err));
    }
}
#endif

// Empty pieces are dropped, so "a//b/" gives "a" and "b". The <= lets the last piece through,
// after which start is size + 1 and the loop ends.
std::vector<std::string> split_components(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) out.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// What the portable resolver hands back for the final component.
struct Resolved {
    fs::Fd fd;         // for opens
    struct stat st{};  // for metadata reads
};

// Resolves relative beneath dir one component at a time, following links
// itself so that no lookup is left to the kernel across a link. With
// want_stat the final component's metadata is returned instead of an open
// descriptor.
Result<Resolved> resolve_portably(int dir, std::string_view relative, int flags, bool want_stat) {
    if (relative.empty()) return Error::os(ENOENT);
    if (relative.front() == '/') return Error::os(EXDEV);
    // Components still to visit. A link's target is put at the front, ahead of what followed the
    // link.
    std::deque<std::string> pending;
    for (auto& c : split_components(relative)) pending.push_back(std::move(c));
    // Owns the descriptors of the directories entered, so each stays open while names are looked
    // up in it and closes on every return.
    std::vector<fs::Fd> stack;  // directories entered below dir
    int links = 0;
    auto top = [&] { return stack.empty() ? dir : stack.back().get(); };

    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // Nothing is left to go back to, so this ".." would leave dir.
            if (stack.empty()) return Error::os(EXDEV);
            // Going back to a descriptor already held, rather than opening "..", means that a
            // directory moved during the walk cannot lead outside dir.
            stack.pop_back();
            continue;
        }
        struct stat st;
        if (::fstatat(top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::last_os();
        if (S_ISLNK(st.st_mode)) {
            // Only an open asked not to follow refuses a final link. A metadata read goes on to
            // the link's target.
            if (pending.empty() && !want_stat && (flags & O_NOFOLLOW)) return Error::os(ELOOP);
            if (++links > kMaxLinks) return Error::os(ELOOP);
            // One byte more than the reported length, so a completely filled buffer means the
            // target may have been cut. A length of 5 gives 6 bytes, and a read of 5 is whole; a
            // reported 0 gives 256. The loop doubles the buffer until a read leaves room.
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            for (;;) {
                ssize_t n = ::readlinkat(top(), name.c_str(), target.data(), target.size());
                if (n < 0) return Error::last_os();
                if (static_cast<std::size_t>(n) < target.size()) {
                    target.resize(static_cast<std::size_t>(n));
                    break;
                }
                target.resize(target.size() * 2);
            }
            if (target.empty()) return Error::os(ENOENT);
            if (target.front() == '/') return Error::os(EXDEV);
            auto parts = split_components(target);
            // The link itself is not pushed on the stack, so its target starts from the directory
            // holding the link. For "a/l/c" with l pointing to "../b", pending becomes "..", "b",
            // "c" while the stack holds a; the ".." drops a, and the walk ends at "b/c" beneath
            // dir.
            pending.insert(pending.begin(), parts.begin(), parts.end());
            continue;
        }
        if (pending.empty()) {
            Resolved out;
            if (want_stat) {
                out.st = st;
                return out;
            }
            // If the entry is swapped for a link after the fstatat, O_NOFOLLOW makes the open fail
            // instead of following it out of dir.
            int fd = retry_openat(top(), name.c_str(), flags | O_NOFOLLOW);
            if (fd < 0) return Error::last_os();
            out.fd = fs::Fd(fd);
            return out;
        }
        if (!S_ISDIR(st.st_mode)) return Error::os(ENOTDIR);
        // Guards against the same swap for a directory on the way.
        int fd = retry_openat(top(), name.c_str(), kLookupFlags | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0) return Error::last_os();
        stack.emplace_back(fd);
    }
    // The path ended on "." or "..": the directory reached is the target.
    Resolved out;
    if (want_stat) {
        if (::fstat(top(), &out.st) != 0) return Error::last_os();
        return out;
    }
    // Opens "." anew because the descriptor on top may be a lookup-only one, or the caller's own
    // dir, and lacks the requested flags.
    int fd = retry_openat(top(), ".", flags);
    if (fd < 0) return Error::last_os();
    out.fd = fs::Fd(fd);
    return out;
}

Result<fs::Fd> open_beneath(int dir, std::string_view relative, int flags) {
    std::string path = TRY(c_name(relative));
#ifdef VOSTREL_HAVE_OPENAT2
    // A value here means that openat2 gave an answer, success or error, and either is final. Only
    // nullopt goes on to the portable walk.
    if (auto fast = open_beneath_openat2(dir, path, flags)) return std::move(*fast);
#endif
    Resolved r = TRY(resolve_portably(dir, path, flags, false));
    return std::move(r.fd);
}

// A no-follow directory open fails with ENOTDIR or ELOOP on a link; only a
// look at the entry tells a link from a file.
Error directory_open_failure(int err, bool is_link, const Path& shown) {
    if ((err == ENOTDIR || err == ELOOP) && is_link) return linked_directory(shown);
    return Error::os(err);
}

}  // namespace

Error linked_directory(const Path& shown) {
    return Error::os(ELOOP).context("symbolic link where a directory is expected: " + utf8::lossy(shown.native()));
}

Result<DirHandle> DirHandle::open(const Path& path) {
    fs::Fd fd = TRY(fs::open_directory(path));
    return DirHandle(std::move(fd));
}

// Refuses a link only as the last component of path; links earlier in it are followed as usual.
Result<DirHandle> DirHandle::open_direct(const Path& path) {
    std::string p = TRY(c_name(path.native()));
    int dir = retry_openat(AT_FDCWD, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dir >= 0) return DirHandle(fs::Fd(dir));
    // Saved first, since the lstat below may overwrite errno. If that lstat fails, the entry
    // counts as no link and the original error is returned.
    int err = errno;
    struct stat st;
    return directory_open_failure(err, ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode), path);
}

Result<fs::Fd> DirHandle::open_read(std::string_view relative, fs::OpenFlags flags) const {
    int extra = (flags.non_blocking ? O_NONBLOCK : 0);
    if (flags.no_follow) {
        // A final link is refused; earlier ones are still followed beneath.
        extra |= O_NOFOLLOW;
    }
    return open_beneath(fd(), relative, O_RDONLY | extra);
}

Result<DirHandle> DirHandle::open_directory(std::string_view relative) const {
    fs::Fd dir = TRY(open_beneath(fd(), relative, O_RDONLY | O_DIRECTORY));
    return DirHandle(std::move(dir));
}

Result<struct stat> DirHandle::stat(std::string_view relative) const {
    std::string path = TRY(c_name(relative));
#ifdef VOSTREL_HAVE_OPENAT2
    // O_PATH gives a handle for fstat without opening the file for reading, so no read permission
    // is needed and a FIFO or device is not disturbed. A final link is followed, as in the
    // portable branch.
    if (auto fast = open_beneath_openat2(fd(), path, O_PATH)) {
        fs::Fd handle = TRY(std::move(*fast));
        return fs::fstat(handle);
    }
#endif
    Resolved r = TRY(resolve_portably(fd(), path, 0, true));
    return r.st;
}

Result<struct stat> DirHandle::stat_self() const { return fs::fstat(fd_); }

// Opening "." gives each listing its own read position, which a duplicated descriptor would share
// with fd_. Entries come in the order the system returns them, unsorted.
Result<std::vector<DirHandle::Entry>> DirHandle::list() const {
    // fdopendir takes over its descriptor, so read a fresh one of ".".
    int own = retry_openat(fd(), ".", O_RDONLY | O_DIRECTORY);
    if (own < 0) return Error::last_os();
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        // A failed fdopendir has not taken the descriptor, so it is closed here, after errno is
        // saved from being overwritten by the close.
        int err = errno;
        ::close(own);
        return Error::os(err);
    }
    std::vector<Entry> out;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return Error::os(err);
            return out;
        }
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        fs::FileType type;
        switch (ent->d_type) {
            case DT_REG:
                type = fs::FileType::regular;
                break;
            case DT_DIR:
                type = fs::FileType::directory;
                break;
            case DT_LNK:
                type = fs::FileType::symlink;
                break;
            // Some file systems do not report a type with the name, so the entry itself is
            // examined, without following a link.
            case DT_UNKNOWN: {
                struct stat st;
                if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    int err = errno;
                    ::closedir(dir);
                    return Error::os(err);
                }
                type = fs::file_type(st);
                break;
            }
            default:
                type = fs::FileType::other;
                break;
        }
        // Copies the name, because the dirent may be overwritten by the next readdir.
        out.push_back(Entry{std::string(name), type});
    }
}

// Leaves the system's error as it is; the overload taking shown names a link as the cause.
Result<DirHandle> DirHandle::open_child_directory(std::string_view name) const {
    std::string n = TRY(c_name(name));
    int dir = retry_openat(fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dir < 0) return Error::last_os();
    return DirHandle(fs::Fd(dir));
}

Result<DirHandle> DirHandle::open_child_directory(std::string_view name, const Path& shown) const {
    std::string n = TRY(c_name(name));
    int dir = retry_openat(fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dir >= 0) return DirHandle(fs::Fd(dir));
    int err = errno;
    struct stat st;
    return directory_open_failure(err, ::fstatat(fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode),
                                  shown);
}

// Flags of 0 follow a final link, whereas lstat_entry describes the link itself.
Result<struct stat> DirHandle::stat_entry(std::string_view name) const { return stat_name(fd(), name, 0); }

Result<struct stat> DirHandle::lstat_entry(std::string_view name) const {
    return stat_name(fd(), name, AT_SYMLINK_NOFOLLOW);
}

// A plain openat without the resolver behind open_read: name is meant to be a single entry, and
// keeping it to one is the caller's part.
Result<fs::Fd> DirHandle::open_read_entry(std::string_view name, fs::OpenFlags flags) const {
    std::string n = TRY(c_name(name));
    const int extra = (flags.no_follow ? O_NOFOLLOW : 0) | (flags.non_blocking ? O_NONBLOCK : 0);
    int file = retry_openat(fd(), n.c_str(), O_RDONLY | extra);
    if (file < 0) return Error::last_os();
    return fs::Fd(file);
}

Status DirHandle::mkdir(std::string_view name, mode_t mode) const {
    std::string n = TRY(c_name(name));
    return status_of(::mkdirat(fd(), n.c_str(), mode));
}

Result<fs::Fd> DirHandle::create_new(std::string_view name, mode_t mode) const {
    std::string n = TRY(c_name(name));
    // O_EXCL makes any existing name fail with EEXIST, even a dangling link, so success means that
    // this call created the file.
    int file = retry_openat(fd(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (file < 0) return Error::last_os();
    return fs::Fd(file);
}

Result<fs::Fd> DirHandle::create_new_read_write(std::string_view name, mode_t mode) const {
    std::string n = TRY(c_name(name));
    int file = retry_openat(fd(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (file < 0) return Error::last_os();
    return fs::Fd(file);
}

// Without O_TRUNC or O_EXCL an existing file is opened with its contents kept. mode matters only
// if create is set and the file is new.
Result<fs::Fd> DirHandle::open_read_write(std::string_view name, fs::OpenFlags flags, bool create, mode_t mode) const {
    std::string n = TRY(c_name(name));
    const int extra =
        (flags.no_follow ? O_NOFOLLOW : 0) | (flags.non_blocking ? O_NONBLOCK : 0) | (create ? O_CREAT : 0);
    int file = retry_openat(fd(), n.c_str(), O_RDWR | extra, mode);
    if (file < 0) return Error::last_os();
    return fs::Fd(file);
}

Status DirHandle::rename(std::string_view from, std::string_view to) const {
    std::string f = TRY(c_name(from));
    std::string t = TRY(c_name(to));
    // Both names are looked up in this directory, and an existing file at the new name is replaced
    // in one step.
    return status_of(::renameat(fd(), f.c_str(), fd(), t.c_str()));
}

Status DirHandle::unlink(std::string_view name) const {
    std::string n = TRY(c_name(name));
    // Flags of 0 remove files and links but not directories, which need AT_REMOVEDIR.
    return status_of(::unlinkat(fd(), n.c_str(), 0));
}

// Flushes the directory's entries: after a crash, a new or renamed file may be missing under its
// name even if its own data was synced.
Status DirHandle::fsync() const { return fs::fsync(fd_); }

// Removes as much as it can and reports nothing. Whatever cannot be removed makes the rmdir of its
// parent fail, so the directories above it stay too. Each level of recursion keeps a descriptor
// open.
void remove_tree_at(int dir, std::string_view name) {
    auto n = c_name(name);
    if (!n.ok()) return;
    // A link at name is not entered, and the final AT_REMOVEDIR does not remove it either, so
    // nothing behind a link is touched.
    int child = retry_openat(dir, n->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (child >= 0) {
        // Takes ownership of child; the raw number stays usable in the loop only while handle
        // lives.
        DirHandle handle{fs::Fd(child)};
        // The names are listed in full before any goes, so removal cannot
        // disturb the listing.
        if (auto entries = handle.list(); entries.ok()) {
            for (const DirHandle::Entry& entry : *entries) {
                // A link to a directory is listed as a symlink, so it goes to the unlink branch
                // and its target stays.
                if (entry.type == fs::FileType::directory)
                    remove_tree_at(child, entry.name);
                else
                    (void)::unlinkat(child, entry.name.c_str(), 0);
            }
        }
    }
    (void)::unlinkat(dir, n->c_str(), AT_REMOVEDIR);
}

namespace detail {
// Returns the previous setting so the caller can restore it. Passing false sends later lookups
// through resolve_portably.
bool set_openat2_enabled(bool enabled) { return g_openat2_enabled.exchange(enabled); }
}  // namespace detail

}  // namespace vostrel_core::fs
