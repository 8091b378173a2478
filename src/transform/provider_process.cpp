/*
 * Runs the transform provider as a child process, to probe its identity or to execute one request,
 * and turns its exit, its output and its candidate file into a result or an error. Both uses meet
 * in drive_provider, where three threads feed and drain the pipes while the calling thread watches
 * for exit, deadline and stop request. An execution may use a process started earlier, so that
 * startup overlaps other work. After a successful exit the answer is matched against the request,
 * and then the candidate and its directory are inspected on disk.
 */
#include "transform/provider_process.hpp"

#include <optional>
#include <thread>

#include "platform/fs/posix.hpp"
#include "platform/process/stream.hpp"
#include "platform/process/termination.hpp"
#include "transform/errors.hpp"

namespace vostrel_core::transform {

namespace stdfs = std::filesystem;
using process::Clock;

namespace {

// One thread's result, or nothing when the thread ended abnormally.
template <class T>
struct ThreadSlot {
    // Written by the thread and read only after join, which orders the two accesses without a
    // lock.
    std::optional<Result<T>> result;
    std::thread thread;

    // The thread keeps a pointer to this slot, so the slot must neither move nor go away before
    // join.
    template <class F>
    Status start(F body) {
        try {
            thread = std::thread([this, body = std::move(body)]() mutable {
                // An exception leaving a thread's function would terminate the whole process. It
                // becomes an empty result instead, which reader_result and writer_result report as
                // an error.
                try {
                    result.emplace(body());
                } catch (...) {
                    result.reset();
                }
            });
        } catch (const std::exception&) {
            return make_error("cannot start transform provider stream thread");
        }
        return {};
    }
    // Does nothing for a slot that was not started, so all three can be joined even when only the
    // first thread came up.
    void join() {
        if (thread.joinable()) thread.join();
    }
};

struct ProviderOutput {
    process::ExitStatus status;
    std::string stdout_bytes;
    // Only the size is kept of standard error; provider_failure reports that number instead of the
    // text.
    std::uint64_t stderr_bytes = 0;
};

struct RunSetup {
    // A view that the writer thread reads, so the caller's string must outlive the call to
    // drive_provider.
    std::string_view request;
    std::chrono::nanoseconds deadline;
    const TransformLimits* limits;
    std::string_view start_context;
    const stdfs::path* candidate;  // removed on the failures after start, for an execution
};

// Splits the deadline into whole seconds and the remainder: 2.5 s gives 2 and 500000000. The
// remainder stays below one second and so fits 32 bits.
Error timeout_error(std::chrono::nanoseconds deadline) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
    auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - seconds);
    return Error::marker(TransformProviderTimeoutError(static_cast<std::uint64_t>(seconds.count()),
                                                       static_cast<std::uint32_t>(rest.count())));
}

// The bytes are handed out only when neither flag is set, so output cut short by the bound or the
// stop time is not parsed as an answer.
Result<std::string> reader_result(ThreadSlot<process::BoundedRead>& slot) {
    if (!slot.result) return protocol_error("provider stream reader failed");
    process::BoundedRead read = TRY(std::move(*slot.result));
    if (read.exceeded) return protocol_error("provider stream exceeded its bound");
    // Output held open by a process that left the group: never waited for.
    if (read.stopped) return protocol_error("provider stream stayed open after the provider ended");
    return std::move(read.bytes);
}

Status writer_result(ThreadSlot<bool>& slot) {
    if (!slot.result) return protocol_error("provider stdin writer failed");
    if (!slot.result->ok())
        return std::move(*slot.result).error().context("cannot write bounded transform provider request");
    return {};
}

