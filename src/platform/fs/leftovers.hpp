// Private leftovers of killed processes: temporaries and staging whose names
// carry the owner's process id, and the sweep that removes those whose owner
// is gone. A later run of the same command, allocating in the same
// directory, sweeps first.
#pragma once

#include <sys/types.h>

#include <optional>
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
void sweep_leftovers(int dir, const LeftoverPattern& pattern);
void sweep_leftovers(const Path& dir, const LeftoverPattern& pattern);

// Whether a process with this id is alive: one that has ended but is not yet
// reaped (a zombie) is not.
bool process_exists(pid_t pid);

}  // namespace vostrel_core::fs
