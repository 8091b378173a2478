#include "platform/fs/atomic.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/utf8.hpp"

namespace vostrel_core::fs {

namespace {

// Error numbers that mean "no exclusive rename here": EINVAL, ENOSYS and
// EOPNOTSUPP on Linux, EINVAL and ENOTSUP on macOS.
bool exclusive_rename_unsupported(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == 22 || err == 38 ||
           err == 45 || err == 95;
}

std::string with_label(std::string_view pattern_head, std::string_view label, std::string_view tail) {
    std::string out(pattern_head);
    out += label;
    out += tail;
    return out;
}

// Write, optional chmod, flush and close; OS errors bare.
Status write_temporary(TemporaryFile& temp, std::string_view bytes, bool executable) {
    TRY(fs::write_all(temp.fd, bytes));
    if (executable) TRY(fs::fchmod(temp.fd, 0755));
    TRY(fs::fsync(temp.fd));
    return temp.fd.close();
}

}  // namespace

std::string temporary_file_name(const Path& file_name, int attempt) {
    return "." + utf8::lossy(file_name.native()) + "." + std::to_string(::getpid()) + "." +
           std::to_string(attempt) + ".tmp";
}

Result<std::optional<TemporaryFile>> create_temporary_file(const Path& parent, const Path& file_name,
                                                           mode_t mode) {
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        Path temp_path = parent / temporary_file_name(file_name, attempt);
        auto fd = fs::create_new(temp_path, mode);
        if (fd.ok()) return std::optional<TemporaryFile>(TemporaryFile{std::move(fd).value(), std::move(temp_path)});
        if (fd.error().os_errno() != EEXIST) return std::move(fd).error();
    }
    return std::optional<TemporaryFile>();
}

OutputSplit split_output_path(const Path& path) {
    std::string s = path.native();
    // Trailing separators and "." components do not name anything.
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.pop_back();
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
    if (last != "." && last != "..") out.file_name = Path(last);
    return out;
}

Status save_file_atomically_with_mode(const Path& path, std::string_view bytes, std::string_view label,
                                      bool no_replace, bool executable) {
    OutputSplit split = split_output_path(path);
    if (!split.parent) return make_error(with_label("", label, " output has no parent"));
    const Path& parent = *split.parent;
    TRY_CTX(fs::mkdir_p(parent, 0777), with_label("cannot create ", label, " output directory"));
    if (!split.file_name) return make_error(with_label("", label, " output has no file name"));

    auto created = TRY_CTX(create_temporary_file(parent, *split.file_name, 0666),
                           with_label("cannot create temporary ", label, ""));
    if (!created) return make_error(with_label("cannot allocate temporary ", label, ""));
    TemporaryFile temp = std::move(*created);

    Status result = write_temporary(temp, bytes, executable);
    if (result.ok()) {
        if (no_replace)
            result = publish_new_noreplace(temp.path, path).context(with_label("cannot publish new ", label, " atomically"));
        else
            result = fs::rename(temp.path, path).context(with_label("cannot publish ", label, " atomically"));
    }
    if (result.ok()) result = fs::fsync_directory(parent);
    if (!result.ok()) {
        temp.fd = fs::Fd();
        (void)fs::unlink(temp.path);  // after a successful rename the name is already gone
        return result;
    }
    return {};
}

Status publish_new_noreplace(const Path& from, const Path& to) {
    return detail::publish_new_noreplace_with(from, to, detail::NoreplaceOps{});
}

namespace detail {

Status publish_new_noreplace_with(const Path& from, const Path& to, const NoreplaceOps& ops) {
    Status renamed = ops.rename_noreplace(from, to);
    if (renamed.ok()) return {};
    if (!exclusive_rename_unsupported(renamed.error().os_errno())) return renamed;
    // Creating a link refuses an existing name just as the exclusive rename does.
    TRY(ops.hard_link(from, to));
    Status removed = ops.unlink(from);
    if (!removed.ok()) {
        (void)ops.unlink(to);
        return removed;
    }
    return {};
}

}  // namespace detail

}  // namespace vostrel_core::fs
