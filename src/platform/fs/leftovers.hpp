// Private leftovers of killed processes: temporaries and staging whose names
// carry the owner's process id, and the sweep that removes those whose owner
// is gone. A later run of the same command, allocating in the same
// directory, sweeps first.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/dir_handle.hpp"
#include "platform/fs/posix.hpp"

namespace vostrel_core::fs {

enum class LeftoverType { file, directory };

// The exact name of one kind of leftover, piece by piece. Built in order:
//   LeftoverPattern(LeftoverType::directory).text(".stage-").pid().text("-").digits()
// matches ".stage-4711-0" and no other shape.
class LeftoverPattern {
public:
    explicit LeftoverPattern(LeftoverType type) : type_(type) {}

    // Fixed bytes.
    LeftoverPattern& text(std::string_view literal);
    // The owner's process id: decimal, no leading zero. Exactly once.
    LeftoverPattern& pid();
    // One or more decimal digits.
    LeftoverPattern& digits();
    // One or more bytes of any kind.
    LeftoverPattern& any();

    LeftoverType type() const { return type_; }
    // The owner's process id when the whole name has this shape.
    std::optional<pid_t> owner(std::string_view name) const;

private:
    enum class Kind { text, pid, digits, any };
    struct Piece {
        Kind kind;
        std::string literal;
    };
    bool match(std::size_t piece, std::string_view rest, pid_t& pid) const;

    LeftoverType type_;
    std::vector<Piece> pieces_;
};

// Removes every entry of dir whose name has the pattern's shape, whose type
// is the pattern's, which belongs to the effective user and whose owner
// process is no longer alive (a live process keeps its entries, even one that
// merely reuses the id). Directories go with everything in them, through
// handles, never following a link. Best effort: what cannot be examined or
// removed stays.
// True when nothing found stays (a directory that is not there holds nothing).
bool sweep_leftovers(int dir, const LeftoverPattern& pattern);
void sweep_leftovers(const Path& dir, const LeftoverPattern& pattern);
// The same for several kinds, with one listing of dir.
bool sweep_leftovers(int dir, std::span<const LeftoverPattern> patterns);

// What sweep_leftovers would remove, found with one listing of dir: for
// each pattern, the names it would take.
std::vector<std::vector<std::string>> find_dead_leftovers(int dir, std::span<const LeftoverPattern> patterns);
// Removes one entry so found; true once it is gone.
bool remove_leftover(int dir, const std::string& name, LeftoverType type);

// The mark ".<purpose>-<pid>" an owner keeps in a directory while it may
// have temporaries in places too large to list on every run: set before its
// first temporary there, cleared after its last. A sweep lists only the
// marked directory (pattern() with find_dead_leftovers), sweeps the places
// only for a mark whose owner has ended, and removes that mark last.
class LeftoverMark {
public:
    LeftoverMark(std::shared_ptr<const DirHandle> dir, std::string_view purpose);
    LeftoverMark(const LeftoverMark&) = delete;
    LeftoverMark& operator=(const LeftoverMark&) = delete;
    // Clears the mark if this object set it.
    ~LeftoverMark();

    // Sets the mark once; later calls, from any thread, return at once. A
    // mark of this process id already there is an ended predecessor's: it
    // stays, for the sweep after this process has ended.
    Status set();

    static std::string name_for(std::string_view purpose, pid_t owner);
    static LeftoverPattern pattern(std::string_view purpose);

private:
    enum class State { unset, own, inherited };
    std::shared_ptr<const DirHandle> dir_;
    std::string name_;
    std::mutex mutex_;
    State state_ = State::unset;
};

// Whether a process with this id is alive: one that has ended but is not yet
// reaped (a zombie) is not.
bool process_exists(pid_t pid);

}  // namespace vostrel_core::fs
