// A read-only view of an open file's bytes through a memory mapping: for
// reading many small pieces of a file that no one else changes, without a
// system call per piece.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

class MappedFile {
public:
    // The first `size` bytes of the file; the descriptor may be closed after.
    // The file must not shrink while the mapping lives.
    static Result<MappedFile> map(const Fd& fd, std::uint64_t size);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vostrel_core::fs
