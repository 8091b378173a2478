/*
 * Reads one subcommand's parsed values field by field and builds the options that several
 * subcommands share. Readers for required fields go through `need`; the optional ones ask
 * `defines` first, since a left-out value is normal there but an unknown id or wrong kind is not.
 * Both write to the same `missing_`, so `missing()` has to be checked after a conversion and
 * before its result is used.
 */
#include <string>

#include "main/grammar/grammar.hpp"

namespace vostrel_core::main::grammar {

// The values fill `NumericDefaults` by position, so their order must follow the struct's fields: 1
// is `threads`, 6 is `phash_threshold`, 268435456 (256 MiB) is `max_shard_bytes`. The static keeps
// the returned reference valid.
const NumericDefaults& numeric_defaults() {
    static const NumericDefaults texts{
        std::to_string(std::size_t{1}),           std::to_string(std::size_t{6}),  std::to_string(std::size_t{10000}),
        std::to_string(std::uint64_t{268435456}), std::to_string(std::int64_t{0}), std::to_string(std::int64_t{50}),
        std::to_string(std::int64_t{10}),
    };
    return texts;
}

// An empty optional yields `T{}`, such as 0 or an empty path, so the conversion can finish. An
// optional that holds an empty list counts as present.
template <class T>
T FieldReader::need(std::optional<T> value, std::string_view id) {
    if (value) return std::move(*value);
    if (!missing_) missing_ = std::string(id);
    return T{};
}

// Checks only the id and its kind, not whether a value is there, so an optional read can return
// `nullopt` without a failure being recorded.
bool FieldReader::defines(std::string_view id, cli::ValueKind kind) {
    const auto* entry = matches_.find(id);
    if (entry && entry->kind == kind) return true;
    if (!missing_) missing_ = std::string(id);
    return false;
}

std::filesystem::path FieldReader::path(std::string_view id) { return need(matches_.path(id), id); }
std::string FieldReader::text(std::string_view id) { return need(matches_.text(id), id); }
std::string FieldReader::choice(std::string_view id) { return need(matches_.choice(id), id); }
bool FieldReader::flag(std::string_view id) { return need(matches_.flag(id), id); }
std::size_t FieldReader::usize(std::string_view id) { return need(matches_.usize(id), id); }
std::uint64_t FieldReader::u64(std::string_view id) { return need(matches_.u64(id), id); }
std::int64_t FieldReader::i64(std::string_view id) { return need(matches_.i64(id), id); }

std::optional<std::filesystem::path> FieldReader::optional_path(std::string_view id) {
    if (!defines(id, cli::ValueKind::Path)) return std::nullopt;
    return matches_.path(id);
}

std::optional<std::string> FieldReader::optional_text(std::string_view id) {
    if (!defines(id, cli::ValueKind::Text)) return std::nullopt;
    return matches_.text(id);
}

std::vector<std::filesystem::path> FieldReader::paths(std::string_view id) { return need(matches_.paths(id), id); }
std::vector<std::string> FieldReader::texts(std::string_view id) { return need(matches_.texts(id), id); }
std::vector<std::string> FieldReader::choices(std::string_view id) { return need(matches_.choices(id), id); }

cli::Arg state_option(std::string help) {
    cli::Arg a = cli::Arg::option("state");
    a.path().default_value(std::string(default_workspace_state())).describe(std::move(help));
    return a;
}

cli::Arg threads_option(std::string help) {
    cli::Arg a = cli::Arg::option("threads");
    a.usize().default_value(numeric_defaults().threads).visible_alias("workers").describe(std::move(help));
    return a;
}

cli::Arg offset_option(std::string help) {
    cli::Arg a = cli::Arg::option("offset");
    a.i64().allow_hyphen_values().default_value(numeric_defaults().offset).describe(std::move(help));
    return a;
}

// The default is a parameter because `NumericDefaults` holds two limits, 50 and 10.
cli::Arg limit_option(const std::string& default_text, std::string help) {
    cli::Arg a = cli::Arg::option("limit");
    a.i64().allow_hyphen_values().default_value(default_text).describe(std::move(help));
    return a;
}

}  // namespace vostrel_core::main::grammar
