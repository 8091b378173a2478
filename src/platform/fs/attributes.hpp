// Descriptor-level metadata: extended attributes, ownership, the read
// offset, and random bytes from the operating system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

// True for the error numbers that mean "this file system has no extended
// attributes".
bool is_xattr_unsupported(int errno_value);

// The raw NUL-separated name listing of the open file, read into a buffer of
// `capacity` bytes; a listing that does not fit fails with ERANGE.
Result<std::string> list_xattr_names(const Fd& fd, std::size_t capacity);
// The value of one attribute, at most `capacity` bytes (ERANGE above).
Result<std::string> get_xattr(const Fd& fd, const std::string& name, std::size_t capacity);
// Sets an attribute, creating or replacing it.
Status set_xattr(const Fd& fd, const std::string& name, std::string_view value);

Status fchown(const Fd& fd, uid_t uid, gid_t gid);
// fchmod on a raw descriptor, such as a directory handle's.
Status chmod_descriptor(int fd, mode_t mode);
// Moves the read and write offset back to the start of the file.
Status rewind(const Fd& fd);
// Cuts the file to nothing and rewinds it.
Status truncate_to_start(const Fd& fd);

// Fills the buffer from the system's random source.
Status random_bytes(std::span<unsigned char> out);

}  // namespace vostrel_core::fs
