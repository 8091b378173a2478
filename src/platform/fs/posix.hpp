// Thin POSIX file layer: owning descriptors and errno-carrying wrappers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vostrel_core::fs {

using Path = std::filesystem::path;

// An open file descriptor; closes on destruction. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release();
    // Closes now and reports the result; the descriptor is gone either way.
    Status close();

private:
    int fd_ = -1;
};

struct OpenFlags {
    bool no_follow = false;     // O_NOFOLLOW: refuse a symbolic link as last component
    bool non_blocking = false;  // O_NONBLOCK: a FIFO or device cannot stall the open
};

// The result of a system call that returns 0 or -1 with errno set.
Status status_of(int rc);

// O_CLOEXEC is always set.
Result<Fd> open_read(const Path& path, OpenFlags flags = {});
// Read-write; creates the file with `mode` (umask applies) when `create` is set.
Result<Fd> open_read_write(const Path& path, OpenFlags flags = {}, bool create = false, mode_t mode = 0666);
// Write-only, O_CREAT|O_EXCL: fails with EEXIST if anything, a symbolic link included,
// already has the name.
Result<Fd> create_new(const Path& path, mode_t mode);
Result<Fd> open_directory(const Path& path);
// Read-write, O_TMPFILE: a file in `directory` without a name, gone when
// closed unless link_unnamed gives it one.
Result<Fd> create_unnamed(const Path& directory, mode_t mode);
// Names the unnamed file; fails with EEXIST when `path` exists.
Status link_unnamed(const Fd& fd, const Path& path);

Result<struct stat> fstat(const Fd& fd);
Result<struct stat> stat(const Path& path);   // follows symbolic links
Result<struct stat> lstat(const Path& path);  // does not

inline bool is_regular(const struct stat& st) { return S_ISREG(st.st_mode); }
inline bool is_directory(const struct stat& st) { return S_ISDIR(st.st_mode); }
// How many names a file may have: any, or exactly one.
enum class LinkCount { any, single };
// A regular file, with exactly one link where `links` asks for that.
inline bool is_direct_regular(const struct stat& st, LinkCount links) {
    return S_ISREG(st.st_mode) && (links == LinkCount::any || st.st_nlink == 1);
}
// True when the path exists as a directory entry (a dangling link included).
bool path_exists_no_follow(const Path& path);

// Reads from the descriptor until end of file or until limit + 1 bytes are in
// hand, whichever comes first; a result longer than `limit` means the source
// holds more than `limit` bytes. `size_hint` (usually st_size) only sizes the
// first buffer; the file may shrink or grow meanwhile.
Result<std::string> read_bounded(const Fd& fd, std::uint64_t limit, std::uint64_t size_hint = 0);
// One read call, retried on EINTR; returns the byte count, 0 at end of file.
Result<std::size_t> read_some(const Fd& fd, char* buffer, std::size_t size);
// Exactly `size` bytes from `offset`, the file offset left alone; a file
// ending first fails with "file ends early".
Status read_exact_at(int fd, std::uint64_t offset, char* out, std::size_t size);
inline Status read_exact_at(const Fd& fd, std::uint64_t offset, char* out, std::size_t size) {
    return read_exact_at(fd.get(), offset, out, size);
}

Status write_all(const Fd& fd, std::string_view bytes);
Status fsync(const Fd& fd);
// Starts writing the range's dirty pages to the disk without waiting for
// them, so that a later fsync has less to do; a hint where unsupported. A
// length of 0 reaches to the end of the file.
Status start_writeback(const Fd& fd, std::uint64_t offset = 0, std::uint64_t length = 0);
// Opens the directory read-only and flushes it.
Status fsync_directory(const Path& path);
Status fchmod(const Fd& fd, mode_t mode);

// Atomic rename replacing an existing target (a symbolic link at `to` is replaced).
Status rename(const Path& from, const Path& to);
// Atomic rename that fails with EEXIST when `to` exists.
Status rename_noreplace(const Path& from, const Path& to);
Status hard_link(const Path& existing, const Path& new_name);
Status unlink(const Path& path);

// The same, with relative names looked up from the open directory `dir`
// (AT_FDCWD for the working directory).
Status rename_at(int dir, const Path& from, const Path& to);
Status rename_noreplace_at(int dir, const Path& from, const Path& to);
// The same between two directories.
Status rename_noreplace_between(int from_dir, const Path& from, int to_dir, const Path& to);
Status hard_link_at(int dir, const Path& existing, const Path& new_name);
Status unlink_at(int dir, const Path& path);
// Creates the directory and its missing ancestors; an existing directory is fine.
Status mkdir_p(const Path& path, mode_t mode = 0777);

// Absolute path with every symbolic link resolved.
Result<Path> canonicalize(const Path& path);
// The working directory, as getcwd gives it.
Result<Path> current_directory();
// The path's bytes when they are UTF-8 text; none otherwise, for the caller
// to refuse in its own words.
std::optional<std::string> path_text(const Path& path);
// The same, or the caller's refusal when the bytes are not UTF-8 text.
Result<std::string> path_text(const Path& path, Error not_text);
// The path's bytes with every invalid sequence replaced, for display.
std::string path_text_lossy(const Path& path);
// True when path is base or lies below it, comparing whole components (a
// trailing separator on base counts for nothing). No link is resolved.
bool within(const Path& path, const Path& base);
// True when either path is within the other.
bool overlaps(const Path& a, const Path& b);

enum class LockMode { shared, exclusive };
enum class LockWait { block, no_wait };
enum class LockOutcome { acquired, would_block };
// BSD flock on the whole file; with no_wait an incompatible holder gives would_block.
Result<LockOutcome> flock(const Fd& fd, LockMode mode, LockWait wait);
Status unlock(const Fd& fd);

enum class FileType { regular, directory, symlink, other };
FileType file_type(const struct stat& st);

struct DirEntry {
    std::string name;      // raw bytes, never "." or ".."
    unsigned char d_type;  // as readdir reported it; DT_UNKNOWN on some file systems
};

// Streams the entries of a directory in directory order.
class DirReader {
public:
    static Result<DirReader> open(const Path& path);
    // Reads the directory an open descriptor names, through its own fresh
    // descriptor of "."; the caller keeps dir.
    static Result<DirReader> open_at(int dir);
    DirReader(DirReader&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
    DirReader& operator=(DirReader&&) = delete;
    DirReader(const DirReader&) = delete;
    ~DirReader();

    // The next entry, nullopt at the end, an error when reading fails.
    Result<std::optional<DirEntry>> next();
    // The entry's own type (links not followed): d_type, else lstat relative
    // to the open directory.
    Result<FileType> type_of(const DirEntry& entry) const;

private:
    explicit DirReader(void* dir) : dir_(dir) {}
    void* dir_ = nullptr;  // DIR*
};

}  // namespace vostrel_core::fs
