/*
 * Recognises directory entries whose names carry a process id, and removes those whose process has
 * ended. A sweep lists the directory once, lets the patterns extract an owner from each name,
 * drops entries whose owner lives or whose user or type is wrong, and then removes the rest one by
 * one. LeftoverMark creates a file whose name fits the same scheme, so the mark of a process that
 * was killed can be found in the same way.
 */
#include "platform/fs/leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/fs/bounded.hpp"

namespace vostrel_core::fs {

namespace {

// Far more than "pid (name) state ..." takes; the name is at most 16 bytes.
constexpr std::uint64_t kProcStatLimit = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t leading_digits(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    return n;
}

// The decimal value of digits, or nothing past the largest process id.
std::optional<pid_t> pid_value(std::string_view digits) {
    // A leading zero is refused, so an id has a single spelling: "042" is not 42.
    if (digits.empty() || digits.front() == '0') return std::nullopt;
    long long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Checked after every digit, so value cannot grow until long long overflows; with a 32-bit
        // pid_t, 2147483648 is refused at its last digit.
        if (value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    }
    return static_cast<pid_t>(value);
}

}  // namespace

LeftoverPattern& LeftoverPattern::text(std::string_view literal) {
    pieces_.push_back(Piece{Kind::text, std::string(literal)});
    return *this;
}

LeftoverPattern& LeftoverPattern::pid() {
    pieces_.push_back(Piece{Kind::pid, {}});
    return *this;
}

LeftoverPattern& LeftoverPattern::digits() {
    pieces_.push_back(Piece{Kind::digits, {}});
    return *this;
}

LeftoverPattern& LeftoverPattern::any() {
    pieces_.push_back(Piece{Kind::any, {}});
    return *this;
}

std::optional<pid_t> LeftoverPattern::owner(std::string_view name) const {
    pid_t pid = 0;
    // A pattern without a pid piece can match with pid still 0; such a name has no owner.
    if (!match(0, name, pid) || pid <= 0) return std::nullopt;
    return pid;
}

// Runs are tried longest first, backing off until the rest matches.
bool LeftoverPattern::match(std::size_t index, std::string_view rest, pid_t& pid) const {
    // Bytes left over after the last piece mean the name is longer than the shape.
    if (index == pieces_.size()) return rest.empty();
    const Piece& piece = pieces_[index];
    switch (piece.kind) {
        case Kind::text:
            return rest.starts_with(piece.literal) && match(index + 1, rest.substr(piece.literal.size()), pid);
        case Kind::digits:
            for (std::size_t n = leading_digits(rest); n > 0; --n)
                if (match(index + 1, rest.substr(n), pid)) return true;
            return false;
        case Kind::pid:
            // For pid() followed by digits(), "123" is first tried as 123, which leaves no digit
            // for the next piece, and then yields 12 with "3" as the rest.
            for (std::size_t n = leading_digits(rest); n > 0; --n) {
                std::optional<pid_t> value = pid_value(rest.substr(0, n));
                if (!value || !match(index + 1, rest.substr(n), pid)) continue;
                // Written once the rest has matched, so an attempt that is backed out of leaves no
                // id behind.
                pid = *value;
                return true;
            }
            return false;
        case Kind::any:
            for (std::size_t n = rest.size(); n > 0; --n)
                if (match(index + 1, rest.substr(n), pid)) return true;
            return false;
    }
    return false;
}

bool process_exists(pid_t pid) {
    // Signal 0 delivers nothing and only tests the id. A failure other than ESRCH, such as EPERM
    // for another user's process, counts as existing.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
    // A zombie has ended: only its exit status waits for its parent. Without
    // /proc a process that exists counts as alive.
    auto stat = load_bounded("/proc/" + std::to_string(pid) + "/stat", kProcStatLimit, {}, {});
    if (!stat.ok()) return true;
    // The name may itself contain ')', so the last one ends it: in "42 (a) b) S 1" the state is
    // the S two bytes after it.
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat->size()) return true;
    const char state = (*stat)[name_end + 2];
    return state != 'Z' && state != 'X';
}

