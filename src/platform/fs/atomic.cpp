/*
 * Writes an output by filling a temporary file in the same directory and then giving it the final
 * name, so that nobody opening that name finds a half-written file. save_file_atomically() splits
 * the path, makes and opens the parent, and goes through save_bytes_at() to write_atomically_at(),
 * which checks the target, then creates, fills and commits. These steps share one directory
 * handle, against which the names are resolved. The name builder and the leftover patterns must
 * keep the same shape, or a sweep misses the files it is meant to match.
 */
#include "platform/fs/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/utf8.hpp"

namespace vostrel_core::fs {

namespace {

// Error numbers that mean "no exclusive rename here": EINVAL, ENOSYS and
// EOPNOTSUPP on Linux, EINVAL and ENOTSUP on macOS.
bool exclusive_rename_unsupported(int err) {
    // EOPNOTSUPP and ENOTSUP are the same number on Linux, so turning this into a switch would
    // give duplicate case labels there.
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

std::string with_label(std::string_view pattern_head, std::string_view label, std::string_view tail) {
    std::string out(pattern_head);
    out += label;
    out += tail;
    return out;
}

// A FIFO, socket or device at the output must survive: renaming over it
// would silently put a regular file in its place. Links keep being
// replaced; a directory is left to the rename, which never replaces one.
Status refuse_special_target(const DirHandle& dir, const Path& name, const Path& shown) {
    // A failed stat, as for a name that does not exist yet, lets the write go on. Links are not
    // followed, so a link to a device counts as a link and gets replaced.
    struct stat st;
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return {};
    return Error::marker(OutputNotRegularError(utf8::lossy(shown.native())));
}

// Fill, mode, flush and close; OS errors bare.
Status write_temporary(TemporaryFile& temp, const FillFile& fill, const WriteOptions& options) {
    TRY(fill(temp.fd));
    // Set on the open file, where the umask does not apply, and before the sync, so that the mode
    // is flushed too. close() comes last and its error counts, since some file systems report a
    // failed write only there.
    if (options.mode == FileMode::executable) TRY(fs::fchmod(temp.fd, 0755));
    if (options.durability == Durability::synced) TRY(fs::fsync(temp.fd));
    return temp.fd.close();
}

Status commit(const DirHandle& dir, const Path& temp, const Path& name, Commit how) {
    switch (how) {
        case Commit::replace:
            return fs::rename_at(dir.fd(), temp, name);
        case Commit::no_replace:
            return detail::publish_new_noreplace_with(dir.fd(), temp, name, {});
        case Commit::link: {
            // The link fails if the name exists, so an existing output is not replaced; the
            // temporary name is dropped afterwards.
            TRY(fs::hard_link_at(dir.fd(), temp, name));
            return fs::unlink_at(dir.fd(), temp);
        }
    }
    return Error::os(EINVAL);
}

}  // namespace

WriteMessages WriteMessages::for_label(std::string_view label, Commit commit) {
    return WriteMessages{
        with_label("cannot create temporary ", label, ""), with_label("cannot allocate temporary ", label, ""),
        with_label(commit == Commit::replace ? "cannot publish " : "cannot publish new ", label, " atomically")};
}

// For out.csv, process 1234, attempt 0 and suffix .tmp this gives .out.csv.1234.0.tmp.
std::string temporary_file_name(const Path& file_name, int attempt, std::string_view suffix) {
    return "." + utf8::lossy(file_name.native()) + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) +
           std::string(suffix);
}

LeftoverPattern temporary_name_pattern(const Path& file_name, std::string_view suffix, LeftoverType type) {
    LeftoverPattern pattern(type);
    pattern.text("." + utf8::lossy(file_name.native()) + ".").pid().text(".").digits().text(suffix);
    return pattern;
}

LeftoverPattern any_temporary_name_pattern(std::string_view suffix, LeftoverType type) {
    LeftoverPattern pattern(type);
    pattern.text(".").any().text(".").pid().text(".").digits().text(suffix);
    return pattern;
}

// An empty optional means that every attempt found its name taken (EEXIST); any other error ends
// the search at once.
Result<std::optional<TemporaryFile>> create_temporary_file(const DirHandle& dir, const Path& file_name, mode_t mode,
                                                           std::string_view suffix, StaleTemporaries stale) {
    if (stale == StaleTemporaries::swept)
        sweep_leftovers(dir.fd(), temporary_name_pattern(file_name, suffix, LeftoverType::file));
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        Path temp_name = temporary_file_name(file_name, attempt, suffix);
        auto fd = dir.create_new(temp_name.native(), mode);
        if (fd.ok()) return std::optional<TemporaryFile>(TemporaryFile{std::move(fd).value(), std::move(temp_name)});
        if (fd.error().os_errno() != EEXIST) return std::move(fd).error();
    }
    return std::optional<TemporaryFile>();
}

