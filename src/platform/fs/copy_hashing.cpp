#include "platform/fs/copy_hashing.hpp"

#include <memory>
#include <string>

namespace vostrel_core::fs {
namespace {

// One buffer per thread, kept: a scan hashes many small files in a row.
thread_local std::unique_ptr<char[]> t_buffer;

char* chunk_buffer() {
    if (!t_buffer) t_buffer = std::make_unique_for_overwrite<char[]>(kCopyChunkBytes);
    return t_buffer.get();
}

}  // namespace

Result<CopyHashed> copy_hashing(const Fd& source, const Fd* destination, const ChunkSink& hash, std::uint64_t limit,
                                std::string_view read_context, Writeback writeback) {
    char* const buffer = chunk_buffer();
    CopyHashed copied;
    for (;;) {
        Result<std::size_t> read = read_some(source, buffer, kCopyChunkBytes);
        if (!read) {
            if (read_context.empty()) return std::move(read).error();
            return std::move(read).error().context(std::string(read_context));
        }
        const std::size_t n = *read;
        if (n == 0) return copied;
        if (n > limit - copied.bytes) {
            copied.over_limit = true;
            return copied;
        }
        copied.bytes += n;
        const std::string_view chunk(buffer, n);
        if (destination != nullptr) {
            TRY(write_all(*destination, chunk));
            // Only a hint: the sync that follows is what counts.
            if (writeback == Writeback::eager) (void)start_writeback(*destination, copied.bytes - n, n);
        }
        hash(chunk);
    }
}

}  // namespace vostrel_core::fs