// Feeds and drains a started provider on three threads and waits for it
// against the deadline; the group is killed whichever way it ends.
Result<ProviderOutput> drive_provider(process::Child child, const RunSetup& setup) {
    const auto remove_candidate = [&] {
        if (setup.candidate) cleanup_candidate(*setup.candidate);
    };
    fs::Fd in = child.take_stdin();
    fs::Fd out = child.take_stdout();
    fs::Fd err = child.take_stderr();

    // The deadline counts from here, so the time a provider started early spent waiting for its
    // request is not charged to it.
    const auto started = Clock::now();
    const auto deadline = started + setup.deadline;
    // At first the transfers may run until the deadline plus the grace, 60.5 s for a deadline of
    // 60 s; both ways out of the polling loop bring this forward.
    process::StopTime stop(deadline + kProviderStreamGrace);
    ThreadSlot<bool> writer;
    ThreadSlot<process::BoundedRead> out_reader, err_reader;
    const auto join_all = [&] {
        writer.join();
        out_reader.join();
        err_reader.join();
    };
    // The order matters: the group is killed before the candidate is removed, since a live
    // provider could create it again, and the threads are joined before the locals they refer to
    // go away.
    const auto abandon = [&](Error error) -> Error {
        child.kill_group();
        (void)child.reap();
        stop.bring_forward(Clock::now());
        join_all();
        remove_candidate();
        return error;
    };

    std::string_view request = setup.request;
    // From here on every return must come after join_all: the threads hold references to stop and
    // to their slots, and destroying a joinable std::thread terminates the process.
    Status threads = writer.start([fd = std::move(in), request, &stop]() mutable -> Result<bool> {
        TRY(process::write_until(std::move(fd), request, stop));
        return true;
    });
    if (threads.ok())
        threads = out_reader.start([fd = std::move(out), bound = setup.limits->provider_stdout_bytes, &stop]() mutable {
            return process::read_until(std::move(fd), bound, stop);
        });
    if (threads.ok())
        threads = err_reader.start([fd = std::move(err), bound = setup.limits->provider_stderr_bytes, &stop]() mutable {
            return process::read_until(std::move(fd), bound, stop);
        });
    if (!threads.ok()) return abandon(std::move(threads).error());

    for (;;) {
        // Exit is looked at before the deadline, so a provider found to have ended counts as
        // finished even if the deadline has just passed.
        auto exited = child.poll_exit();
        if (!exited.ok()) return abandon(std::move(exited).error());
        if (exited->has_value()) break;
        if (Clock::now() >= deadline) return abandon(timeout_error(setup.deadline));
        // The pause between two looks doubles as the wait for a stop request.
        if (Status stop_request = process::wait_for_termination(kProviderPollInterval); !stop_request.ok())
            return abandon(std::move(stop_request).error());
    }

    // The provider has ended, but others in its group may still hold its output open and keep the
    // readers waiting. The kill comes before the reap, after which the group's number could be
    // reused.
    child.kill_group();
    stop.bring_forward(Clock::now() + kProviderStreamGrace);
    join_all();
    auto status = child.reap();

    Status written = writer_result(writer);
    auto stdout_bytes = reader_result(out_reader);
    auto stderr_bytes = reader_result(err_reader);
    // The first failure in the order request, stdout, stderr, reap is the one reported; the empty
    // error only fills the last branch and is not returned. An unsuccessful exit code is no
    // failure here: the callers judge it.
    Error first = !written.ok()        ? std::move(written).error()
                  : !stdout_bytes.ok() ? std::move(stdout_bytes).error()
                  : !stderr_bytes.ok() ? std::move(stderr_bytes).error()
                  : !status.ok()       ? std::move(status).error()
                                       : make_error("");
    if (!written.ok() || !stdout_bytes.ok() || !stderr_bytes.ok() || !status.ok()) {
        remove_candidate();
        return first;
    }
    return ProviderOutput{*status, std::move(stdout_bytes).value(), stderr_bytes->size()};
}

Result<ProviderOutput> run_provider(const stdfs::path& python, const RunSetup& setup) {
    process::Child child = TRY_CTX(process::spawn(provider_command(python)), std::string(setup.start_context));
    return drive_provider(std::move(child), setup);
}

}  // namespace

// A failed check leaves child_ empty and its reason in checked_; nothing is reported until the
// execution.
StartedProvider start_transform_provider(const stdfs::path& python) {
    StartedProvider started;
    started.checked_ = validate_provider_executable(python);
    if (started.checked_.ok()) started.child_.emplace(process::spawn(provider_command(*started.checked_)));
    return started;
}

