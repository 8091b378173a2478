#include "training/bundle_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/errors.hpp"

namespace vostrel_core::training {

Result<fs::Fd> open_bounded_direct_file(const fs::DirHandle& dir, std::string_view name, std::uint64_t limit,
                                        std::string_view label) {
    const std::string l(label);
    // Non-blocking, so a FIFO put in its place cannot stall the open.
    fs::Fd fd = TRY_CTX(dir.open_read_entry(name, {.no_follow = true, .non_blocking = true}), "cannot open " + l);
    struct stat st = TRY_CTX(fs::fstat(fd), "cannot inspect " + l);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
        return core::raise(core::InvalidArgumentError(l + " exceeds its byte limit or is not a direct regular file"));
    return fd;
}

Status validate_private_directory_owner(const fs::DirHandle& dir) {
    struct stat st = TRY_CTX(dir.stat_self(), "cannot inspect private training export directory");
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
        return make_error("private training export directory has unsafe ownership or permissions");
    return {};
}

Error atomic_training_publish_error(std::string_view output, Error os_error) {
    const int code = os_error.os_errno();
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP)
        return make_error("filesystem containing " + std::string(output) +
                          " does not support atomic no-replace publication; no partial bundle was published; "
                          "choose an output on a local filesystem such as /tmp and move it after verification: " +
                          os_error.render());
    return std::move(os_error).context("cannot atomically publish training bundle");
}

}  // namespace vostrel_core::training
