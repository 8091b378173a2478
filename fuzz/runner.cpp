// A mutation fuzzer over the registered readers: seeds from fuzz/corpus,
// bit flips, truncations, splices, token insertions and structure-aware JSON
// edits, a time budget per target, and a watchdog for hangs and memory.
// Crashes and sanitizer reports end the process; the input at fault is
// written to the failure directory first.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/value.hpp"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
// Drives the registered readers with mutated inputs and stops at the first crash, hang or memory
// overrun. Each target starts from its seed files; an input that yields an unseen outcome text
// joins the pool that later mutations draw from. Before each call the input's address, size and
// start time go into one shared global record. The signal handler, the sanitizer callback and the
// watchdog thread read that record to save the input, so it must be filled in before the target
// runs. The main routine installs these handlers first, then fuzzes the targets one after another.
#define VOSTREL_FUZZ_SANITIZED 1
// A small quarantine keeps the resident size meaningful for the memory bound.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32:detect_leaks=1"; }
#endif

namespace vostrel_core::fuzz {

namespace {

// A function-local static is built on first use. Targets register while other source files
// initialise their statics, in an order the language leaves open, so a plain global vector might
// not exist yet.
std::vector<Target>& registry() {
    static std::vector<Target> all;
    return all;
}

}  // namespace

// Returns true only so that the registration macro can call it from the initialiser of a static
// bool.
bool register_target(const Target& target) {
    registry().push_back(target);
    return true;
}

const std::vector<Target>& targets() { return registry(); }

std::string outcome(const Error& error, std::size_t keep) {
    std::string out;
    for (char c : error.render()) {
        if (out.size() == keep || c == '`' || c == '"') break;
        if (c < '0' || c > '9') out += c;
    }
    return out;
}

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    double seconds = 10;  // per target
    std::vector<std::string> only;
    stdfs::path corpus = "fuzz/corpus";
    stdfs::path failures = "fuzz-failures";
    std::size_t max_rss_mb = 2048;
    std::size_t hang_ms = 10000;
    std::size_t max_input = 1 << 20;
};

// What the watchdog and the crash paths need to report the input at fault.
struct Current {
    // Borrowed from the string being run, not a copy, so it is valid only while that string lives.
    // The members are atomic because the watchdog thread reads them while the main thread writes.
    std::atomic<const char*> data{nullptr};
    std::atomic<std::size_t> size{0};
    std::atomic<const char*> target{""};
    // Zero means no input is running, which keeps the watchdog from reporting a hang between
    // inputs.
    std::atomic<std::int64_t> started_ms{0};
    // Formatted before a target's first input, so the crash paths need not build a string.
    char failure_path[4096] = {};
};
// Global because a signal handler gets no argument through which it could reach this state.
Current g_current;

