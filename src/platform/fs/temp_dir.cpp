#include "platform/fs/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vostrel_core::fs {

namespace {

// The directory's own descriptor, kept so that removal resolves the name in
// the directory it was created in, whatever happens to the caller's handle.
Result<DirHandle> duplicate(const DirHandle& dir) {
    int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error::last_os();
    return DirHandle(fs::Fd(fd));
}

}  // namespace

std::string PrivateTempDir::name_for(std::string_view purpose, int attempt) {
    return "." + std::string(purpose) + "-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
}

LeftoverPattern PrivateTempDir::pattern(std::string_view purpose) {
    LeftoverPattern pattern(LeftoverType::directory);
    pattern.text("." + std::string(purpose) + "-").pid().text("-").digits();
    return pattern;
}

Result<std::optional<PrivateTempDir>> PrivateTempDir::create(const DirHandle& parent, std::string_view purpose,
                                                             const Path& shown) {
    sweep_leftovers(parent.fd(), pattern(purpose));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string name = name_for(purpose, attempt);
        // 0700 from the start: the directory is never open to others, not
        // even before the mode is made exact.
        Status made = parent.mkdir(name, 0700);
        if (!made.ok()) {
            if (made.error().os_errno() == EEXIST) continue;
            return std::move(made).error();
        }
        auto opened = parent.open_child_directory(name);
        if (!opened.ok()) {
            (void)::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
            return std::move(opened).error();
        }
        DirHandle own_parent = TRY(duplicate(parent));
        struct stat st = TRY(opened->stat_self());
        Path path = shown.empty() ? Path(name) : shown / name;
        PrivateTempDir dir(std::move(own_parent), std::move(name), std::move(path), std::move(opened).value(),
                           FileFingerprint::of(st));
        // A creation mask can take the owner's bits too.
        if (::fchmod(dir.dir_.fd(), 0700) != 0) return Error::last_os();
        return std::optional<PrivateTempDir>(std::move(dir));
    }
    return std::optional<PrivateTempDir>();
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : parent_(std::move(other.parent_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      dir_(std::move(other.dir_)),
      identity_(other.identity_),
      armed_(std::exchange(other.armed_, false)) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
    if (this != &other) {
        remove();
        parent_ = std::move(other.parent_);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        dir_ = std::move(other.dir_);
        identity_ = other.identity_;
        armed_ = std::exchange(other.armed_, false);
    }
    return *this;
}

PrivateTempDir::~PrivateTempDir() { remove(); }

void PrivateTempDir::remove() {
    if (!armed_) return;
    armed_ = false;
    // Only while the name still holds the directory made here: whatever
    // took its place belongs to someone else.
    struct stat st;
    if (::fstatat(parent_.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!FileFingerprint::of(st).same_file(identity_)) return;
    remove_tree_at(parent_.fd(), name_);
}

}  // namespace vostrel_core::fs
