// One pass that copies a file while its bytes are hashed: the copy is then
// known to hold exactly the bytes the hash names.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

inline constexpr std::size_t kCopyChunkBytes = 1048576;

// Takes each chunk as it is read.
using ChunkSink = std::function<void(std::string_view)>;

struct CopyHashed {
    std::uint64_t bytes = 0;
    // More than the limit came; nothing past the limit was hashed or written.
    bool over_limit = false;
};

// When the destination's pages go to the disk: when the kernel chooses, or
// each chunk as soon as it is written, for a copy that is synced when done
// (the disk then writes while the copy goes on, and the sync waits less).
enum class Writeback { lazy, eager };

// Reads source from its offset to its end, handing each chunk to hash and,
// when a destination is given, writing it there. A failed read carries
// read_context (none when empty); a failed write comes back bare. Chunks
// point into a buffer of the calling thread, valid during the call.
Result<CopyHashed> copy_hashing(const Fd& source, const Fd* destination, const ChunkSink& hash,
                                std::uint64_t limit = UINT64_MAX, std::string_view read_context = {},
                                Writeback writeback = Writeback::lazy);

}  // namespace vostrel_core::fs
