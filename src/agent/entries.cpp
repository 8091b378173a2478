// The 44 catalogue entries. Every text is contract data hashed into the
// agent contract identity: change one and the identity changes. They restate
// the command line by hand and leave out `status --format` and the
// `--workers` alias; a unit test lists every such difference.
#include "agent/entries.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vostrel_core::agent {
namespace {

// Folds the `required` and `repeatable` flags of an input into one argument, so that calls to
// `input` carry a word instead of two bare booleans. The constants below bring the enumerators
// into plain scope for the entry tables; `optional` in this namespace is that constant and has
// nothing to do with std::optional.
enum class Arity { required, optional, required_repeatable, optional_repeatable };
constexpr Arity required = Arity::required;
constexpr Arity optional = Arity::optional;
constexpr Arity required_repeatable = Arity::required_repeatable;
constexpr Arity optional_repeatable = Arity::optional_repeatable;

// A type of its own, so that a call to `access` says in words which side it is on. The sense is
// inverted on the way into the descriptor: `writes` ends up as `read_only` false.
enum class Writes : bool { no, yes };
constexpr Writes reads_only = Writes::no;
constexpr Writes writes = Writes::yes;

// The entries need just these two sets: 33 use `kUnix` and 11 use `kEverywhere`. Each of the 11 is
// also declared `reads_only`, so the Windows list holds no command that writes. A further set
// needs a new enumerator and a matching branch in `access`, which treats whatever is not
// `kEverywhere` as Linux and macOS.
enum class Platforms { unix_only, everywhere };
constexpr Platforms kUnix = Platforms::unix_only;
constexpr Platforms kEverywhere = Platforms::everywhere;

// An input default, always a text ("1", "false").
struct Default {
    // Wrapping the text keeps a default from being swapped with the description beside it, since a
    // bare string does not convert to this type. The view has to last just for the call to
    // `input`, which copies it.
    std::string_view text;
};

// Copies each view into a string, so that the descriptor owns its texts and does not depend on how
// long the argument list lives. Order is kept, and an empty list gives an empty vector, which is
// how commands without effects are described.
std::vector<std::string> owned_texts(std::initializer_list<std::string_view> items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (std::string_view item : items) out.emplace_back(item);
    return out;
}

AccessDescriptor access(Writes writing, std::initializer_list<std::string_view> effects, Platforms platforms) {
    AccessDescriptor a;
    a.effects = owned_texts(effects);
    // `command_names_for` looks for these exact texts, and `build_platform` returns one of the
    // three. A different spelling here would silently drop the command from that platform's name
    // list.
    a.platforms =
        platforms == kEverywhere ? owned_texts({"linux", "macos", "windows"}) : owned_texts({"linux", "macos"});
    // The flag comes from the first argument alone and is not compared with the effects. An entry
    // marked `reads_only` that listed "write_workspace" would compile and contradict itself, so
    // the two have to be kept in step by hand.
    a.read_only = writing == reads_only;
    return a;
}

// Leaves `default_value` unset, so the printed entry has no `default` member for this input. For
// an optional input that means there is no fixed fallback, and its description has to say what
// leaving it out does.
InputDescriptor input(std::string_view name, std::string_view kind, Arity arity, std::string_view description) {
    InputDescriptor i;
    i.name = std::string(name);
    i.kind = std::string(kind);
    // Together with the next line this unfolds the arity again: `required_repeatable` sets both
    // flags, `optional` sets neither, and the other two set one each.
    i.required = arity == required || arity == required_repeatable;
    i.repeatable = arity == required_repeatable || arity == optional_repeatable;
    i.description = std::string(description);
    return i;
}

// Starts from the overload above so that the flags are derived in one place, then adds the
// fallback. The arity is not checked against it; in the tables below a default goes with
// `optional` in every case, and a required input with a default would be accepted but make little
// sense.
InputDescriptor input(std::string_view name, std::string_view kind, Arity arity, Default fallback,
                      std::string_view description) {
    InputDescriptor i = input(name, kind, arity, description);
    i.default_value = std::string(fallback.text);
    return i;
}

// The channel and the bound are the same for the whole catalogue, so an entry picks just the kind.
// For a command that also creates a file, such as snapshot with "snapshot_created", this describes
// the answer on stdout, while the file shows up in the effects.
OutputDescriptor output(std::string_view kind) { return OutputDescriptor{std::string(kind), "stdout", true}; }

// Shared by entries that write and whose failures all fall under code 2. A command that also
// returns 4 for something not found has to spell out its own list. Editing a meaning here changes
// every entry that uses the list.
std::vector<ExitCodeDescriptor> artifact_written() {
    return {{0, "artifact written"}, {2, "invalid argument or I/O failure"}};
}

// The counterpart for entries declared `reads_only`: success promises an answer, not a new file.
// Commands that tell a missing item apart with code 4 do not use it.
std::vector<ExitCodeDescriptor> success_or_invalid() { return {{0, "success"}, {2, "invalid argument or artifact"}}; }

// The agent, repository and tutorial commands.
void agent_entries(std::vector<CommandDescriptor>& out) {
    // Declared as writing because the skill file at `--output` is the real product; stdout just
    // reports its creation. The single requirement token, "runtime:vostrel", names neither a
    // workspace nor a dataset.
    out.push_back(command("agent-skill", "Generate a version-matched Agent Skill for the installed CLI.",
                          "vostrel agent-skill --output <PATH>", access(writes, {"write_agent_configuration"}, kUnix),
                          {
                              input("output", "path", required, "Destination SKILL.md path."),
                          },
                          output("agent_skill_created"), artifact_written()));
    // The usage text spells out the eleven schema names by hand, while the input's kind is a bare
    // "enum" without them, so a new schema name has to be added to the usage here. Leaving the
    // name out is a valid call that lists the names, which is why code 4 can arise just when a
    // name is given.
    out.push_back(command(
        "artifact-schema", "Return a machine-readable JSON Schema and canonical example for a Vostrel input artifact.",
        "vostrel artifact-schema [jsonl-field-patch|jsonl-quality-policy|pipeline-config|prepare-recipe|repository-integration|run-receipt|subset-view|training-consumption-plan|training-consumption-receipt|transform-plan|transform-receipt]",
        access(reads_only, {}, kEverywhere),
        {
            input("artifact", "enum", optional, "Optional artifact name; omit it to list supported schema names."),
        },
        output("artifact_schema"),
        {{0, "schema catalog or requested schema returned"}, {4, "artifact schema not found"}}));
    // The empty effects and inputs state that the command touches no data and takes no arguments,
    // and it has no row in the requirement table either. It can therefore be called before
    // anything has been set up, and success is the one exit code it declares.
    out.push_back(command("capabilities", "Describe backend availability, versions, features, and limits.",
                          "vostrel capabilities", access(reads_only, {}, kEverywhere), {}, output("capabilities"),
                          {{0, "success"}}));
    // One output kind covers both answers: the whole catalogue without an argument, a single
    // descriptor with one. An unknown command name is reported as 4, the code that other entries
    // use for a missing finding or schema, so a caller can treat "not found" alike across
    // commands.
    out.push_back(command("describe", "Return the versioned machine contract for all commands or one command.",
                          "vostrel describe [COMMAND]", access(reads_only, {}, kEverywhere),
                          {
                              input("command", "string", optional, "Optional command name to describe."),
                          },
                          output("command_catalog_or_descriptor"), {{0, "success"}, {4, "command not found"}}));
    // `ci` exists because core.hooksPath lives in a clone's own Git configuration, which a fresh
    // checkout on a build machine does not inherit. The text limits the flag to that one
    // assertion, so the remaining checks still apply with it. The seven effects are all reads,
    // which fits the `reads_only` mark.
    out.push_back(command(
        "repository-check",
        "Verify repository-managed assets, the pinned Agent contract, hook activation, and clean bound workspaces.",
        "vostrel repository-check [--root <REPOSITORY>] [--ci]",
        access(reads_only,
               {"read_git_repository", "read_repository_lock", "read_agent_configuration", "read_ci_configuration",
                "read_git_hook_configuration", "read_bound_workspaces", "read_dataset"},
               kUnix),
        {
            input("root", "path", optional, Default{"."}, "Git worktree or a directory inside it."),
            input("ci", "boolean", optional, Default{"false"}, "Skip only the clone-local core.hooksPath assertion."),
        },
        output("repository_integration_checked"), success_or_invalid()));
    // The two switches are negative, so their "false" defaults mean that the hook and the workflow
    // are both installed unless the caller opts out. `state` has no default, unlike in the
    // workspace commands where it falls back to ".vostrel", and each repetition adds one more
    // workspace path relative to the repository.
    out.push_back(command(
        "repository-install",
        "Install or safely upgrade the repository-local Vostrel Agent, CI, and Git-hook contract.",
        "vostrel repository-install [--root <REPOSITORY>] [--state <RELATIVE_PATH>]... [--no-hook] [--no-github-actions]",
        access(writes,
               {"read_git_repository", "write_agent_configuration", "write_ci_configuration",
                "write_git_hook_configuration", "write_repository_lock"},
               kUnix),
        {
            input("root", "path", optional, Default{"."}, "Git worktree or a directory inside it."),
            input("state", "path", optional_repeatable,
                  "Repository-relative Vostrel workspace state path; repeat for multiple states."),
            input("no_hook", "boolean", optional, Default{"false"}, "Skip the repository-managed pre-commit hook."),
            input("no_github_actions", "boolean", optional, Default{"false"},
                  "Skip the repository-managed GitHub Actions workflow."),
        },
        output("repository_integration_installed"), artifact_written()));
    // The positional argument has to name a directory that does not exist yet, which the
    // requirement token "output:path-must-not-exist" repeats for machines. The five effects follow
    // the whole route in order, from the sample dataset through workspace, review and revision to
    // the training bundle.
    out.push_back(command(
        "tutorial", "Create and run a complete verified keyed-JSONL-to-training example.", "vostrel tutorial <OUTPUT>",
        access(writes,
               {"write_tutorial_dataset", "write_workspace", "write_review", "write_revision", "write_training_bundle"},
               kUnix),
        {
            input("output", "path", required,
                  "New directory for the example dataset, workspace state, and verified bundle."),
        },
        output("tutorial_completed"), artifact_written()));
}

// The workspace life cycle and changeset commands.
void workspace_entries(std::vector<CommandDescriptor>& out) {
    // Input names take underscores where the option has hyphens: `task_id` stands for `--task-id`,
    // and the other entries follow the same rule. This is the first step of a changeset: the
    // declaration it returns is what changeset-stage takes as `--change`. The requirement row asks
    // for an initialized and clean workspace, since the declaration is made against the current
    // HEAD.
    out.push_back(command(
        "changeset-begin", "Declare an Agent data task against the current clean dataset HEAD.",
        "vostrel changeset-begin --intent <TEXT> --task-id <ID> [--state <DIR>] [--threads <1..8>] [--actor-kind <KIND>]",
        access(writes, {"read_dataset", "read_workspace", "write_changeset_object"}, kUnix),
        {
            input("intent", "string", required, "Bounded human-readable purpose of the data task."),
            input("task_id", "string", required, "External Agent or research task identifier."),
            input("state", "path", optional, Default{".vostrel"}, "Schema-2 workspace state directory."),
            input("threads", "integer", optional, Default{"1"}, "Worker count; valid range is 1 through 8."),
            input("actor_kind", "string", optional, Default{"agent"}, "Actor category recorded with the declaration."),
        },
        output("change_declared"), artifact_written()));
    // The kind joins two forms with a bar: a literal content identity, or one of two selectors. A
    // selector resolves just when a single declaration matches the current HEAD, so with two open
    // declarations the caller has to pass the exact chg_ID. Unlike in check, `change` is required
    // here and cannot be left to the unique active pair.
    out.push_back(command(
        "changeset-stage", "Capture the current full dataset as an immutable staged changeset.",
        "vostrel changeset-stage --change <chg_ID|@active|@latest> [--state <DIR>] [--threads <1..8>]",
        access(writes, {"read_dataset", "read_workspace", "write_changeset_object"}, kUnix),
        {
            input(
                "change", "content_id:chg|selector:@active|@latest", required,
                "Change declaration returned by changeset-begin; @active and @latest resolve only when one declaration matches the current workspace HEAD."),
            input("state", "path", optional, Default{".vostrel"}, "Schema-2 workspace state directory."),
            input("threads", "integer", optional, Default{"1"}, "Worker count; valid range is 1 through 8."),
        },
        output("changeset_staged"), artifact_written()));
    // `change` and `changeset` go together: give both or neither. The `required` flag cannot
    // express such a pair, so both are `optional` and their descriptions carry the rule. The
    // threshold counts differing bits between two 64-bit hashes, hence the range 0 to 64; with the
    // default of 6, hashes that differ in six bits are still within the limit and seven are not.
    // The command counts as writing because it stores a review, although it leaves the dataset
    // alone.
    out.push_back(command(
        "check", "Review the tracked dataset against its last-good baseline and return an explicit decision.",
        "vostrel check [--state <DIR>] [--threads <1..8>] [--phash-threshold <0..64>] [--change <chg_ID|@active|@latest> --changeset <changeset_ID|@latest|@active>]",
        access(writes, {"read_dataset", "read_workspace", "write_review"}, kUnix),
        {
            input("state", "path", optional, Default{".vostrel"}, "Workspace state directory created by init."),
            input("threads", "integer", optional, Default{"1"}, "Worker count; valid range is 1 through 8."),
            input("phash_threshold", "integer", optional, Default{"6"},
                  "Maximum 64-bit pHash Hamming distance; valid range is 0 through 64."),
            input(
                "change", "content_id:chg", optional,
                "Optional task declaration; @active and @latest resolve only when one compatible declaration exists; omit both selectors to resolve the unique active pair; requires changeset when supplied."),
            input(
                "changeset", "content_id:changeset", optional,
                "Optional staged candidate; @latest and @active resolve only when one compatible stage exists; omit both selectors to resolve the unique active pair; requires change when supplied."),
        },
        output("workspace_checked"), artifact_written()));
    // `id_field` is marked optional because an ImageFolder directory needs none, but its text
    // makes it mandatory for a JSONL file; the condition lives in the description alone. Passing a
    // policy decides the workspace schema at creation, so it is more than a later setting.
    // "read_transform_receipt" is listed even though the receipt is optional: effects name what a
    // call may touch, not what each call does.
    out.push_back(command(
        "init",
        "Track a local dataset, optionally verify its transform receipt, and record the initial last-good baseline.",
        "vostrel init <DATASET> [--id-field <FIELD>] [--source-receipt <TRANSFORM_RECEIPT.json>] [--policy <PATH>] [--state <DIR>] [--threads <1..8>]",
        access(writes, {"read_dataset", "read_transform_receipt", "write_workspace"}, kUnix),
        {
            input("dataset", "path", required, "ImageFolder directory or JSONL file to track."),
            input("id_field", "string", optional, "Required stable record key when DATASET is a JSONL file."),
            input(
                "source_receipt", "path", optional,
                "Optional verified transform receipt; binds plan, provider, query, inputs, and output identity into revision provenance."),
            input(
                "policy", "path", optional,
                "Optional schema-1 JSONL quality policy; creates a schema-4 workspace and supports changed_only or full gating."),
            input("state", "path", optional, Default{".vostrel"},
                  "Workspace state directory; it must stay outside the dataset."),
            input("threads", "integer", optional, Default{"1"}, "Worker count; valid range is 1 through 8."),
        },
        output("workspace_initialized"), artifact_written()));
    // Paging is by position, counted from the newest revision: after offset 0 with limit 50, the
    // next page starts at offset 50. Because new revisions enter at the front, one sealed between
    // two reads moves the older ones along by one position.
    out.push_back(command(
        "log", "Read bounded immutable dataset revision history, newest first.",
        "vostrel log [--state <DIR>] [--offset <N>] [--limit <1..200>]", access(reads_only, {"read_workspace"}, kUnix),
        {
            input("state", "path", optional, Default{".vostrel"}, "Workspace state directory created by init."),
            input("offset", "integer", optional, Default{"0"}, "Zero-based revision offset."),
            input("limit", "integer", optional, Default{"50"},
                  "Maximum revisions to return; valid range is 1 through 200."),
        },
        output("revision_page"), success_or_invalid()));
    // Has its own exit codes so that content no longer held in the store (4) can be told from a
    // corrupt, busy or conflicting workspace (2). An output that already holds the exact bytes
    // counts as success, so the same call can be repeated, whereas an output with other content is
    // a conflict.
    out.push_back(command(
        "materialize", "Write the exact verified bytes of one reachable immutable keyed-JSONL revision.",
        "vostrel materialize <REV> --output <PATH> [--state <DIR>]",
        access(writes, {"read_workspace", "read_revision", "read_blob", "write_artifact"}, kUnix),
        {
            input("revision", "content_id:rev", required, "Exact revision identity reachable from workspace HEAD."),
            input("output", "path", required, "New JSONL output outside the workspace state directory."),
            input("state", "path", optional, Default{".vostrel"}, "Workspace state directory created by init."),
        },
        output("revision_materialized"),
        {{0, "revision materialized or exact output already present"},
         {2, "invalid, conflicting, corrupt, busy, or unreadable workspace"},
         {4, "stored revision content unavailable"}}));
    // Reads an existing review but saves the action plan it derives, hence `writes` and the
    // "write_remediation_plan" effect. The changeset selectors follow the both-or-neither rule of
    // check. The requirement row asks for a fresh report, so check has to have run on the current
    // data first.
    out.push_back(command(
        "review-plan", "Turn the latest workspace review into a deterministic Agent action plan.",
        "vostrel review-plan [--state <DIR>] [--change <chg_ID> --changeset <changeset_ID>]",
        access(writes,
               {"read_dataset", "read_workspace", "read_changeset_object", "read_review", "write_remediation_plan"},
               kUnix),
        {
            input("state", "path", optional, Default{".vostrel"},
                  "Workspace state directory containing the latest review."),
            input(
                "change", "content_id:chg", optional,
                "Optional task declaration or alias; omit both selectors to resolve the unique active pair; requires changeset when supplied."),
            input(
                "changeset", "content_id:changeset", optional,
                "Optional staged candidate or alias; omit both selectors to resolve the unique active pair; requires change when supplied."),
        },
        output("remediation_plan_created"), artifact_written()));
    // A review can pass and still contain findings. In that case `--accept-report` must name the
    // exact latest review, while a pass without findings needs no such consent, so the input is
    // `optional`. The dataset is read again to confirm that the review is still fresh, which is
    // what `--threads` speeds up. Two write effects are listed because publishing a revision also
    // moves a reference to it.
    out.push_back(command(
        "seal", "Accept a fresh PASS review and publish an immutable dataset revision.",
        "vostrel seal [--state <DIR>] [--threads <1..8>] [--message <TEXT>] [--accept-report <review_ID>] [--change <chg_ID> --changeset <changeset_ID>]",
        access(writes, {"read_dataset", "read_review", "write_revision", "write_ref"}, kUnix),
        {
            input("state", "path", optional, Default{".vostrel"}, "Workspace state directory created by init."),
            input("threads", "integer", optional, Default{"1"},
                  "Freshness-verification worker count; valid range is 1 through 8."),
            input("message", "string", optional, Default{"Accept dataset revision"},
                  "Human-readable reason stored in revision provenance."),
            input("accept_report", "content_id:review", optional,
                  "Exact latest review ID required when a passing review contains findings."),
            input(
                "change", "content_id:chg", optional,
                "Optional task declaration or alias; omit both selectors to resolve the unique active pair; requires changeset when supplied."),
            input(
                "changeset", "content_id:changeset", optional,
                "Optional staged candidate or alias; omit both selectors to resolve the unique active pair; requires change when supplied."),
        },
        output("dataset_sealed"), artifact_written()));
    // The counterpart of check that leaves no trace: it reads the same dataset and workspace but
    // stores no review, so it is `reads_only` and uses the exit codes without "artifact written".
    // The selectors have the same pairing rule; leaving both out inspects the unique active pair.
    out.push_back(command(
        "status", "Inspect HEAD and current dataset identity without writing review artifacts.",
        "vostrel status [--state <DIR>] [--threads <1..8>] [--change <chg_ID> --changeset <changeset_ID>]",
        access(reads_only, {"read_dataset", "read_workspace"}, kUnix),
        {
            input("state", "path", optional, Default{".vostrel"}, "Workspace state directory created by init."),
            input("threads", "integer", optional, Default{"1"}, "Worker count; valid range is 1 through 8."),
            input(
                "change", "content_id:chg", optional,
                "Optional task declaration or alias; omit both selectors to inspect the unique active pair; requires changeset when supplied."),
            input(
                "changeset", "content_id:changeset", optional,
                "Optional staged candidate or alias; omit both selectors to inspect the unique active pair; requires change when supplied."),
        },
        output("workspace_status"), success_or_invalid()));
}

// The patch, view, export and consumption commands.
void patch_export_entries(std::vector<CommandDescriptor>& out) {
    // All three inputs are required, even the flag `--verify`, so a call without verification is
    // not part of the contract. The caller has to state the plan's identity besides its path,
    // which ties the call to one plan content and not to whatever the file holds at that moment.
    out.push_back(
        command("consume-info", "Verify one accepted consumption plan and its exact live training bundle split.",
                "vostrel consume-info <PLAN> --verify --accept-plan <consume_ID>",
                access(reads_only, {"read_consumption_plan", "read_training_bundle"}, kUnix),
                {
                    input("plan", "path", required, "Schema-1 consumption plan."),
                    input("verify", "boolean_flag", required, "Reverify the manifest and every selected shard."),
                    input("accept_plan", "content_id:consume", required, "Exact authorized consumption plan identity."),
                },
                output("training_consumption_info"), success_or_invalid()));
    // For an `enum` kind the permitted values follow the colon, separated by bars, and have to
    // agree with the usage text. Planning counts as writing because it creates the plan file, the
    // one thing the effects say is written. `output` names the run-state directory for the planned
    // consumption. The identity of the plan is what consume-info later takes as `--accept-plan`.
    out.push_back(command(
        "consume-plan", "Plan one named adapter-boundary consumption of an exact verified bundle split.",
        "vostrel consume-plan <MANIFEST> --split <NAME> --consumer <python|pytorch|huggingface> --run-id <ID> --output <NEW_DIR> --plan <NEW_JSON>",
        access(writes, {"read_training_bundle", "write_consumption_plan"}, kUnix),
        {
            input("manifest", "path", required, "Training bundle vostrel.bundle.json."),
            input("split", "string", required, "One non-empty verified bundle split."),
            input("consumer", "enum:python|pytorch|huggingface", required,
                  "Adapter boundary that will publish completion markers."),
            input("run_id", "string", required, "Public external run identity; 1 through 256 non-control UTF-8 bytes."),
            input("output", "path", required, "New local run-state directory."),
            input("plan", "path", required, "New schema-1 consumption plan artifact."),
        },
        output("training_consumption_planned"), artifact_written()));
    // Weights are relative: 8, 1 and 1 become 8000, 1000 and 1000 of the 10000 units. The default
    // of `revision` is a phrase that describes the behaviour, not a value to pass. Shard limits
    // are targets: 25000 records in one split make shards of 10000, 10000 and 5000 if the byte
    // target is not met first, and a record above the byte target gets a shard to itself.
    // 268435456 bytes are 256 MiB and the upper bound is 1 GiB. Code 4 marks revision content that
    // is no longer retained.
    out.push_back(command(
        "export",
        "Export clean sealed JSONL HEAD or any reachable immutable revision as deterministic, verifiable training shards.",
        "vostrel export --output <NEW_DIR> --split <NAME=WEIGHT>... [--revision <rev_ID>] [--view <RECIPE>] [--state <DIR>] [--seed <TEXT>] [--max-shard-records <N>] [--max-shard-bytes <N>]",
        access(writes,
               {"read_dataset", "read_workspace", "read_revision", "read_blob", "read_subset_recipe",
                "write_training_bundle"},
               kUnix),
        {
            input("output", "path", required,
                  "New directory for the portable training bundle; existing paths are rejected."),
            input(
                "split", "name=integer_weight", required_repeatable,
                "Positive relative split weight; Vostrel deterministically normalizes all weights to 10000 allocation units."),
            input(
                "revision", "content_id:rev", optional, Default{"clean live HEAD"},
                "Reachable immutable JSONL revision to export; explicit revisions use their verified retained content."),
            input("view", "path", optional,
                  "Optional schema-1 subset recipe; the selected view is embedded and verified in the bundle."),
            input("state", "path", optional, Default{".vostrel"},
                  "Clean sealed keyed-JSONL workspace state directory."),
            input("seed", "string", optional, Default{"vostrel-v1"},
                  "Stable split and ordering seed; 1 through 256 UTF-8 bytes."),
            input("max_shard_records", "integer", optional, Default{"10000"},
                  "Record target per shard; valid range is 1 through 250000; final shards may contain fewer records."),
            input(
                "max_shard_bytes", "integer", optional, Default{"268435456"},
                "Soft byte target per shard; valid range is 1 through 1073741824; a larger single record occupies its own shard."),
        },
        output("training_bundle_created"),
        {{0, "training bundle created"},
         {2, "invalid input, corrupt content, contention, or I/O failure"},
         {4, "retained revision content is unavailable"}}));
    // The nested brackets in the usage carry a rule that the inputs cannot: the plan, expectation,
    // assurance and split options belong to a call with `--verify`. Each is still `optional` by
    // itself. Unlike export, this command is offered on Windows too, so a bundle made on Linux or
    // macOS can be checked there.
    out.push_back(command(
        "export-info", "Read, verify, and optionally pin a portable training bundle for framework consumption.",
        "vostrel export-info <MANIFEST> [--verify [--consumer-plan] [--expect-bundle <bundle_ID>] [--expect-revision <rev_ID>] [--require-assurance <LEVEL>] [--split <NAME>]]",
        access(reads_only, {"read_training_bundle"}, kEverywhere),
        {
            input("manifest", "path", required, "Training bundle vostrel.bundle.json manifest."),
            input("verify", "boolean_flag", optional, Default{"false"},
                  "Recompute every shard count, byte size, and content identity."),
            input("consumer_plan", "boolean_flag", optional, Default{"false"},
                  "Return a bounded schema-1 plan containing only verified relative shard descriptors."),
            input("expect_bundle", "content_id:bundle", optional, "Require the exact trusted bundle identity."),
            input("expect_revision", "content_id:rev", optional, "Require the exact sealed source revision."),
            input("require_assurance", "enum:structural|quality_policy", optional,
                  "Reject a bundle below this assurance level."),
            input("split", "string", optional, "Return only this split in the consumer plan."),
        },
        output("training_bundle_info"), success_or_invalid()));
    // Both changeset identities are required here, with no fallback to the active pair, because
    // the line coordinates hold for one staged candidate alone. Stale evidence gives 2 and an
    // unknown finding 4, so a caller knows whether to run check again or to correct the
    // identifier. Locations are paged like the log, 50 at a time by default.
    out.push_back(command(
        "locate", "Resolve one verified staged JSONL finding to bounded current candidate line coordinates.",
        "vostrel locate <REPORT> <FINDING_ID> --change <chg_ID> --changeset <changeset_ID> [--state <DIR>] [--offset <N>] [--limit <1..200>]",
        access(reads_only, {"read_dataset", "read_workspace", "read_changeset_object", "read_review"}, kUnix),
        {
            input("report", "path", required, "Deterministic staged JSONL review returned by check."),
            input("finding_id", "string", required, "Stable finding identifier returned by findings."),
            input("change", "content_id:chg", required, "Task declaration bound to the review."),
            input("changeset", "content_id:changeset", required, "Staged JSONL candidate bound to the review."),
            input("state", "path", optional, Default{".vostrel"},
                  "Workspace state directory containing the immutable candidate state."),
            input("offset", "integer", optional, Default{"0"}, "Zero-based evidence-location offset."),
            input("limit", "integer", optional, Default{"50"},
                  "Maximum locations to return; valid range is 1 through 200."),
        },
        output("finding_locations"),
        {{0, "success"}, {2, "invalid, stale, or unreadable staged evidence"}, {4, "finding not found"}}));
    // The step that really changes the dataset, which is why the patch identity from patch-preview
    // must be given as consent; request and report have to be the same ones the preview saw. The
    // effects show more than the edited file: an undo transaction, record state, a replacement
    // changeset and a receipt are written as well. An identical retry returns 0, so a caller who
    // lost the first answer can repeat the call.
    out.push_back(command(
        "patch-apply",
        "Atomically apply one exact JSONL field repair accepted from patch-preview and prepare its replacement changeset.",
        "vostrel patch-apply <REQUEST> <REPORT> --change <chg_ID> --changeset <changeset_ID> --accept-patch <patch_ID> [--state <DIR>]",
        access(writes,
               {"read_dataset", "read_workspace", "read_changeset_object", "read_review", "read_patch_request",
                "write_private_patch_transaction", "write_dataset", "write_record_state_object",
                "write_changeset_object", "write_patch_receipt"},
               kUnix),
        {
            input("request", "path", required, "Exact schema-1 request previously passed to patch-preview."),
            input("report", "path", required, "Exact staged review previously passed to patch-preview."),
            input("change", "content_id:chg", required, "Task declaration bound to the accepted patch."),
            input("changeset", "content_id:changeset", required, "Staged candidate bound to the accepted patch."),
            input("accept_patch", "content_id:patch", required,
                  "Exact patch identity returned by patch-preview; explicit authorization boundary."),
            input("state", "path", optional, Default{".vostrel"},
                  "Workspace state directory containing the staged candidate."),
        },
        output("jsonl_patch_applied"),
        {{0, "repair applied or an identical retry recovered"},
         {2, "patch not authorized, stale, conflicting, busy, unsafe, or unreadable"},
         {4, "finding not found"}}));
    // Exactly one of `--after-json` and `--remove` belongs in a call, as the round brackets in the
    // usage show, but each is `optional` here since the flags cannot express a choice. `record` is
    // needed just when a finding covers several records, and leaving it out then is the "ambiguous
    // target" of code 2. The dataset stays as it is; the one product is the request file that
    // patch-preview takes.
    out.push_back(command(
        "patch-draft", "Create a bounded field patch request directly from fresh staged finding evidence.",
        "vostrel patch-draft <REPORT> <FINDING_ID> --change <chg_ID> --changeset <changeset_ID> (--after-json <JSON>|--remove) --output <FILE> [--record <rid_ID>] [--state <DIR>]",
        access(writes,
               {"read_dataset", "read_workspace", "read_changeset_object", "read_review", "write_patch_request"},
               kUnix),
        {
            input("report", "path", required, "Deterministic staged JSONL review returned by check."),
            input("finding_id", "content_id:fnd", required, "Patchable policy finding to repair."),
            input("change", "content_id:chg", required, "Task declaration bound to the review."),
            input("changeset", "content_id:changeset", required, "Staged candidate bound to the review."),
            input("record", "content_id:rid", optional,
                  "Sampled record identity, required only when the finding covers multiple records."),
            input("after_json", "json_scalar", optional, "Replacement value; mutually exclusive with remove."),
            input("remove", "boolean", optional, Default{"false"},
                  "Remove the field; mutually exclusive with after_json."),
            input("output", "path", required, "New file for the generated schema-1 patch request."),
            input("state", "path", optional, Default{".vostrel"},
                  "Workspace state directory containing the staged candidate."),
        },
        output("jsonl_patch_request_drafted"),
        {{0, "fresh evidence-bound patch request written"},
         {2, "invalid proposal, ambiguous target, stale evidence, or unsafe output"},
         {4, "finding not found"}}));
    // Stays `reads_only` even though it yields the patch identity that patch-apply demands: the
    // identity is returned on stdout and no file records it. The request is the one patch-draft
    // can generate, and the review must be the staged one returned by check, with both changeset
    // identities naming what it was made from.
    out.push_back(command(
        "patch-preview",
        "Verify a proposed top-level JSONL field repair against exact staged finding evidence without changing the dataset.",
        "vostrel patch-preview <REQUEST> <REPORT> --change <chg_ID> --changeset <changeset_ID> [--state <DIR>]",
        access(reads_only,
               {"read_dataset", "read_workspace", "read_changeset_object", "read_review", "read_patch_request"}, kUnix),
        {
            input("request", "path", required, "Bounded schema-1 JSONL field patch request."),
            input("report", "path", required, "Deterministic staged JSONL review returned by check."),
            input("change", "content_id:chg", required, "Task declaration bound to the review."),
            input("changeset", "content_id:changeset", required, "Staged JSONL candidate bound to the review."),
            input("state", "path", optional, Default{".vostrel"},
                  "Workspace state directory containing the immutable candidate state."),
        },
        output("jsonl_patch_preview"),
        {{0, "proposed repair is bound to fresh staged evidence"},
         {2, "invalid, stale, unsupported, or unreadable patch evidence"},
         {4, "finding not found"}}));
    // Takes an opaque handle, not a content identity, as the differing kind shows; it comes from
    // the answer of patch-apply, so the caller has to keep that answer. Undo holds just while HEAD
    // is unchanged: sealing after the patch moves the anchor and leads to code 2. An unknown
    // handle gives 4, and repeating a finished undo gives 0.
    out.push_back(command(
        "patch-undo",
        "Restore the exact source bytes replaced by one guarded JSONL patch while its HEAD anchor remains unchanged.",
        "vostrel patch-undo <undo_ID> [--state <DIR>]",
        access(writes,
               {"read_dataset", "read_workspace", "read_private_patch_transaction", "write_private_patch_transaction",
                "write_dataset", "write_patch_receipt"},
               kUnix),
        {
            input("undo_id", "opaque_handle:undo", required, "Opaque undo identity returned by patch-apply."),
            input("state", "path", optional, Default{".vostrel"},
                  "Workspace state directory containing the private patch transaction."),
        },
        output("jsonl_patch_undone"),
        {{0, "exact source bytes restored or an identical retry recovered"},
         {2, "source, HEAD, transaction, or workspace state conflicts with undo"},
         {4, "undo transaction not found"}}));
    // Code 0 says that the recipe was resolved, not that the view can be exported; for that the
    // caller has to read artifact.exportable in the answer. The recipe is the kind of file that
    // export takes as `--view`, so this is a way to try it out with nothing written. A dirty
    // workspace fails with 2.
    out.push_back(command(
        "view-check", "Resolve a deterministic subset recipe against clean sealed keyed JSONL HEAD.",
        "vostrel view-check --recipe <RECIPE> [--state <DIR>]",
        access(reads_only, {"read_dataset", "read_workspace", "read_subset_recipe"}, kUnix),
        {
            input("recipe", "path", required,
                  "Schema-1 subset recipe containing bounded top-level AND predicates and optional stable sampling."),
            input("state", "path", optional, Default{".vostrel"},
                  "Clean sealed keyed-JSONL workspace state directory."),
        },
        output("subset_view_checked"),
        {{0, "view resolved; inspect artifact.exportable"},
         {2, "invalid recipe, dirty workspace, source race, or I/O failure"}}));
}

// The import, preparation, transform and run commands.
void pipeline_entries(std::vector<CommandDescriptor>& out) {
    // The detail after the colon in the kind matches the prefix in the usage: "content_id:hfplan"
    // goes with <hfplan_ID>. There are no options for the repository, the filters or the
    // destination, since the plan file already holds them and its identity is what the caller
    // accepts. A dataset that is already present with its receipt counts as success.
    out.push_back(command(
        "hf-import-apply",
        "Download, verify, and atomically publish one accepted immutable Hugging Face dataset import.",
        "vostrel hf-import-apply <PLAN> --accept-plan <hfplan_ID>",
        access(writes, {"read_hf_import_plan", "read_hugging_face_dataset", "write_dataset", "write_hf_import_receipt"},
               kUnix),
        {
            input("plan", "path", required, "Bounded plan artifact created by hf-import-plan."),
            input("accept_plan", "content_id:hfplan", required,
                  "Exact plan identity returned by hf-import-plan; explicit authorization boundary."),
        },
        output("hugging_face_import_applied"),
        {{0, "verified dataset and import receipt published or already present"},
         {2, "plan not authorized, download invalid, or destination unsafe"}}));
    // A branch or tag can move, so it is resolved once and the plan holds the commit; a later
    // apply is thus not affected by new pushes. Includes run first and ignores cut from their
    // result: including *.jsonl and ignoring test* keeps train.jsonl and drops test.jsonl.
    // `output` is bound into the plan here but created by hf-import-apply, and the effects
    // accordingly list just the plan as written.
    out.push_back(command(
        "hf-import-plan", "Resolve one Hugging Face dataset revision to an immutable commit and plan selected files.",
        "vostrel hf-import-plan <OWNER/DATASET> [--revision <REV>] [--include <GLOB>]... [--ignore <GLOB>]... --output <DIR> --plan <PLAN.json>",
        access(writes, {"read_hugging_face_dataset_metadata", "write_hf_import_plan"}, kUnix),
        {
            input("repository", "hugging_face_dataset", required, "Dataset repository ID in owner/name form."),
            input("revision", "string", optional, Default{"main"},
                  "Branch, tag, or commit resolved once to an immutable commit SHA."),
            input("include", "glob", optional_repeatable,
                  "Selection glob; when omitted, supported data-file extensions are selected."),
            input("ignore", "glob", optional_repeatable, "Exclusion glob applied after includes."),
            input("output", "path", required, "New dataset directory bound into the plan."),
            input("plan", "path", required, "New file for the content-bound import plan."),
        },
        output("hugging_face_import_planned"),
        {{0, "immutable commit and selected file plan created"},
         {2, "repository, revision, filters, limits, or paths are invalid"}}));
    // The work is done again from the source instead of copying a stored preview, so a source
    // changed since planning is refused as stale with code 2. This matches the "inputs:unchanged"
    // token in the requirement row. The recipe is read again too, so it has to remain in place
    // until the plan has been applied.
    out.push_back(command(
        "prepare-apply", "Re-execute and atomically publish one exact deterministic preparation plan.",
        "vostrel prepare-apply <PLAN> --accept-plan <prep_ID>",
        access(writes,
               {"read_dataset", "read_prepare_recipe", "read_prepare_plan", "write_dataset", "write_prepare_receipt"},
               kUnix),
        {
            input("plan", "path", required, "Bounded plan artifact created by prepare-plan."),
            input("accept_plan", "content_id:prep", required,
                  "Exact plan identity returned by prepare-plan; explicit authorization boundary."),
        },
        output("prepare_applied"),
        {{0, "predicted dataset and provenance receipt published"},
         {2, "plan not authorized, source stale, data invalid, or destination unsafe"}}));
    // `source` accepts four shapes under the one kind "path": a single file, a recursive directory
    // of one format, or an import receipt, with the formats listed in its description. Naming
    // vostrel.hf-import.json is how the result of hf-import-apply enters this step. The output
    // identity is predicted here, while the effects list the plan as the sole thing written; the
    // dataset itself comes from prepare-apply.
    out.push_back(command(
        "prepare-plan",
        "Preview deterministic CSV, flat Parquet, or JSONL preparation from one file, a recursive same-format directory, or a verified import receipt and bind its predicted keyed JSONL output.",
        "vostrel prepare-plan <SOURCE|vostrel.hf-import.json> --recipe <RECIPE> --output <DATASET.jsonl> --plan <PLAN.json>",
        access(writes, {"read_dataset", "read_prepare_recipe", "write_prepare_plan"}, kUnix),
        {
            input(
                "source", "path", required,
                "Headered UTF-8 CSV, flat Parquet, JSONL, a recursive same-format directory, or verified vostrel.hf-import.json source."),
            input("recipe", "path", required, "Schema-1 deterministic preparation recipe."),
            input("output", "path", required, "New keyed JSONL destination bound into the plan."),
            input("plan", "path", required, "New file for the content-bound preparation plan."),
        },
        output("prepare_planned"),
        {{0, "plan and predicted output identity created"},
         {2, "recipe, source data, paths, or destination are invalid"}}));
    // The usage joins two forms with a bar: a new task, or `--resume` with `--accept-plan`. No
    // input can therefore be flagged as required, and the conditions stand in the descriptions:
    // `task` unless resuming, `accept_plan` with `resume`, and the three consumer inputs with
    // `consume`. `yes` stays outside the plan's identity, so a plan made without it keeps the same
    // identity when it is resumed with it. Code 0 also covers a plan that still awaits acceptance,
    // so the caller must read the answer to know the state.
    out.push_back(command(
        "run",
        "Compile a DSL or deterministic phrase into an immutable, content-bound run plan with exact two-phase acceptance.",
        "vostrel run <TASK> [--strict] [--yes] [--output <RELATIVE_DIR>] [--consume --consumer <TYPE> --run-id <ID> --run-dir <DIR>] | vostrel run --resume <ATTEMPT_ID> --accept-plan <PLAN_ID> [--yes]",
        access(writes, {"read_run_source", "write_run_workspace", "write_immutable_run_plan"}, kUnix),
        {
            input("task", "dsl_or_deterministic_phrase", optional,
                  "DSL v1 task or supported deterministic phrase; required unless resuming."),
            input("strict", "boolean", optional, Default{"false"},
                  "Persist the immutable plan and stop for exact acceptance."),
            input("resume", "content_id:attempt", optional, "Exact persisted attempt identity; requires accept_plan."),
            input("accept_plan", "content_id:plan", optional, "Exact immutable plan identity accepted for resume."),
            input(
                "yes", "boolean", optional, Default{"false"},
                "Authorize dangerous operations for this invocation only; cannot override fatal checks and does not enter identity."),
            input("output", "relative_path", optional, Default{"bundle"},
                  "Relative public delivery directory bound into plan identity."),
            input("consume", "boolean", optional, Default{"false"}, "Bind an optional training consumption plan."),
            input("consumer", "enum:python|pytorch|huggingface", optional,
                  "Consumption adapter; required with consume."),
            input("run_id", "string", optional, "Public external training run identity; required with consume."),
            input("run_dir", "path", optional, "Consumer run-state directory; required with consume."),
        },
        output("run_plan"),
        {{0, "plan persisted, accepted, or awaiting exact acceptance"},
         {2, "invalid task, unsafe path, authorization, drift, or plan verification failure"}}));
    // Runs the query again and publishes two things, the JSONL and its receipt; that receipt is
    // what init can take as `--source-receipt`. The accepted identity covers the execution as well
    // as the publication, which is why "execute_bounded_sql" is an effect of its own. Drift
    // between plan and inputs fails with 2.
    out.push_back(command(
        "transform-apply",
        "Re-execute one authorized bounded SQL transform and atomically publish canonical JSONL plus provenance receipt.",
        "vostrel transform-apply <PLAN.json> --accept-plan <xform_ID>",
        access(
            writes,
            {"read_transform_plan", "read_dataset", "execute_bounded_sql", "write_dataset", "write_transform_receipt"},
            kUnix),
        {
            input("plan", "path", required, "Immutable schema-1 transform plan."),
            input("accept_plan", "content_id:xform", required,
                  "Exact plan identity authorizing execution and publication."),
        },
        output("transform_applied"),
        {{0, "canonical JSONL and transform receipt published"},
         {2, "authorization, provider, drift, data, or destination failure"}}));
    // Accepts a plan or a receipt through one input. `--verify` does more for a receipt, since a
    // plan has no published output to compare; "read_published_output" therefore applies just to
    // that case. No SQL effect is listed, so the command can inspect a plan before anyone has
    // authorized it.
    out.push_back(command("transform-info",
                          "Inspect and optionally verify a transform plan or receipt without executing SQL.",
                          "vostrel transform-info <PLAN_OR_RECEIPT.json> [--verify]",
                          access(reads_only, {"read_transform_artifact", "read_published_output"}, kUnix),
                          {
                              input("artifact", "path", required, "Schema-1 transform plan or receipt."),
                              input("verify", "boolean", optional, Default{"false"},
                                    "Verify identity and, for receipts, the published canonical output."),
                          },
                          output("transform_info"), success_or_invalid()));
    // Each `--input` gives one alias and its path, and the alias is the name that the query uses
    // for the table; at least one and at most 16 are needed. `params` and `params_file` exclude
    // each other. `id_field` must be unique and non-null because it identifies the records and
    // closes the ORDER BY, which makes the order of a multi-row result repeatable. Planning runs a
    // bounded preview, so an SQL effect is listed here as well as on transform-apply.
    out.push_back(command(
        "transform-plan",
        "Preview a bounded DuckDB SELECT over explicit CSV, Parquet, or JSONL aliases and bind the exact output before authorization.",
        "vostrel transform-plan --input <ALIAS=PATH>... (--sql <SELECT> | --sql-file <QUERY.sql>) [--params <JSON_ARRAY> | --params-file <PARAMS.json>] --id-field <FIELD> --output <DATASET.jsonl> --plan <PLAN.json>",
        access(writes, {"read_dataset", "read_sql", "execute_bounded_preview", "write_transform_plan"}, kUnix),
        {
            input("input", "alias_path", required_repeatable,
                  "Explicit input alias and CSV, Parquet, or JSONL path; maximum 16."),
            input("sql", "path", required, "One AST-whitelisted SELECT query, maximum 64 KiB."),
            input("params", "json_array", optional,
                  "Optional inline JSON array of at most 256 scalar positional parameters."),
            input("params_file", "path", optional,
                  "Optional UTF-8 file containing the JSON parameter array; mutually exclusive with params."),
            input("id_field", "string", required,
                  "Unique, non-null output record identity; final ORDER BY key for multi-row output."),
            input("output", "path", required, "Future new canonical JSONL destination bound into the plan."),
            input("plan", "path", required, "New immutable transform plan artifact."),
        },
        output("transform_planned"),
        {{0, "plan and predicted canonical output identity created"},
         {2, "SQL policy, provider, source, output, or resource limit failure"}}));
}

// The snapshot, inventory, inspection and review commands.
void dataset_entries(std::vector<CommandDescriptor>& out) {
    // The limit may be 0 here, unlike in the paged commands where it starts at 1, so a caller can
    // ask for the summary without findings. The ceiling of 20 keeps the text small, and there is
    // no offset: findings is the command for reading on.
    out.push_back(command("explain", "Produce a bounded review summary for an agent context window.",
                          "vostrel explain <REPORT> [--limit <0..20>]",
                          access(reads_only, {"read_artifact"}, kEverywhere),
                          {
                              input("report", "path", required, "Review report JSON file."),
                              input("limit", "integer", optional, Default{"10"},
                                    "Maximum findings to include; valid range is 0 through 20."),
                          },
                          output("review_explanation"), success_or_invalid()));
    // Needs its own exit codes because a valid report without the requested identifier is 4, not
    // an invalid argument. The identifier has to come from the same report, for example from a
    // page of findings.
    out.push_back(
        command("finding", "Get one review finding by its stable identifier.", "vostrel finding <REPORT> <FINDING_ID>",
                access(reads_only, {"read_artifact"}, kEverywhere),
                {
                    input("report", "path", required, "Review report JSON file."),
                    input("finding_id", "string", required, "Stable finding identifier returned by findings."),
                },
                output("finding"), {{0, "success"}, {2, "invalid argument or report"}, {4, "finding not found"}}));
    // The two filters are `optional_repeatable` and have no default, so leaving them out filters
    // nothing. Offsets count findings from zero: with the default limit of 50, the third page
    // starts at offset 100. An empty page is no error here, as no "not found" code is declared.
    out.push_back(command(
        "findings", "List and filter review findings with bounded pagination.",
        "vostrel findings <REPORT> [--severity <LEVEL>]... [--code <CODE>]... [--offset <N>] [--limit <1..200>]",
        access(reads_only, {"read_artifact"}, kEverywhere),
        {
            input("report", "path", required, "Review report JSON file."),
            input("severity", "enum:error|warning|info", optional_repeatable, "Severity filter; may be repeated."),
            input("code", "string", optional_repeatable, "Finding-code filter; may be repeated."),
            input("offset", "integer", optional, Default{"0"}, "Zero-based finding offset."),
            input("limit", "integer", optional, Default{"50"},
                  "Maximum findings to return; valid range is 1 through 200."),
        },
        output("finding_page"), success_or_invalid()));
    // The "," default of `delimiter` concerns CSV alone; the description rules the option out for
    // JSONL and Parquet, so a caller should not fill it in from the default for those formats.
    // `id_field` falls back to "id", whereas init has no such fallback and needs the key named for
    // a JSONL file.
    out.push_back(
        command("inspect", "Inspect JSONL, CSV, or flat Parquet structure and record identity without exposing values.",
                "vostrel inspect <SOURCE.jsonl|SOURCE.csv|SOURCE.parquet> [--id-field <FIELD>] [--delimiter <ASCII>]",
                access(reads_only, {"read_dataset"}, kEverywhere),
                {
                    input("source", "path", required, "JSONL, headered CSV, or flat Parquet file to inspect."),
                    input("id_field", "string", optional, Default{"id"},
                          "Top-level string or number field used as record identity."),
                    input("delimiter", "string", optional, Default{","},
                          "One-byte ASCII CSV delimiter; invalid for JSONL and Parquet."),
                },
                output("dataset_inspection"), success_or_invalid()));
    out.push_back(
        command("inventory", "Inspect an ImageFolder dataset and write a media inventory.",
                "vostrel inventory <ROOT> --output <OUTPUT> [--threads <1..8>]",
                access(writes, {"read_dataset", "write_artifact"}, kUnix),
                {
                    input("root", "path", required, "Dataset directory to inspect."),
                    input("output", "path", required, "Destination for the complete inventory JSON artifact."),
                    input("threads", "integer", optional, Default{"1"}, "Worker count; valid range is 1 through 8."),
                },
                output("inventory_created"), artifact_written()));
    // Compares by record key and not by line, so a record that has merely moved in the file is
    // still matched. Both files must hold the same key field, as one `--id-field` serves the two.
    // It needs no workspace, only the two keyed files named by its requirement token.
    out.push_back(command("record-diff", "Compare two ready JSONL files by typed record identity.",
                          "vostrel record-diff <BEFORE.jsonl> <AFTER.jsonl> [--id-field <FIELD>]",
                          access(reads_only, {"read_dataset"}, kEverywhere),
                          {
                              input("before", "path", required, "Baseline JSONL file."),
                              input("after", "path", required, "Candidate JSONL file."),
                              input("id_field", "string", optional, Default{"id"},
                                    "Top-level string or number field used as record identity."),
                          },
                          output("record_diff"), success_or_invalid()));
    out.push_back(command(
        "review", "Compare two path or inventory references and write a native schema-1 semantic review.",
        "vostrel review <BEFORE_REF> <AFTER_REF> --output <REPORT> [--threads <1..8>] [--phash-threshold <0..64>]",
        access(writes, {"read_dataset_or_artifact", "write_artifact"}, kUnix),
        {
            input("before_ref", "dataset_ref:path|inventory", required,
                  "Baseline path:<directory>, inventory:<file>, or bare directory path."),
            input("after_ref", "dataset_ref:path|inventory", required,
                  "Candidate path:<directory>, inventory:<file>, or bare directory path."),
            input("output", "path", required, "Destination for the complete schema-1 review report."),
            input("threads", "integer", optional, Default{"1"},
                  "Path-reference worker count; valid range is 1 through 8."),
            input("phash_threshold", "integer", optional, Default{"6"},
                  "Maximum 64-bit pHash Hamming distance; valid range is 0 through 64."),
        },
        output("review_created"), artifact_written()));
    // The usage says <N> and the description gives no range for `threads`, while the other
    // commands with this option state 1 through 8; the upper limit is thus not part of the
    // contract here. The manifest is what snapshot-diff and snapshot-info read.
    out.push_back(command("snapshot", "Create a portable content-addressed manifest for a directory.",
                          "vostrel snapshot <ROOT> --output <OUTPUT> [--threads <N>]",
                          access(writes, {"read_dataset", "write_artifact"}, kUnix),
                          {
                              input("root", "path", required, "Directory to snapshot."),
                              input("output", "path", required, "Destination for the complete manifest JSON artifact."),
                              input("threads", "integer", optional, Default{"1"}, "Content-hashing worker count."),
                          },
                          output("snapshot_created"), artifact_written()));
    // Works on the two manifests alone, so the directories they describe may have changed or gone
    // by then; to compare live data, take new snapshots first. That is also why it is offered on
    // every platform while snapshot is not. Changes are paged by a zero-based offset.
    out.push_back(command("snapshot-diff", "Compare two snapshot manifests with bounded pagination.",
                          "vostrel snapshot-diff <BEFORE> <AFTER> [--offset <N>] [--limit <1..200>]",
                          access(reads_only, {"read_artifact"}, kEverywhere),
                          {
                              input("before", "path", required, "Baseline snapshot manifest."),
                              input("after", "path", required, "Candidate snapshot manifest."),
                              input("offset", "integer", optional, Default{"0"}, "Zero-based change offset."),
                              input("limit", "integer", optional, Default{"50"},
                                    "Maximum changes to return; valid range is 1 through 200."),
                          },
                          output("snapshot_diff_page"), success_or_invalid()));
    // Takes the manifest path and no paging options, because the answer is a summary and not the
    // file list. It shares the "read_artifact" effect with the other commands that open a finished
    // JSON artifact and leave the dataset itself alone.
    out.push_back(command("snapshot-info", "Read a snapshot manifest summary.", "vostrel snapshot-info <MANIFEST>",
                          access(reads_only, {"read_artifact"}, kEverywhere),
                          {
                              input("manifest", "path", required, "Snapshot manifest JSON file."),
                          },
                          output("snapshot_info"), success_or_invalid()));
}
}  // namespace

// Called by `command_catalog`, which sorts the result; the list returned here is in group order,
// so code that relies on name order has to go through that function.
std::vector<CommandDescriptor> catalog_entries() {
    std::vector<CommandDescriptor> out;
    // Matches 7, 9, 10, 8 and 10 entries from the five groups. It saves reallocation and checks
    // nothing: a forgotten entry goes unnoticed here and an extra one makes the vector grow.
    // Adjust it when a command is added.
    out.reserve(44);
    // The groups append to the same vector, and their order does not reach the hashed contract
    // because the catalogue is sorted afterwards. Names must be unique across the groups: neither
    // this function nor the sort drops a duplicate, and `command_descriptor` would return just the
    // first one it meets.
    agent_entries(out);
    workspace_entries(out);
    patch_export_entries(out);
    pipeline_entries(out);
    dataset_entries(out);
    return out;
}

}  // namespace vostrel_core::agent