// Uses the steady clock, so setting the system time cannot fake or hide a hang.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Async-signal-safe: only open, write and close.
void dump_current() {
    int fd = ::open(g_current.failure_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const char* data = g_current.data.load();
    std::size_t size = g_current.size.load();
    while (data && size > 0) {
        // A write may take only part of the data, so the loop moves on by what was written and
        // gives up on an error.
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) break;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Writes straight to standard error, since stdio is not allowed inside a signal handler. The
// negation quiets the warning about an unused result.
void say(const char* text) { (void)!::write(2, text, std::strlen(text)); }

// Once the input is saved, the default action is restored and the signal raised again, so the
// process still ends by that signal and its parent sees the true cause.
void on_fatal_signal(int sig) {
    dump_current();
    say("fuzz: crash in target ");
    say(g_current.target.load());
    say("; input written to ");
    say(g_current.failure_path);
    say("\n");
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

#ifdef VOSTREL_FUZZ_SANITIZED
void on_sanitizer_death() {
    dump_current();
    say("fuzz: sanitizer report in target ");
    say(g_current.target.load());
    say("; input written to ");
    say(g_current.failure_path);
    say("\n");
}
#endif

// The first two fields of statm are total and resident size, both in pages. If the file cannot be
// read, the result is 0 and the memory bound does not trigger.
std::size_t resident_mb() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

// Ends the process when one input runs too long or memory passes its bound.
void watchdog(const Options& options, const std::atomic<bool>& done) {
    while (!done.load()) {
        // Polling every 50 ms means a hang is noticed slightly after its limit, and a short memory
        // peak between two polls can pass unseen.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::int64_t started = g_current.started_ms.load();
        const char* why = nullptr;
        if (started != 0 && now_ms() - started > static_cast<std::int64_t>(options.hang_ms))
            why = "hang";
        else if (resident_mb() > options.max_rss_mb)
            why = "memory bound exceeded";
        if (!why) continue;
        dump_current();
        std::fprintf(stderr, "fuzz: %s in target %s; input written to %s\n", why, g_current.target.load(),
                     g_current.failure_path);
        // Leaves without running destructors or exit handlers, because the main thread may still
        // be inside the target. Status 3 differs from the 2 of a usage error.
        std::_Exit(3);
    }
}

// ---------------------------------------------------------------- mutations

constexpr std::string_view kTokens[] = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "\\u0000",
    "\\ud800",
    "null",
    "true",
    "false",
    "0",
    "-0",
    "-1",
    "1e400",
    "1.5",
    "18446744073709551616",
    "-9223372036854775809",
    "340282366920938463463374607431768211456",
    "\"\"",
    "\"../x\"",
    "\"a/b\"",
    "\"/abs\"",
    "\xc3\xa9",
    "\xff",
    "\xed\xa0\x80",
    "\n",
    "--output",
    "--threads",
    "--limit",
    "--offset",
    "--help",
    "--version",
    "--",
    "-h",
    "=",
    "0",
    "99999999999",
    "snapshot",
    "inventory",
    "review",
    "findings",
    "finding",
    "explain",
    "snapshot-diff",
    "path:",
    "inventory:",
};

// All random choices come from one seeded generator, so a seed fixes the sequence of choices. How
// far the sequence gets depends on the time budget.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // Gives a number from 0 to n - 1. Zero is handled apart because n - 1 would wrap round to the
    // largest size.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::string mutate(const std::string& base, const std::vector<std::string>& pool, Shape shape,
                       std::size_t max_input) {
        std::string out = base;
        // One to four edits are stacked, each working on the result of the one before.
        std::size_t rounds = 1 + below(4);
        for (std::size_t i = 0; i < rounds; ++i) {
            // For JSON, choices 7 and 8 both land in the default case, so two edits in nine are
            // structural; other shapes never reach it.
            std::size_t choice = below(shape == Shape::json ? 9 : 7);
            switch (choice) {
                case 0:
                    flip_bit(out);
                    break;
                case 1:
                    set_byte(out);
                    break;
                case 2:
                    // The new length runs from 0 to the current size, so the input may end up
                    // empty or stay whole.
                    out.resize(below(out.size() + 1));
                    break;  // truncation
                case 3:
                    erase_run(out);
                    break;
                case 4:
                    insert_token(out);
                    break;
                case 5:
                    duplicate_run(out);
                    break;
                case 6:
                    // Needs a pool with at least one entry, which load_seeds ensures.
                    splice(out, pool[below(pool.size())]);
                    break;
                default:
                    out = json_edit(out);
                    break;
            }
        }
        // Cut only after the last edit, as duplication and splicing may have grown the text past
        // the limit.
        if (out.size() > max_input) out.resize(max_input);
        return out;
    }

private:
    void flip_bit(std::string& s) {
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
    }
    void set_byte(std::string& s) {
        static constexpr unsigned char kBytes[] = {0, 0x7f, 0x80, 0xbf, 0xc0, 0xff, '0', '9', '"', '{', '['};
        if (!s.empty()) s[below(s.size())] = static_cast<char>(kBytes[below(sizeof kBytes)]);
    }
    void erase_run(std::string& s) {
        if (s.empty()) return;
        std::size_t at = below(s.size());
        // Removes 1 to 64 bytes but never past the end. Since at is below the size, at least one
        // byte is left to remove.
        s.erase(at, 1 + below(std::min<std::size_t>(64, s.size() - at)));
    }
    void insert_token(std::string& s) { s.insert(below(s.size() + 1), kTokens[below(std::size(kTokens))]); }
    void duplicate_run(std::string& s) {
        if (s.empty()) return;
        std::size_t at = below(s.size());
        std::string run = s.substr(at, 1 + below(256));
        // Seven times in eight the run is inserted once, otherwise 1 to 1000 times.
        std::size_t times = 1 + (below(8) == 0 ? below(1000) : 0);
        std::string repeated;
        // The length is checked before each append, so the repeated text can pass 65536 by less
        // than one run: at most 65535 + 256 = 65791 bytes.
        for (std::size_t i = 0; i < times && repeated.size() < (1 << 16); ++i) repeated += run;
        s.insert(below(s.size() + 1), repeated);
    }
    void splice(std::string& s, const std::string& other) {
        // Joins a random head of this input to a random tail of the other; either part may be
        // empty.
        s = s.substr(0, below(s.size() + 1)) + other.substr(below(other.size() + 1));
    }

    // Edits the parsed document: a node replaced by an edge value, a member
    // removed or repeated, an object turned positional, deep nesting.
    std::string json_edit(const std::string& text) {
        auto parsed = json::parse(text);
        // An earlier edit in the same round of mutations may have broken the syntax; such text is
        // returned as it is.
        if (!parsed.ok()) return text;
        json::Value doc = std::move(*parsed);
        std::vector<json::Value*> nodes;
        // The list holds pointers into doc, and the root is always among them, so it is never
        // empty. An edit may invalidate those pointers, so only one edit is made per parse.
        collect(doc, nodes);
        json::Value& node = *nodes[below(nodes.size())];
        switch (below(6)) {
            case 0:
                node = edge_value();
                break;
            case 1:
                if (node.is_object() && !node.as_object().empty())
                    node.as_object().members().erase(node.as_object().members().begin() +
                                                     static_cast<std::ptrdiff_t>(below(node.as_object().size())));
                break;
            case 2:
                if (node.is_object() && !node.as_object().empty()) {
                    // Copied first, because appending to the object may move the storage the
                    // member lives in. The key is then present twice.
                    json::Member m = node.as_object().members()[below(node.as_object().size())];
                    node.as_object().push_back(m.key, m.value);
                }
                break;
            case 3:
                if (node.is_object()) {
                    json::Array values;
                    // The values are copied out before the assignment below destroys the object
                    // that holds them.
                    for (const auto& m : node.as_object()) values.push_back(m.value);
                    node = json::Value(std::move(values));
                }
                break;
            case 4:
                if (node.is_array() && !node.as_array().empty()) {
                    json::Value copy = node.as_array()[below(node.as_array().size())];
                    std::size_t times = 1 + below(64);
                    for (std::size_t i = 0; i < times; ++i) node.as_array().push_back(copy);
                }
                break;
            default: {
                json::Value deep = edge_value();
                // Wraps the value in 100 to 159 arrays to probe the readers' handling of depth.
                std::size_t depth = 100 + below(60);
                for (std::size_t i = 0; i < depth; ++i) deep = json::Value(json::Array{std::move(deep)});
                node = std::move(deep);
                break;
            }
        }
        // Picks compact or indented text at random, so the readers also meet varying whitespace.
        return below(2) ? json::to_compact(doc, json::KeyOrder::insertion)
                        : json::to_pretty(doc, json::KeyOrder::insertion);
    }

    json::Value edge_value() {
        switch (below(12)) {
            case 0:
                return nullptr;
            case 1:
                return true;
            case 2:
                return json::Value::number_text("-1");
            case 3:
                // Built from text because 18446744073709551616 does not fit an unsigned 64-bit
                // integer, nor 1e400 a double.
                return json::Value::number_text("18446744073709551616");
            case 4:
                return json::Value::number_text("1e400");
            case 5:
                return json::Value::number_text("-0.0");
            case 6:
                return "";
            case 7:
                return std::string(1 + below(5000), 'x');
            case 8:
                return "../../etc/passwd";
            case 9:
                return json::Value::array();
            case 10:
                return json::Value::object();
            default:
                return json::Value::number_text("255");
        }
    }

    // Lists the value itself, then everything below it, depth first. It takes references
    // throughout, so the pointers lead into the document and not to copies.
    static void collect(json::Value& v, std::vector<json::Value*>& out) {
        out.push_back(&v);
        if (v.is_array())
            for (auto& e : v.as_array()) collect(e, out);
        if (v.is_object())
            for (auto& m : v.as_object()) collect(m.value, out);
    }

    std::mt19937_64 rng_;
};

