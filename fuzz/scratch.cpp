/*
 * Writes each fuzz input to a file under a fixed name and hands back its path. The first call
 * creates the directory and keeps it in a function static; later calls reuse it and a map from
 * names to paths. A failure on the way, other than a failed unlink, exits with status 2.
 */
#include "fuzz/scratch.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/fs/dir_handle.hpp"
#include "platform/fs/temp_dir.hpp"

namespace vostrel_core::fuzz {

namespace {

[[noreturn]] void give_up(const char* what, const Error& error) {
    std::fprintf(stderr, "fuzz: %s: %s\n", what, error.render().c_str());
    std::exit(2);
}

const fs::PrivateTempDir& scratch_dir() {
    static const fs::PrivateTempDir dir = [] {
        const char* tmpdir = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, so both cases fall back to /tmp.
        fs::Path parent_path = tmpdir && *tmpdir ? tmpdir : "/tmp";
        auto parent = fs::DirHandle::open(parent_path);
        if (!parent.ok()) give_up("cannot open the scratch parent", parent.error());
        auto created = fs::PrivateTempDir::create(*parent, "vostrel-fuzz", parent_path);
        if (!created.ok()) give_up("cannot create the scratch directory", created.error());
        if (!*created) give_up("cannot create the scratch directory", make_error("every name is taken"));
        return std::move(**created);
    }();
    return dir;
}

}  // namespace

const fs::Path& scratch_file(std::string_view name, std::string_view bytes) {
    // Map nodes do not move on later insertions, so a path reference returned earlier stays valid.
    static std::map<std::string, fs::Path, std::less<>> paths;
    auto it = paths.find(name);
    if (it == paths.end()) it = paths.emplace(std::string(name), scratch_dir().path() / std::string(name)).first;
    const fs::Path& path = it->second;
    // A new file each time: nothing of the last input's bytes stays behind.
    (void)fs::unlink(path);
    auto fd = fs::create_new(path, 0600);
    if (!fd.ok()) give_up("cannot create the scratch file", fd.error());
    if (Status st = fs::write_all(*fd, bytes); !st.ok()) give_up("cannot write the scratch file", st.error());
    // Closing here lets an error at close end the run before a reader opens the path.
    if (Status st = fd->close(); !st.ok()) give_up("cannot write the scratch file", st.error());
    return path;
}

}  // namespace vostrel_core::fuzz
