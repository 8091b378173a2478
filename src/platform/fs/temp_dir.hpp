// A private temporary directory: ".<purpose>-<pid>-<n>" inside an open
// directory, created exclusively with mode 0700 and removed with everything
// in it unless disarmed. The name carries the owner's process id, so a later
// allocation with the same purpose sweeps what a killed process left.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs/dir_handle.hpp"
#include "platform/fs/fingerprint.hpp"
#include "platform/fs/leftovers.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

class PrivateTempDir {
public:
    // Number of names tried before giving up.
    static constexpr int kAttempts = 100;

    // Sweeps the purpose's leftovers of ended processes in parent, then
    // creates the first free name. nullopt when every name is taken; an OS
    // error for any other failure. shown is the path parent is known by:
    // path() is shown / name().
    static Result<std::optional<PrivateTempDir>> create(const DirHandle& parent, std::string_view purpose,
                                                        const Path& shown = {});
    // ".<purpose>-<pid>-<attempt>" for this process.
    static std::string name_for(std::string_view purpose, int attempt);
    // Every name create gives for purpose, whichever the process.
    static LeftoverPattern pattern(std::string_view purpose);

    PrivateTempDir(PrivateTempDir&& other) noexcept;
    PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir();

    const DirHandle& dir() const { return dir_; }
    const std::string& name() const { return name_; }
    const Path& path() const { return path_; }

    // Keeps the directory (and whatever the name then holds) on disk.
    void disarm() { armed_ = false; }
    // Removes the directory now, as dropping it would.
    void remove();

private:
    PrivateTempDir(DirHandle parent, std::string name, Path path, DirHandle dir, FileFingerprint identity)
        : parent_(std::move(parent)),
          name_(std::move(name)),
          path_(std::move(path)),
          dir_(std::move(dir)),
          identity_(identity) {}

    DirHandle parent_;
    std::string name_;
    Path path_;
    DirHandle dir_;
    FileFingerprint identity_;
    bool armed_ = true;
};

}  // namespace vostrel_core::fs