// ---------------------------------------------------------------- the run

std::vector<std::string> load_seeds(const stdfs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<stdfs::path> files;
    // With the error code a missing corpus directory gives an empty loop instead of an exception,
    // and the built-in seeds below take over.
    for (const auto& entry : stdfs::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory order is unspecified; sorting lets the same random index pick the same seed file
    // on every run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (out.empty()) out = {"", "{}", "[]", "{\"a\":[1,\"x\",null,true]}"};
    return out;
}

struct Tally {
    std::size_t runs = 0;
    std::size_t outcomes = 0;
    std::size_t pool = 0;
};

// Runs one target until its time is up. The seeds go first and outside the budget, so their
// outcomes are already known and a mutant must show something else to be kept.
Tally fuzz_target(const Target& target, const Options& options, std::uint64_t seed) {
    std::vector<std::string> pool = load_seeds(options.corpus / std::string(target.name));
    std::set<std::string> seen;
    std::snprintf(g_current.failure_path, sizeof g_current.failure_path, "%s/%.*s.input", options.failures.c_str(),
                  static_cast<int>(target.name.size()), target.name.data());
    // Used later as a C string, which holds because the macro makes the name from a string literal
    // that ends in NUL.
    g_current.target = target.name.data();
    Mutator mutator(seed);
    Tally tally;
    auto run = [&](const std::string& input) {
        g_current.data = input.data();
        g_current.size = input.size();
        // Set after the address and size, so when the watchdog sees a running input, the record
        // already describes it.
        g_current.started_ms = now_ms();
        std::string result = target.run(input);
        g_current.started_ms = 0;
        ++tally.runs;
        return result;
    };
    for (const auto& s : pool) seen.insert(run(s));
    const auto deadline = Clock::now() + std::chrono::duration<double>(options.seconds);
    while (Clock::now() < deadline) {
        std::string input = mutator.mutate(pool[mutator.below(pool.size())], pool, target.shape, options.max_input);
        std::string result = run(input);
        // The outcome is recorded first, even when the input is then not kept. The pool takes no
        // new entry once it holds 4096, nor one longer than 65536 bytes, which keeps later
        // mutations cheap.
        if (seen.insert(result).second && pool.size() < 4096 && input.size() <= (1 << 16)) pool.push_back(input);
    }
    tally.outcomes = seen.size();
    tally.pool = pool.size();
    return tally;
}

int usage() {
    std::fprintf(stderr,
                 "usage: fuzz_readers [--seconds S per target] [--only a,b] [--corpus DIR] [--failures DIR]\n"
                 "                    [--max-rss-mb N] [--hang-ms N] [--seed N] [--list]\n");
    return 2;
}

}  // namespace

}  // namespace vostrel_core::fuzz

