/*
 * Opens bundle files within a byte limit, checks that a staging directory is private to the
 * effective user, and words a failed publication, turning file system results into the errors that
 * bundle code reports.
 */
#include "training/bundle_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/errors.hpp"
#include "platform/fs/bounded.hpp"

namespace vostrel_core::training {

Result<fs::Fd> open_bounded_direct_file(const fs::DirHandle& dir, std::string_view name, std::uint64_t limit,
                                        std::string_view label) {
    const std::string l(label);
    const auto refused = [&] {
        return core::raise(core::InvalidArgumentError(l + " exceeds its byte limit or is not a direct regular file"));
    };
    // A file of another type is refused below, as an argument error.
    fs::LoadMessages messages;
    messages.open = "cannot open " + l;
    messages.inspect = "cannot inspect " + l;
    auto opened = fs::open_regular(dir, name, {.final_link = fs::FinalLink::refuse}, messages);
    if (!opened) {
        // Only a wrong file type becomes the argument error; other failures, such as a missing
        // file, go back with their own cause.
        if (fs::load_failure(opened.error()).kind == fs::LoadFailureKind::not_regular) return refused();
        return std::move(opened).error();
    }
    // A file of exactly limit bytes passes. The size is that of the moment of opening, so a caller
    // that reads the descriptor must bound its read as well.
    if (static_cast<std::uint64_t>(opened->st.st_size) > limit) return refused();
    return std::move(opened->fd);
}

Status validate_private_directory_owner(const fs::DirHandle& dir) {
    struct stat st = TRY_CTX(dir.stat_self(), "cannot inspect private training export directory");
    // Any group or other bit refuses the directory: 0700 passes, while 0750 leaves 0050 under the
    // mask and fails.
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
        return make_error("private training export directory has unsafe ownership or permissions");
    return {};
}

Error atomic_training_publish_error(std::string_view output, Error os_error) {
    const int code = os_error.os_errno();
    // These codes are taken to mean that the file system lacks an exclusive rename, so the message
    // advises another output location and keeps the system's text at its end.
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP)
        return make_error("filesystem containing " + std::string(output) +
                          " does not support atomic no-replace publication; no partial bundle was published; "
                          "choose an output on a local filesystem such as /tmp and move it after verification: " +
                          os_error.render());
    return std::move(os_error).context("cannot atomically publish training bundle");
}

}  // namespace vostrel_core::training
