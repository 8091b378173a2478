/*
 * Reads, checks and writes the workspace descriptor, and decides where a state directory may lie.
 * Loading goes from a bounded read through generic JSON and a schema number check to the typed
 * config, whose validation establishes which optional members are present; the accessors that
 * dereference those members rely on it. Checking the dataset is a separate step, passed on to the
 * adapter the descriptor names. The remaining helpers produce revision timestamps and limit thread
 * counts.
 */
#include "workspace/descriptor.hpp"

#include <time.h>

#include <vector>

#include "core/errors.hpp"
#include "core/identity.hpp"
#include "platform/fs/atomic.hpp"
#include "platform/fs/bounded.hpp"
#include "platform/fs/posix.hpp"
#include "platform/json/reader.hpp"
#include "platform/utf8.hpp"
#include "store/revision.hpp"
#include "store/workspace_store.hpp"
#include "workspace/adapters.hpp"
#include "workspace/staging.hpp"

namespace vostrel_core::workspace {
namespace {

// Counts bytes, not characters, and refuses empty text as well as text over the limit.
bool byte_length_in(std::string_view text, std::size_t max) { return !text.empty() && text.size() <= max; }

// The rules schemas 3 and 4 share. Success guarantees that dataset_path and adapter_config are
// present, so the caller may dereference adapter_config straight afterwards.
Status validate_jsonl_schema(const WorkspaceConfig& c, const std::string& schema) {
    if (c.adapter != kJsonlAdapter || c.dataset_root) return make_error(schema + " workspace descriptor is invalid");
    if (!c.dataset_path) return make_error(schema + " workspace is missing dataset_path");
    if (!byte_length_in(*c.dataset_path, store::kMaxStringBytes))
        return make_error("workspace dataset path is invalid");
    if (!c.adapter_config) return make_error(schema + " workspace is missing adapter_config");
    if (!byte_length_in(c.adapter_config->id_field, store::kMaxStringBytes))
        return make_error("workspace JSONL id_field is invalid");
    return {};
}

// The schema number of the parsed descriptor, before it is converted.
Result<std::uint64_t> schema_of(const json::Value& value) {
    const json::Value* member = value.find("schema_version");
    std::optional<std::uint64_t> number = member ? member->as_u64() : std::nullopt;
    // Looks at the number as written, so 3.0 and 3e0 are refused although their value is a whole
    // number.
    if (!number || !member->is_number() || member->as_number_text().find_first_of(".eE") != std::string::npos)
        return make_error("workspace schema_version must be an integer");
    return *number;
}

}  // namespace

// Returns a reference, so the case without an adapter config needs an empty optional that outlives
// the call; the static one serves every such caller.
const std::optional<std::string>& WorkspaceConfig::quality_policy_id() const {
    static const std::optional<std::string> none;
    return adapter_config ? adapter_config->quality_policy_id : none;
}

Status WorkspaceConfig::validate() const {
    if (namespace_ != "vostrel") return make_error("unsupported workspace namespace " + namespace_);
    // The prefix is tested first to give it its own message. The full length is then 3 + 64 = 67,
    // which must hold before the rest is read as a digest.
    if (dataset_id.size() < 3 || dataset_id.compare(0, 3, "ds_") != 0)
        return make_error("dataset_id has an invalid prefix");
    if (dataset_id.size() != 67 || !core::is_lower_hex(std::string_view(dataset_id).substr(3), 64))
        return make_error("dataset_id must contain a 64-character lowercase hexadecimal digest");
    // Each schema fixes which optional members must be present and which must be absent. A new
    // schema needs a case here and a wider range in read_workspace_descriptor, which refuses other
    // numbers earlier.
    switch (schema_version) {
        case 2:
            // A schema-2 descriptor may not carry the JSONL members even if they are unused, so
            // dataset_path() cannot pick the wrong one of the two paths.
            if (adapter != kImageFolderAdapter || dataset_path || adapter_config)
                return make_error("schema-2 workspace descriptor is invalid");
            if (!dataset_root) return make_error("schema-2 workspace is missing dataset_root");
            if (!byte_length_in(*dataset_root, store::kMaxStringBytes))
                return make_error("workspace dataset root is invalid");
            break;
        case 3:
            TRY(validate_jsonl_schema(*this, "schema-3"));
            if (adapter_config->quality_policy_id)
                return make_error("schema-3 workspace cannot contain a quality policy");
            break;
        case 4:
            TRY(validate_jsonl_schema(*this, "schema-4"));
            if (!adapter_config->quality_policy_id)
                return make_error("schema-4 workspace is missing quality_policy_id");
            TRY(store::validate_content_id(*adapter_config->quality_policy_id, core::kJsonlPolicy.prefix,
                                           "quality_policy_id"));
            break;
        default:
            return make_error("unsupported workspace schema " + std::to_string(schema_version));
    }
    if (refs != "refs.json") return make_error("workspace refs path is invalid");
    return {};
}

std::string WorkspaceConfig::to_json() const { return json::encode_pretty(*this); }

// Validation leaves exactly one of the two paths set. On an unvalidated config with neither, this
// would dereference an empty optional.
const std::string& dataset_path(const WorkspaceConfig& config) {
    return config.dataset_path ? *config.dataset_path : *config.dataset_root;
}

Result<LoadedWorkspace> read_workspace_descriptor(const Path& state) {
    // Everything below works on the resolved directory, and the resolved path is also what the
    // loaded workspace keeps.
    Path state_dir = TRY_CTX(fs::canonicalize(state), "cannot resolve workspace state directory");
    std::string state_dir_text =
        TRY(fs::path_text(state_dir, make_error("workspace state directory is not valid UTF-8")));
    const Path descriptor = state_dir / kDescriptorFile;
    constexpr std::string_view kInspect = "cannot inspect workspace configuration";
    // lstat does not follow a final link, so a linked descriptor is seen as a link and refused
    // instead of being read through.
    auto st = TRY_CTX(fs::lstat(descriptor), std::string(kInspect));
    if (fs::file_type(st) == fs::FileType::symlink)
        return make_error(store::linked_state_file(descriptor)).context(std::string(kInspect));
    const std::string too_large = "workspace configuration exceeds " + std::to_string(kMaxDescriptorBytes) + " bytes";
    // An early refusal by reported size; the bounded read below applies the same limit to the
    // bytes it actually gets.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxDescriptorBytes) return make_error(too_large);
    // A link put in its place since is refused at the open.
    fs::LoadMessages messages{"cannot read workspace configuration",
                              "cannot read workspace configuration",
                              "cannot read workspace configuration",
                              too_large,
                              "",
                              store::linked_state_file(descriptor)};
    std::string text =
        TRY(fs::load_bounded(descriptor, kMaxDescriptorBytes, {.final_link = fs::FinalLink::refuse}, messages));

    json::Value value = TRY_CTX(json::parse(text), "invalid workspace configuration");
    // The schema is judged before the typed reader runs, so a descriptor of another schema is
    // reported as unsupported and not as having unknown members. It is also still 64 bits wide
    // here: 258 is refused as 258, before any conversion to the one-byte field.
    std::uint64_t schema = TRY(schema_of(value));
    if (schema < 2 || schema > 4) return make_error("unsupported workspace schema " + std::to_string(schema));
    // Repeated members already kept their last value; the typed reader now
    // refuses unknown and missing members by name.
    WorkspaceConfig config =
        TRY_CTX(json::decode<WorkspaceConfig>(json::to_compact(value)), "invalid workspace configuration");
    TRY(config.validate());
    // The descriptor is written once, so no later write of it sweeps what a
    // killed writer left beside it: every command that opens the workspace does.
    fs::sweep_leftovers(state_dir, fs::temporary_name_pattern(Path(kDescriptorFile), ".tmp", fs::LeftoverType::file));
    return LoadedWorkspace{std::move(state_dir), std::move(config), std::move(state_dir_text)};
}

Status check_workspace_dataset(const LoadedWorkspace& loaded) {
    return adapter_for(loaded.config).check_dataset(loaded.state_dir, loaded.config);
}

Status ImageFolderAdapter::check_dataset(const Path& state_dir, const WorkspaceConfig& config) const {
    // Resolved first, so that the containment test compares two link-free paths; a link to the
    // dataset would otherwise hide that the state lies inside it.
    Path root = TRY_CTX(fs::canonicalize(*config.dataset_root), "cannot resolve workspace dataset");
    auto st = TRY_CTX(fs::stat(root), "cannot resolve workspace dataset");
    if (!fs::is_directory(st)) return make_error("workspace dataset path has the wrong kind for its adapter");
    if (fs::within(state_dir, root)) return make_error("workspace state must stay outside the dataset root");
    return {};
}

Status JsonlRecordAdapter::check_dataset(const Path&, const WorkspaceConfig& config) const {
    return ensure_jsonl_dataset_is_direct_file(*config.dataset_path);
}

Status save_workspace_config(const Path& state_dir, const WorkspaceConfig& config) {
    return fs::save_file_atomically(state_dir / kDescriptorFile, config.to_json(), "workspace configuration");
}

// With /w/link pointing to /d/set, "/w/link/../x" leads to /d/x, as the kernel would resolve it,
// not to /w/x. With /w/new missing, "/w/new/sub/../x" collects new and sub, drops sub at "..", and
// gives /w/new/x.
Result<Path> safe_state_directory(const Path& state, const Path& dataset) {
    if (state.empty()) return make_error("cannot make an empty path absolute");
    std::error_code ec;
    Path absolute = std::filesystem::absolute(state, ec);
    if (ec) return Error::os(ec.value());

    // Walk the components: while they exist, follow them physically; the
    // first missing one starts a lexical tail that ".." shortens.
    Path base = absolute.root_path();
    std::vector<Path> tail;
    for (const Path& part : absolute.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." first takes back a missing component; only with an empty tail does it climb
            // from the resolved base. At the root parent_path() returns the root again, so surplus
            // ".." stay there.
            if (!tail.empty())
                tail.pop_back();
            else
                base = base.parent_path();
            continue;
        }
        // Once the tail holds a name, later parts cannot be looked up on disk. If ".." empties it,
        // lookup resumes: "/w/new/../old" finds /w/old when that exists.
        if (tail.empty() && fs::stat(base / part).ok()) {
            base = TRY_CTX(fs::canonicalize(base / part), "cannot resolve workspace state directory");
            continue;
        }
        tail.push_back(part);
    }
    if (base.empty()) return make_error("cannot resolve workspace state directory");
    base = TRY_CTX(fs::canonicalize(base), "cannot resolve workspace state directory");
    for (const Path& part : tail) base /= part;

    // Tested on the finished path, after links and ".." are gone, since the text as given may not
    // show that it ends inside the dataset.
    if (fs::within(base, dataset))
        return core::raise(core::InvalidArgumentError("workspace state must stay outside the dataset root"));
    return base;
}

Result<std::string> now_unix_ns() {
    struct timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return Error::last_os();
    if (now.tv_sec < 0) return Error::msg("time is before the epoch").context("system clock is before the Unix epoch");
    // Computed in 128 bits so that the multiplication cannot overflow. 12 seconds and 34
    // nanoseconds give 12000000034.
    unsigned __int128 ns =
        static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + static_cast<unsigned __int128>(now.tv_nsec);
    std::string digits;
    // The standard library has no to_string for this type, so digits are taken from the low end
    // and put in front. The body runs at least once, which makes zero come out as "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
        ns /= 10;
    } while (ns != 0);
    return digits;
}

Status check_threads(std::uint64_t threads) {
    if (threads < 1 || threads > kMaxThreads)
        return core::raise(core::InvalidArgumentError("threads must be between 1 and " + std::to_string(kMaxThreads)));
    return {};
}

}  // namespace vostrel_core::workspace
