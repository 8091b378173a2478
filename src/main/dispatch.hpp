// The dispatch frame: one command, under the workspace lock its table entry asks for.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "main/command.hpp"
#include "main/envelope.hpp"
#include "main/error_families.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "store/workspace_store.hpp"
#include "workspace/session.hpp"

namespace vostrel_core::main {

enum class LockMode { None, Shared, Exclusive };

// What an arm hands back: the document to print, a failure with a code the
// arm chose itself, or an entry point's error for the command's family to
// classify. TRY on a Result<T> inside an arm yields the last kind.
class [[nodiscard]] ArmResult {
public:
    ArmResult(json::Value document) : v_(std::in_place_index<0>, std::move(document)) {}
    ArmResult(RunError failure) : v_(std::in_place_index<1>, std::move(failure)) {}
    ArmResult(Error error) : v_(std::in_place_index<2>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    json::Value& document() { return std::get<0>(v_); }
    // The failure, classifying an unclassified error with the family.
    RunError failure(std::optional<Family> family) &&;

private:
    std::variant<json::Value, RunError, Error> v_;
};

// An arm: a function of its command or, for a command run under the
// workspace lock, of its command and the session the dispatcher opened
// under that lock.
class Arm {
public:
    using Plain = ArmResult (*)(const Command&);
    using OnSession = ArmResult (*)(const Command&, workspace::Session&);

    constexpr Arm(std::nullptr_t = nullptr) {}
    constexpr Arm(Plain arm) : plain_(arm) {}
    constexpr Arm(OnSession arm) : on_session_(arm), takes_session_(true) {}

    // Kept as a flag: the sanitizer build cannot compare a function's
    // address with null in a constant expression.
    constexpr bool takes_session() const { return takes_session_; }
    // The session is present exactly when the arm takes one.
    ArmResult operator()(const Command& command, workspace::Session* session) const {
        return on_session_ ? on_session_(command, *session) : plain_(command);
    }
    friend constexpr bool operator==(const Arm& arm, std::nullptr_t) { return !arm.plain_ && !arm.on_session_; }

private:
    Plain plain_ = nullptr;
    OnSession on_session_ = nullptr;
    bool takes_session_ = false;
};
// Checks that run before the store is touched; empty when they pass.
using Precheck = std::optional<RunError> (*)(const Command&);

// One row of the command table, at the command's position in `Command`.
struct CommandSpec {
    std::string_view name;
    LockMode lock;
    // Classifies the errors an arm returns unclassified; absent for the
    // commands whose arms raise all their codes themselves.
    std::optional<Family> family;
    Shape output;
    Arm arm = nullptr;
    Precheck precheck = nullptr;
};

// Adapts an arm written for its own variant.
template <class C, ArmResult (*F)(const C&)>
ArmResult arm(const Command& command) {
    return F(std::get<C>(command));
}
template <class C, ArmResult (*F)(const C&, workspace::Session&)>
ArmResult session_arm(const Command& command, workspace::Session& session) {
    return F(std::get<C>(command), session);
}
template <class C, std::optional<RunError> (*F)(const C&)>
std::optional<RunError> precheck(const Command& command) {
    return F(std::get<C>(command));
}

const CommandSpec& command_spec(std::size_t index);

// The 32 commands whose malformed command lines are argument errors of
// the command ("INVALID_ARGUMENT") rather than of the program ("ARGUMENT_ERROR").
bool is_listed_command(std::string_view word);
std::string_view argument_error_code(std::optional<std::string_view> first_word);

// Opens the store at the state directory and takes its lock without waiting.
// A failure is "WORKSPACE_BUSY" when another process holds the lock,
// "WORKSPACE_ERROR" otherwise.
struct LockedStore {
    store::WorkspaceStore store;
    store::WorkspaceLock lock;
};
std::variant<LockedStore, RunError> take_locked_store(const std::filesystem::path& state, LockMode mode);

// Runs the command's row: pre-check, lock, arm, then prints the document
// before the lock is released. Empty on success.
std::optional<RunError> dispatch(const CommandSpec& entry, const Command& command);

// dispatch with the command's own row.
std::optional<RunError> run(const Command& command);

}  // namespace vostrel_core::main
