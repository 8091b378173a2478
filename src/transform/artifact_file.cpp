/*
 * Reads a file into memory under a fixed byte limit, tested on the size at opening and again by
 * the read itself.
 */
#include "transform/artifact_file.hpp"

#include "core/errors.hpp"
#include "platform/fs/bounded.hpp"

namespace vostrel_core::transform {

Result<std::string> read_artifact_file(const std::filesystem::path& path, const std::string& read_context,
                                       const std::string& too_large) {
    const fs::LoadMessages messages{read_context, read_context, read_context, too_large, ""};
    fs::OpenedFile file = TRY(fs::open_regular(path, {}, messages));
    // Exactly 1048576 bytes still pass; refusing here spares reading a file already known to be
    // too large.
    if (static_cast<std::uint64_t>(file.st.st_size) > kArtifactByteLimit)
        return core::raise(core::InvalidArgumentError(too_large));
    auto bytes = fs::read_regular(file.fd, file.st, kArtifactByteLimit, fs::LinkCount::any, messages);
    if (!bytes.ok() && !bytes.error().has_os_error())
        // Grew past the limit while it was read.
        return core::raise(core::InvalidArgumentError(too_large));
    // Holds the content or an operating system failure, passed on unchanged.
    return bytes;
}

}  // namespace vostrel_core::transform