Result<std::optional<TemporaryFile>> create_temporary_file(const Path& parent, const Path& file_name, mode_t mode,
                                                           std::string_view suffix) {
    DirHandle dir = TRY(DirHandle::open(parent));
    auto created = TRY(create_temporary_file(dir, file_name, mode, suffix));
    // The directory handle does not outlive this call, so the bare name is turned into a path
    // usable without it.
    if (created) created->path = parent / created->path;
    return created;
}

Status write_atomically_at(const DirHandle& dir, const Path& name, const Path& shown, const FillFile& fill,
                           const WriteOptions& options, const WriteMessages& messages) {
    TRY(refuse_special_target(dir, name, shown));
    // Private output has 0600 from its creation, so other users cannot open it even while it is
    // being filled; 0666 is cut down by the umask.
    const mode_t mode = options.mode == FileMode::owner_only ? 0600 : 0666;
    auto created = TRY_CTX(create_temporary_file(dir, name, mode, options.temporary_suffix, options.stale),
                           messages.create_temporary);
    if (!created) return make_error(messages.allocate_temporary);
    TemporaryFile temp = std::move(*created);

    Status result = write_temporary(temp, fill, options);
    if (result.ok()) result = commit(dir, temp.path, name, options.commit).context(messages.publish);
    // Syncing the directory makes the new name itself durable. A failure here is returned although
    // the output already has its name.
    if (result.ok() && options.durability == Durability::synced) result = dir.fsync();
    if (!result.ok()) {
        temp.fd = fs::Fd();
        (void)fs::unlink_at(dir.fd(), temp.path);  // after a successful commit the name is already gone
        return result;
    }
    return {};
}

Status save_bytes_at(const DirHandle& dir, const Path& name, const Path& shown, std::string_view bytes,
                     const WriteOptions& options, const WriteMessages& messages) {
    // The lambda holds only a view of the bytes, which suffices because the fill runs before this
    // call returns.
    return write_atomically_at(
        dir, name, shown, [bytes](const fs::Fd& fd) { return fs::write_all(fd, bytes); }, options, messages);
}

OutputSplit split_output_path(const Path& path) {
    std::string s = path.native();
    // Trailing separators and "." components do not name anything.
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        // out/./ is cut to out/. and then to out, giving parent "." and file name out; /. becomes
        // /, which has neither part.
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
            s.resize(s.size() - 2);
            if (s.empty()) s = "/";
            continue;
        }
        break;
    }
    if (s.empty() || s.find_first_not_of('/') == std::string::npos) return {};
    OutputSplit out;
    std::size_t slash = s.rfind('/');
    std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
    std::string parent;
    if (slash != std::string::npos) {
        parent = s.substr(0, slash);
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        if (parent.empty()) parent = "/";
    }
    out.parent = Path(parent.empty() ? std::string(".") : parent);
    // a/.. yields parent a and no file name, so callers must test both parts.
    if (last != "." && last != "..") out.file_name = Path(last);
    return out;
}

Status save_file_atomically(const Path& path, std::string_view bytes, std::string_view label,
                            const WriteOptions& options) {
    OutputSplit split = split_output_path(path);
    if (!split.parent) return make_error(with_label("", label, " output has no parent"));
    const Path& parent = *split.parent;
    TRY_CTX(fs::mkdir_p(parent, 0777), with_label("cannot create ", label, " output directory"));
    if (!split.file_name) return make_error(with_label("", label, " output has no file name"));
    DirHandle dir = TRY_CTX(DirHandle::open(parent), with_label("cannot open ", label, " output directory"));
    return save_bytes_at(dir, *split.file_name, path, bytes, options, WriteMessages::for_label(label, options.commit));
}

Status publish_new_noreplace(const Path& from, const Path& to) {
    return detail::publish_new_noreplace_with(AT_FDCWD, from, to, detail::NoreplaceOps{});
}

namespace detail {

Status publish_new_noreplace_with(int dir, const Path& from, const Path& to, const NoreplaceOps& ops) {
    Status renamed = ops.rename_noreplace(dir, from, to);
    if (renamed.ok()) return {};
    // Only an unsupported exclusive rename leads to the link fallback; EEXIST, for one, goes
    // straight back to the caller.
    if (!exclusive_rename_unsupported(renamed.error().os_errno())) return renamed;
    // Creating a link refuses an existing name just as the exclusive rename does.
    TRY(ops.hard_link(dir, from, to));
    Status removed = ops.unlink(dir, from);
    // Both names now refer to the file, so the new one is withdrawn to match the reported failure;
    // the error returned is that of the first unlink.
    if (!removed.ok()) {
        (void)ops.unlink(dir, to);
        return removed;
    }
    return {};
}

}  // namespace detail

}  // namespace vostrel_core::fs
