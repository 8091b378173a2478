/*
 * Loads a regular file whole under a byte limit and marks each failure with its kind and the step
 * it happened in. Both open_regular forms meet in checked_open, which classifies a failed open,
 * then takes the metadata from the descriptor and checks the type. read_regular works from that
 * same descriptor and metadata, so the file that was judged is the file that is read, even if its
 * path is renamed in between. load_bounded chains the two, and load_failure recovers the mark from
 * an error.
 */
#include "platform/fs/bounded.hpp"

#include <cerrno>

namespace vostrel_core::fs {

namespace {

Error failed(Error error, LoadFailureKind kind, LoadStep step) {
    return std::move(error).classified(LoadFailure(kind, step));
}

Error with_context(Error error, const std::string& context) {
    if (context.empty()) return error;
    return std::move(error).context(context);
}

// Picks the refusal in order: the caller's own text if there is one, then EISDIR for a directory,
// then EINVAL for the rest, which includes a regular file with more links than allowed.
Status check_type(const struct stat& st, LinkCount links, const LoadMessages& m) {
    if (fs::is_direct_regular(st, links)) return {};
    constexpr auto kind = LoadFailureKind::not_regular;
    if (!m.not_regular.empty()) return failed(make_error(m.not_regular), kind, LoadStep::inspect);
    if (fs::is_directory(st)) return failed(with_context(Error::os(EISDIR), m.read), kind, LoadStep::inspect);
    return failed(with_context(Error::os(EINVAL).context("not a regular file"), m.read), kind, LoadStep::inspect);
}

Error too_large(const LoadMessages& m) {
    return failed(make_error(m.too_large), LoadFailureKind::too_large, LoadStep::read);
}

OpenFlags open_flags(const LoadOptions& options) {
    return {.no_follow = options.final_link == FinalLink::refuse, .non_blocking = true};
}

LoadFailureKind open_failure_kind(int errno_value, const LoadOptions& options) {
    if (errno_value == ENOENT) return LoadFailureKind::missing;
    // ELOOP can also mean a chain of links that is too long. Only when final links are refused is
    // it taken as one; under FinalLink::follow it counts as an I/O failure.
    if (errno_value == ELOOP && options.final_link == FinalLink::refuse) return LoadFailureKind::link;
    return LoadFailureKind::io;
}

// Takes the open's result, failed or not, so that the path form and the directory form share one
// classification.
Result<OpenedFile> checked_open(Result<fs::Fd> opened, const LoadOptions& options, const LoadMessages& m) {
    if (!opened.ok()) {
        const LoadFailureKind kind = open_failure_kind(opened.error().os_errno(), options);
        if (kind == LoadFailureKind::link && !m.link.empty())
            return failed(with_context(make_error(m.link), m.open), kind, LoadStep::open);
        return failed(with_context(std::move(opened).error(), m.open), kind, LoadStep::open);
    }
    OpenedFile file{std::move(opened).value(), {}};
    auto st = fs::fstat(file.fd);
    if (!st.ok()) return failed(with_context(std::move(st).error(), m.inspect), LoadFailureKind::io, LoadStep::inspect);
    file.st = *st;
    TRY(check_type(file.st, options.links, m));
    return file;
}

}  // namespace

std::string LoadFailure::text() const {
    switch (kind) {
        case LoadFailureKind::missing:
            return "file is missing";
        case LoadFailureKind::link:
            return "file is a symbolic link";
        case LoadFailureKind::not_regular:
            return "file is not a regular file";
        case LoadFailureKind::too_large:
            return "file is too large";
        case LoadFailureKind::io:
            break;
    }
    return "file cannot be loaded";
}

LoadFailure load_failure(const Error& error) {
    if (const auto* failure = error.find<LoadFailure>()) return *failure;
    // An error without the mark did not pass through failed(), so the most general kind is
    // assumed.
    return LoadFailure(LoadFailureKind::io, LoadStep::read);
}

Result<OpenedFile> open_regular(const Path& path, const LoadOptions& options, const LoadMessages& m) {
    return checked_open(fs::open_read(path, open_flags(options)), options, m);
}

Result<OpenedFile> open_regular(const DirHandle& dir, std::string_view name, const LoadOptions& options,
                                const LoadMessages& m) {
    return checked_open(dir.open_read_entry(name, open_flags(options)), options, m);
}

Result<std::string> read_regular(const fs::Fd& fd, const struct stat& st, std::uint64_t limit, LinkCount links,
                                 const LoadMessages& m, OverLimit over_limit) {
    // Checked again although open_regular has done it, because read_regular can also be called
    // with a descriptor opened elsewhere.
    TRY(check_type(st, links, m));
    const bool refuse = over_limit == OverLimit::refuse;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // With a limit of 10, a file of 11 bytes is refused here unread. One that was 10 bytes and has
    // since grown yields 11 bytes from the read and is refused after it. keep_prefix skips both
    // checks.
    if (refuse && size > limit) return too_large(m);
    auto bytes = fs::read_bounded(fd, limit, size);
    if (!bytes.ok()) return failed(with_context(std::move(bytes).error(), m.read), LoadFailureKind::io, LoadStep::read);
    // The file grew after its size was read.
    if (refuse && bytes->size() > limit) return too_large(m);
    return std::move(bytes).value();
}

Result<std::string> load_bounded(const Path& path, std::uint64_t limit, const LoadOptions& options,
                                 const LoadMessages& m) {
    OpenedFile file = TRY(open_regular(path, options, m));
    // Passes on the metadata from the open, so the size check needs no second fstat.
    return read_regular(file.fd, file.st, limit, options.links, m);
}

Result<std::string> load_bounded(const DirHandle& dir, std::string_view name, std::uint64_t limit,
                                 const LoadOptions& options, const LoadMessages& m) {
    OpenedFile file = TRY(open_regular(dir, name, options, m));
    return read_regular(file.fd, file.st, limit, options.links, m);
}

}  // namespace vostrel_core::fs
