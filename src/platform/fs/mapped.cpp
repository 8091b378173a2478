/*
 * Maps the leading bytes of a file read-only and ties the range to one object: a move empties its
 * source, null data means nothing to unmap, and views from bytes() end with the object that holds
 * the range.
 */
#include "platform/fs/mapped.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace vostrel_core::fs {

Result<MappedFile> MappedFile::map(const Fd& fd, std::uint64_t size) {
    if (size == 0) return MappedFile(nullptr, 0);  // mmap refuses an empty range
    // Can only be true where size_t is narrower than 64 bits.
    if (size > SIZE_MAX) return Error::os(EFBIG);
    void* data = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return Error::last_os();
    return MappedFile(data, static_cast<std::size_t>(size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test a self-move would unmap the range and keep pointing at it.
    if (this != &other) {
        if (data_) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
}

}  // namespace vostrel_core::fs
