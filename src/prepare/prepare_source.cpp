#include "prepare/prepare_source.hpp"

#include <memory>

#include "prepare/tabular_source.hpp"

namespace vostrel_core::prepare {

Result<std::string> hash_file(const fs::Path& path, const core::IdentityKind& kind) {
    const std::string prefix(kind.prefix);
    // Non-blocking, so a FIFO is refused as not regular instead of stalling.
    fs::Fd fd = TRY_CTX(fs::open_read(path, {.no_follow = true, .non_blocking = true}), "cannot open " + prefix);
    struct stat st = TRY(fs::fstat(fd));
    if (!fs::is_regular(st)) return invalid_data(prefix + " source must be a regular file");
    core::ContentIdHasher hasher(kind);
    constexpr std::size_t kChunk = 1048576;
    auto buffer = std::make_unique<char[]>(kChunk);
    for (;;) {
        std::size_t n = TRY(fs::read_some(fd, buffer.get(), kChunk));
        if (n == 0) break;
        hasher.update(std::string_view(buffer.get(), n));
    }
    return hasher.content_id();
}

}  // namespace vostrel_core::prepare
