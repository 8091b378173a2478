#include "workspace_store.hpp"

#include <algorithm>
#include <cerrno>

#include "io.hpp"
#include "lib.hpp"
#include "platform/utf8.hpp"
#include "revision.hpp"

namespace vostrel_core::workspace_store {

namespace {

std::string fill(std::string_view head, std::string_view value, std::string_view tail) {
    std::string out(head);
    out += value;
    out += tail;
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Opens a file to read without following a final link and without blocking,
// so that a FIFO or device put in place of the file cannot stall us.
Result<posix::Fd> open_no_follow(const Path& path) {
    return posix::open_read(path, posix::OpenFlags{.no_follow = true, .non_blocking = true});
}

}  // namespace

WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
    }
    return *this;
}

WorkspaceLock::~WorkspaceLock() { release(); }

void WorkspaceLock::release() {
    if (!file_.valid()) return;
    (void)posix::unlock(file_);
    (void)file_.close();
}

Result<WorkspaceStore> WorkspaceStore::open(const Path& path) {
    Path root = TRY_CTX(posix::canonicalize(path), "cannot resolve workspace store");
    auto st = posix::stat(root);
    if (!st.ok() || !posix::is_directory(*st)) return make_error("workspace store is not a directory");
    return WorkspaceStore(std::move(root));
}

Result<WorkspaceLock> WorkspaceStore::lock_workspace(const Path& root, bool exclusive) {
    const Path lock_path = root / kWorkspaceLockFile;
    posix::Fd file = TRY_CTX(posix::open_read_write(lock_path, posix::OpenFlags{.no_follow = true, .non_blocking = true},
                                                    /*create=*/true, 0600),
                             "cannot open workspace transaction lock");
    struct stat st = TRY_CTX(posix::fstat(file), "cannot inspect workspace transaction lock");
    if (!posix::is_regular(st)) return make_error("workspace transaction lock must be a direct regular file");
    if (st.st_nlink != 1) return make_error("workspace transaction lock must not be hard linked");
    TRY_CTX(posix::fchmod(file, 0600), "cannot secure workspace transaction lock");
    auto outcome = TRY_CTX(posix::flock(file, exclusive ? posix::LockMode::exclusive : posix::LockMode::shared,
                                        posix::LockWait::no_wait),
                           "cannot lock workspace transaction");
    if (outcome == posix::LockOutcome::would_block) return raise(WorkspaceBusyError{});
    return WorkspaceLock(std::move(file));
}

Result<Path> WorkspaceStore::object_path(std::string_view kind_directory, std::string_view identity,
                                         std::string_view prefix) const {
    TRY(revision::validate_content_id(identity, prefix, kObjectIdLabel));
    return root_ / kObjectsDirectory / kind_directory / (std::string(identity) + ".json");
}