int main(int argc, char** argv) {
    using namespace vostrel_core::fuzz;
    Options options;
    std::uint64_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves i on, so the loop does not take the value for an option. An option at the end of
        // the line gets an empty string.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--seconds")
            options.seconds = std::atof(value().c_str());
        else if (arg == "--only") {
            std::string list = value();
            // For "a,b" the comma is at 1, giving "a"; then start is 2, no comma is found, the
            // size 3 stands in, giving "b"; start becomes 4 and the loop ends.
            for (std::size_t start = 0; start <= list.size();) {
                std::size_t comma = std::min(list.find(',', start), list.size());
                options.only.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (arg == "--corpus")
            options.corpus = value();
        else if (arg == "--failures")
            options.failures = value();
        else if (arg == "--max-rss-mb")
            options.max_rss_mb = std::strtoull(value().c_str(), nullptr, 10);
        else if (arg == "--hang-ms")
            options.hang_ms = std::strtoull(value().c_str(), nullptr, 10);
        else if (arg == "--seed")
            seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (arg == "--list") {
            for (const auto& t : targets()) std::printf("%.*s\n", static_cast<int>(t.name.size()), t.name.data());
            return 0;
        } else
            return usage();
    }
    std::error_code ec;
    stdfs::create_directories(options.failures, ec);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_fatal_signal);
#ifdef VOSTREL_FUZZ_SANITIZED
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif
    std::atomic<bool> done{false};
    // Passed by reference because the thread must see done change, and an atomic cannot be copied.
    // Both objects outlive the thread, which is joined below.
    std::thread dog(watchdog, std::cref(options), std::cref(done));
    std::size_t total = 0, ran_targets = 0;
    // A target's seed follows from its place in the registry, so that a run
    // of some targets (--only) fuzzes each as the run of all does.
    const std::vector<Target>& all = targets();
    for (std::size_t index = 0; index < all.size(); ++index) {
        const Target& target = all[index];
        if (!options.only.empty() &&
            std::find(options.only.begin(), options.only.end(), target.name) == options.only.end())
            continue;
        // The index counts skipped targets too: with seed 1 the third target gets 3, whether or
        // not the first two ran.
        Tally t = fuzz_target(target, options, seed + index);
        std::printf("fuzz %-19.*s %8zu runs %5zu outcomes %5zu pool\n", static_cast<int>(target.name.size()),
                    target.name.data(), t.runs, t.outcomes, t.pool);
        // Flushed at once, so finished targets stay on record if a later one kills the process.
        std::fflush(stdout);
        total += t.runs;
        ++ran_targets;
    }
    // Must come before the join, or the watchdog would loop forever; it notices at its next poll.
    done = true;
    dog.join();
    std::printf("fuzz: %zu targets, %zu runs, no crash, hang, sanitizer report or memory overrun\n", ran_targets,
                total);
    return 0;
}