std::vector<std::vector<std::string>> find_dead_leftovers(int dir, std::span<const LeftoverPattern> patterns) {
    std::vector<std::vector<std::string>> dead(patterns.size());
    auto reader = DirReader::open_at(dir);
    if (!reader.ok()) return dead;
    // Every name is read before any goes, so removal cannot disturb the listing.
    struct Found {
        std::string name;
        pid_t owner;
        std::size_t pattern;
    };
    std::vector<Found> found;
    for (;;) {
        auto entry = reader->next();
        // A read error ends the listing just as its end does; the names found so far are still
        // examined.
        if (!entry.ok() || !entry->has_value()) break;
        for (std::size_t i = 0; i < patterns.size(); ++i)
            if (std::optional<pid_t> owner = patterns[i].owner((*entry)->name)) {
                found.push_back(Found{std::move((*entry)->name), *owner, i});
                // The first matching pattern claims the entry. Its name has just been moved away,
                // so later patterns must not look at it.
                break;
            }
    }
    const uid_t user = ::geteuid();
    for (Found& f : found) {
        if (process_exists(f.owner)) continue;
        struct stat st;
        // The entry itself is examined, so a symbolic link fits neither type; one that vanished
        // since the listing is skipped.
        if (::fstatat(dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != user) continue;
        const LeftoverType type = patterns[f.pattern].type();
        if ((type == LeftoverType::directory && S_ISDIR(st.st_mode)) ||
            (type == LeftoverType::file && S_ISREG(st.st_mode)))
            dead[f.pattern].push_back(std::move(f.name));
    }
    return dead;
}

bool remove_leftover(int dir, const std::string& name, LeftoverType type) {
    if (type == LeftoverType::directory) {
        // remove_tree_at reports no failure, so the lookup after it decides: only ENOENT shows
        // that the directory is gone.
        remove_tree_at(dir, name);
        struct stat st;
        return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    }
    // Another sweeper may have been first.
    return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool sweep_leftovers(int dir, std::span<const LeftoverPattern> patterns) {
    bool all = true;
    const auto dead = find_dead_leftovers(dir, patterns);
    // The removal stands to the left of &&, so one failure does not keep the later entries from
    // being tried.
    for (std::size_t i = 0; i < patterns.size(); ++i)
        for (const std::string& name : dead[i]) all = remove_leftover(dir, name, patterns[i].type()) && all;
    return all;
}

bool sweep_leftovers(int dir, const LeftoverPattern& pattern) { return sweep_leftovers(dir, std::span(&pattern, 1)); }

void sweep_leftovers(const Path& dir, const LeftoverPattern& pattern) {
    auto handle = DirHandle::open(dir);
    if (handle.ok()) sweep_leftovers(handle->fd(), pattern);
}

LeftoverMark::LeftoverMark(std::shared_ptr<const DirHandle> dir, std::string_view purpose)
    : dir_(std::move(dir)), name_(name_for(purpose, ::getpid())) {}

LeftoverMark::~LeftoverMark() {
    if (state_ == State::own) (void)::unlinkat(dir_->fd(), name_.c_str(), 0);
}

Status LeftoverMark::set() {
    // Held during the creation, so a second thread returns only after the first attempt has
    // finished.
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != State::unset) return {};
    auto created = dir_->create_new(name_, 0600);
    if (created.ok()) {
        // Recorded before close, so the destructor removes the file even when close reports an
        // error.
        state_ = State::own;
        return created->close();
    }
    // The state stays unset after such a failure, so a later call tries again.
    if (created.error().os_errno() != EEXIST) return std::move(created).error();
    state_ = State::inherited;
    return {};
}

std::string LeftoverMark::name_for(std::string_view purpose, pid_t owner) {
    return "." + std::string(purpose) + "-" + std::to_string(owner);
}

LeftoverPattern LeftoverMark::pattern(std::string_view purpose) {
    LeftoverPattern pattern(LeftoverType::file);
    // Must match what name_for writes: for purpose "tmp" and owner 42 that is ".tmp-42".
    pattern.text("." + std::string(purpose) + "-").pid();
    return pattern;
}

}  // namespace vostrel_core::fs
