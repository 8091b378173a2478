// File rules shared by bundle export and the bundle readers: bounded direct
// opens that never follow a final symbolic link, the private staging's
// ownership check, and the explanation of a failed no-replace publication.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::training {

// A regular file of at most limit bytes, opened read-only by name in dir.
Result<fs::Fd> open_bounded_direct_file(const fs::DirHandle& dir, std::string_view name, std::uint64_t limit,
                                        std::string_view label);
// Owned by the effective user and closed to group and others.
Status validate_private_directory_owner(const fs::DirHandle& dir);
// An unsupported exclusive rename is explained; other errors keep their cause.
Error atomic_training_publish_error(std::string_view output, Error os_error);

}  // namespace vostrel_core::training