Result<stdfs::path> validate_provider_executable(const stdfs::path& python) {
    stdfs::path resolved = TRY_CTX(fs::canonicalize(python), "cannot resolve transform provider executable");
    struct stat st = TRY_CTX(fs::lstat(resolved), "cannot inspect transform provider executable");
    if (!fs::is_regular(st)) return protocol_error("provider executable must be a regular file");
    // The path goes back unresolved because Python finds a virtual environment from the path it
    // was started by, often a symlink.
    return python;
}

process::Command provider_command(const stdfs::path& python) {
    // With -I Python ignores its environment variables and leaves the current directory and the
    // user's site-packages off the module path.
    return process::Command{python, {"-I", "-m", std::string(kProviderModule)}, {}};
}

void cleanup_candidate(const stdfs::path& candidate) { (void)fs::unlink(candidate); }

// An error partway fails the whole call, so no caller compares against a partial listing.
Result<std::set<std::string>> directory_entries(const stdfs::path& directory) {
    fs::DirReader reader = TRY(fs::DirReader::open(directory));
    std::set<std::string> names;
    while (auto entry = TRY(reader.next())) names.insert(std::move(entry->name));
    return names;
}

Result<TransformProviderIdentity> probe_transform_provider(const stdfs::path& python, const TransformLimits& limits) {
    stdfs::path checked = TRY(validate_provider_executable(python));
    const std::string request = probe_request(limits);
    ProviderOutput output = TRY(run_provider(
        checked, RunSetup{request, kProbeDeadline, &limits, "cannot start transform provider probe", nullptr}));
    if (!output.status.success())
        return provider_failure(output.stdout_bytes, kProbeCorrelation, "provider probe", output.stderr_bytes);
    return read_probe_answer(output.stdout_bytes);
}

Result<ProviderExecutionSummary> execute_transform_provider(const stdfs::path& python, const ProviderRequest& request,
                                                            std::chrono::nanoseconds deadline) {
    return execute_transform_provider(start_transform_provider(python), request, deadline);
}

Result<ProviderExecutionSummary> execute_transform_provider(StartedProvider provider, const ProviderRequest& request,
                                                            std::chrono::nanoseconds deadline) {
    // Must come first: child_ holds a value only if the check passed, and it is dereferenced
    // below.
    TRY(std::move(provider.checked_));
    const std::string bytes = TRY(request.to_json());
    const stdfs::path candidate(request.candidate_path);
    const stdfs::path parent = candidate.parent_path();
    if (parent.empty()) return make_error("transform candidate has no parent directory");
    // Taken now, not when the process started: before its request the
    // provider does not know the sandbox.
    const std::set<std::string> before = TRY(directory_entries(parent));

    process::Child child = TRY_CTX(std::move(*provider.child_), "cannot start transform provider");
    ProviderOutput output = TRY(drive_provider(
        std::move(child), RunSetup{bytes, deadline, &request.limits, "cannot start transform provider", &candidate}));
    if (!output.status.success()) {
        cleanup_candidate(candidate);
        return provider_failure(output.stdout_bytes, request.correlation_id, "provider", output.stderr_bytes);
    }
    ProviderResponse answer = TRY(read_execute_answer(output.stdout_bytes));
    if (Status accepted = accept_execute_answer(answer, request); !accepted.ok()) {
        cleanup_candidate(candidate);
        return std::move(accepted).error();
    }

    // lstat does not follow links, so a symlink left as the candidate is refused whatever it
    // points to.
    auto st = fs::lstat(candidate);
    if (!st.ok()) return protocol_error("candidate output is missing");
    if (!fs::is_regular(*st)) {
        cleanup_candidate(candidate);
        return protocol_error("candidate output is not a regular file");
    }
    const std::set<std::string> after = TRY(directory_entries(parent));
    const stdfs::path name = candidate.filename();
    if (name.empty()) return make_error("candidate output has no file name");
    for (const auto& entry : after) {
        // Only new names count. With in and tmp before, a candidate named out may appear, but an
        // extra out.log is refused; entries that vanished are not noticed.
        if (before.contains(entry) || entry == name.native()) continue;
        cleanup_candidate(candidate);
        return protocol_error("provider created an unexpected sandbox entry");
    }
    // The rows and bytes are the provider's own figures, so far held only against the limits.
    return ProviderExecutionSummary{std::move(answer.schema), candidate, answer.rows, answer.bytes};
}

}  // namespace vostrel_core::transform
