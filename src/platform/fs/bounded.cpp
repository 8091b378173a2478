#include "platform/fs/bounded.hpp"

#include <cerrno>

namespace vostrel_core::fs {

namespace {

Error with_context(Error error, const std::string& context) {
    if (context.empty()) return error;
    return std::move(error).context(context);
}

Status check_type(const struct stat& st, LinkCount links, const LoadMessages& m) {
    if (fs::is_direct_regular(st, links == LinkCount::single)) return {};
    if (!m.not_regular.empty()) return make_error(m.not_regular);
    if (fs::is_directory(st)) return with_context(Error::os(EISDIR), m.read);
    return with_context(Error::os(EINVAL).context("not a regular file"), m.read);
}

OpenFlags open_flags(const LoadOptions& options) {
    return {.no_follow = options.final_link == FinalLink::refuse, .non_blocking = true};
}

Result<OpenedFile> checked_open(Result<fs::Fd> opened, const LoadOptions& options, const LoadMessages& m) {
    if (!opened.ok()) return with_context(std::move(opened).error(), m.open);
    OpenedFile file{std::move(opened).value(), {}};
    auto st = fs::fstat(file.fd);
    if (!st.ok()) return with_context(std::move(st).error(), m.inspect);
    file.st = *st;
    TRY(check_type(file.st, options.links, m));
    return file;
}

}  // namespace

Result<OpenedFile> open_regular(const Path& path, const LoadOptions& options, const LoadMessages& m) {
    return checked_open(fs::open_read(path, open_flags(options)), options, m);
}

Result<OpenedFile> open_regular(const DirHandle& dir, std::string_view name, const LoadOptions& options,
                                const LoadMessages& m) {
    return checked_open(dir.open_read_entry(name, open_flags(options)), options, m);
}

Result<std::string> read_regular(const fs::Fd& fd, const struct stat& st, std::uint64_t limit, LinkCount links,
                                 const LoadMessages& m) {
    TRY(check_type(st, links, m));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return make_error(m.too_large);
    auto bytes = fs::read_bounded(fd, limit, size);
    if (!bytes.ok()) return with_context(std::move(bytes).error(), m.read);
    // The file grew after its size was read.
    if (bytes->size() > limit) return make_error(m.too_large);
    return std::move(bytes).value();
}

Result<std::string> load_bounded(const Path& path, std::uint64_t limit, const LoadOptions& options,
                                 const LoadMessages& m) {
    OpenedFile file = TRY(open_regular(path, options, m));
    return read_regular(file.fd, file.st, limit, options.links, m);
}

Result<std::string> load_bounded(const DirHandle& dir, std::string_view name, std::uint64_t limit,
                                 const LoadOptions& options, const LoadMessages& m) {
    OpenedFile file = TRY(open_regular(dir, name, options, m));
    return read_regular(file.fd, file.st, limit, options.links, m);
}

}  // namespace vostrel_core::fs