Result<std::vector<std::string>> WorkspaceStore::list_object_ids(std::string_view kind_directory,
                                                                 std::string_view prefix) const {
    const std::string kind(kind_directory);
    std::vector<std::string> ids;
    auto opened = posix::DirReader::open(root_ / kObjectsDirectory / kind_directory);
    if (!opened.ok()) {
        if (opened.error().os_errno() == ENOENT) return ids;
        return std::move(opened).error().context("cannot list workspace " + kind + " objects");
    }
    posix::DirReader dir = std::move(opened).value();
    constexpr std::string_view kSuffix = ".json";
    for (;;) {
        auto entry = TRY_CTX(dir.next(), "cannot inspect workspace " + kind + " object");
        if (!entry) break;
        posix::FileType type = TRY_CTX(dir.type_of(*entry), "cannot inspect workspace " + kind + " object type");
        if (type != posix::FileType::regular)
            return make_error("workspace " + kind + " objects must be direct regular files");
        const std::string& name = entry->name;
        if (!utf8::is_valid(name)) return make_error("workspace " + kind + " object name is not valid UTF-8");
        // A crash between creating and renaming leaves the writer's temporary
        // file behind; it is not an object and must not block the store.
        if (is_atomic_writer_temporary_name(name)) continue;
        if (name.size() < kSuffix.size() || !name.ends_with(kSuffix))
            return make_error("workspace " + kind + " object name is invalid");
        std::string_view id = std::string_view(name).substr(0, name.size() - kSuffix.size());
        TRY(revision::validate_content_id(id, prefix, kObjectIdLabel));
        ids.emplace_back(id);
        if (ids.size() > kMaxObjectsPerKind)
            return make_error("workspace " + kind + " object count exceeds " + std::to_string(kMaxObjectsPerKind));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool is_atomic_writer_temporary_name(std::string_view name) {
    constexpr std::string_view kTail = ".tmp";
    if (name.size() < 1 + kTail.size() || name.front() != '.' || !name.ends_with(kTail)) return false;
    std::string_view middle = name.substr(1, name.size() - 1 - kTail.size());  // <name>.<pid>.<attempt>
    std::size_t dot = middle.rfind('.');
    if (dot == std::string_view::npos || !all_digits(middle.substr(dot + 1))) return false;
    middle = middle.substr(0, dot);
    dot = middle.rfind('.');
    if (dot == std::string_view::npos || !all_digits(middle.substr(dot + 1))) return false;
    return dot > 0;
}

Status publish_immutable(const Path& path, std::string_view bytes, std::string_view label) {
    if (!posix::stat(path).ok()) return io::save_file_atomically_with_mode(path, bytes, label, false, false);
    const std::string read_error = fill("cannot read existing ", label, "");
    // Reading one byte past the new content is enough to tell a difference,
    // and keeps a huge or endless file from filling memory.
    posix::Fd file = TRY_CTX(posix::open_read(path, posix::OpenFlags{.non_blocking = true}), read_error);
    std::string existing = TRY_CTX(posix::read_bounded(file, bytes.size(), bytes.size()), read_error);
    if (existing != bytes) return make_error(fill("existing ", label, " has different content"));
    return {};
}

Result<std::string> load_bounded_bytes(const Path& path, std::uint64_t maximum, std::string_view label) {
    struct stat path_st = TRY_CTX(posix::lstat(path), fill("cannot inspect ", label, " path"));
    if (!posix::is_regular(path_st)) return make_error(fill("", label, " must be a direct regular file"));
    // The checks below are made on the descriptor, so a path swapped after
    // the lstat cannot lead the read elsewhere.
    posix::Fd file = TRY_CTX(open_no_follow(path), fill("cannot open ", label, ""));
    struct stat st = TRY_CTX(posix::fstat(file), fill("cannot inspect ", label, ""));
    if (!posix::is_regular(st)) return make_error(fill("", label, " must be a regular file"));
    const std::string too_large = fill("", label, " exceeds " + std::to_string(maximum) + " bytes");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > maximum) return make_error(too_large);
    std::string bytes = TRY_CTX(posix::read_bounded(file, maximum, size), fill("cannot read ", label, ""));
    if (bytes.size() > maximum) return make_error(too_large);
    return bytes;
}

Result<std::string> load_bounded_text(const Path& path, std::uint64_t maximum, std::string_view label) {
    std::string bytes = TRY(load_bounded_bytes(path, maximum, label));
    if (!utf8::is_valid(bytes)) return make_error(fill("", label, " is not valid UTF-8"));
    return bytes;
}

Result<posix::Fd> open_direct_file(const Path& path, std::string_view label, bool require_single_link) {
    posix::Fd file = TRY_CTX(open_no_follow(path), fill("cannot open ", label, ""));
    struct stat st = TRY_CTX(posix::fstat(file), fill("cannot inspect ", label, ""));
    if (!posix::is_direct_regular(st, require_single_link))
        return make_error(fill("", label, " must be a direct, unlinked regular file"));
    return file;
}

}  // namespace vostrel_core::workspace_store
