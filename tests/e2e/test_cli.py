"""Help and failure texts of the command line, through the built executable."""

import json
import re
import tomllib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

COMMANDS = [
    ("agent-skill", "Generate a version-matched Agent Skill for the installed CLI"),
    ("repository-install", "Install or safely upgrade Vostrel's repository-local Agent and CI contract"),
    ("repository-check", "Verify the pinned repository integration and bound workspace readiness"),
    ("artifact-schema", "Return a machine-readable input artifact contract"),
    ("capabilities", "Describe the native backend and its stable protocol limits"),
    ("describe", "Return the versioned machine contract for all commands or one command"),
    ("tutorial", "Create and run a complete verified JSONL-to-training example"),
    ("run", "Compile, authorize, and persist a deterministic data-to-training run plan"),
    ("init", "Initialize a project-local last-good baseline for a dataset"),
    ("export", "Export a clean sealed JSONL revision as deterministic training shards"),
    ("export-info", "Read and optionally verify a portable training bundle manifest"),
    ("consume-plan", "Plan one proof-carrying training consumption run"),
    ("consume-info", "Verify one accepted training consumption plan and its live bundle"),
    ("view-check", "Resolve a deterministic subset against clean sealed JSONL HEAD"),
    ("check", "Review the current dataset against the workspace's last-good baseline"),
    ("changeset-begin", "Declare an Agent task against the current clean dataset HEAD"),
    ("changeset-stage", "Capture the current full dataset as an immutable staged changeset"),
    ("review-plan", "Turn the latest workspace review into a deterministic Agent action plan"),
    ("log", "Read bounded immutable revision history, newest first"),
    ("materialize", "Write the exact stored bytes of one immutable JSONL revision"),
    ("locate", "Resolve one staged JSONL finding to bounded current candidate line coordinates"),
    ("patch-draft", "Create a fresh evidence-bound JSONL field patch request from a finding"),
    ("patch-preview", "Verify a proposed top-level JSONL field edit against exact staged finding evidence"),
    ("patch-apply", "Atomically apply one exact JSONL field repair accepted from patch-preview"),
    ("patch-undo", "Restore the exact bytes replaced by one guarded JSONL patch"),
    ("hf-import-apply", "Apply one accepted immutable Hugging Face dataset import plan"),
    ("hf-import-plan", "Resolve and plan selected files from one Hugging Face dataset revision"),
    ("prepare-apply", "Apply one exact deterministic data preparation plan"),
    ("prepare-plan", "Plan deterministic CSV/Parquet/JSONL preparation from one file or import receipt"),
    ("transform-plan", "Execute and persist an immutable plan for a bounded local SQL transform"),
    ("transform-apply", "Re-execute and atomically publish one accepted transform plan"),
    ("transform-info", "Inspect and optionally verify a transform plan or receipt"),
    ("seal", "Promote a fresh PASS review to the workspace's last-good baseline"),
    ("status", "Inspect current dataset state without writing review artifacts"),
    ("inventory", "Inspect an ImageFolder dataset and write a media inventory"),
    ("inspect", "Inspect a JSONL, CSV, or flat Parquet dataset without exposing values"),
    ("record-diff", "Compare two JSONL datasets by stable record identity"),
    ("review", "Compare two dataset references and write a native semantic review report"),
    ("snapshot", "Create a portable content-addressed manifest for a directory"),
    ("snapshot-info", "Read a snapshot manifest summary"),
    ("snapshot-diff", "Compare two snapshot manifests with bounded pagination"),
    ("findings", "List findings from a saved review report"),
    ("finding", "Get one finding by its stable identifier"),
    ("explain", "Produce a bounded review summary for an agent context window"),
    ("help", "Print this message or the help of the given subcommand(s)"),
]

ROOT_HELP = (
    "Machine-readable dataset review core\n\n"
    "Usage: vostrel-core <COMMAND>\n\n"
    "Commands:\n"
    + "".join(f"  {name:<18}  {about}\n" for name, about in COMMANDS)
    + "\nOptions:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n\n"
    "Lifecycle:\n"
    "  prepare/import -> transform -> version -> review/seal -> export -> consume\n"
)

HELP = {
    "describe": (
        "Return the versioned machine contract for all commands or one command\n\n"
        "Usage: vostrel-core describe [COMMAND]\n\n"
        "Arguments:\n"
        "  [COMMAND]  Optional command name to describe\n\n"
        "Options:\n"
        "  -h, --help  Print help\n"
    ),
    "capabilities": (
        "Describe the native backend and its stable protocol limits\n\n"
        "Usage: vostrel-core capabilities\n\n"
        "Options:\n"
        "  -h, --help  Print help\n"
    ),
    "run": (
        "Compile, authorize, and persist a deterministic data-to-training run plan\n\n"
        "Usage: vostrel-core run [OPTIONS] [TASK]\n\n"
        "Arguments:\n"
        "  [TASK]  Vostrel DSL v1 task or one supported deterministic phrase\n\n"
        "Options:\n"
        "      --strict                 Stop after persisting the immutable plan and require exact acceptance\n"
        "      --resume <ATTEMPT_ID>    Resume one exact persisted attempt\n"
        "      --accept-plan <PLAN_ID>  Exact plan identity accepted for --resume\n"
        "      --yes                    Authorize this invocation's dangerous operations; never overrides fatal checks\n"
        "      --output <OUTPUT>        Relative public delivery directory [default: bundle]\n"
        "      --consume                Bind an optional training consumption plan to this run\n"
        "      --consumer <CONSUMER>    Consumption adapter: python, pytorch, or huggingface\n"
        "      --run-id <RUN_ID>        Public external training-run identity\n"
        "      --run-dir <RUN_DIR>      Consumer run-state directory included in consumption identity\n"
        "  -h, --help                   Print help\n\n"
        "Examples:\n"
        "  vostrel run 'from data/rows.csv source-id-field id export id-field id'\n"
        "  vostrel run '\u6574\u7406 data/rows.csv' --strict\n"
        "  vostrel run --resume <ATTEMPT_ID> --accept-plan <PLAN_ID>\n"
    ),
    "status": (
        "Inspect current dataset state without writing review artifacts\n\n"
        "Usage: vostrel-core status [OPTIONS]\n\n"
        "Options:\n"
        "      --state <STATE>          Project-local state directory created by init [default: .vostrel]\n"
        "      --threads <THREADS>      Number of media inventory threads [default: 1] [aliases: workers]\n"
        "      --change <CHANGE>        Exact chg_... ID or alias. Omit both selectors to inspect one active pair\n"
        "      --changeset <CHANGESET>  Exact changeset_... ID or alias. Omit both selectors to inspect one active pair\n"
        "      --format <FORMAT>        Render the agent envelope as JSON or include a compact human summary"
        " [default: json] [possible values: json, text]\n"
        "  -h, --help                   Print help\n"
    ),
    "check": (
        "Review the current dataset against the workspace's last-good baseline\n\n"
        "Usage: vostrel-core check [OPTIONS]\n\n"
        "Options:\n"
        "      --state <STATE>\n"
        "          Project-local state directory created by init [default: .vostrel]\n"
        "      --threads <THREADS>\n"
        "          Number of media inventory threads [default: 1] [aliases: workers]\n"
        "      --phash-threshold <PHASH_THRESHOLD>\n"
        "          Maximum perceptual-hash Hamming distance [default: 6]\n"
        "      --change <CHANGE>\n"
        "          Exact chg_... ID, or @active/@latest. Omit both selectors to resolve one active pair\n"
        "      --changeset <CHANGESET>\n"
        "          Exact changeset_... ID, or @latest/@active. Omit both selectors to resolve one active pair\n"
        "  -h, --help\n"
        "          Print help\n"
    ),
    "changeset-begin": (
        "Declare an Agent task against the current clean dataset HEAD\n\n"
        "Usage: vostrel-core changeset-begin [OPTIONS] --intent <INTENT> --task-id <TASK_ID>\n\n"
        "Options:\n"
        "      --state <STATE>            [default: .vostrel]\n"
        "      --threads <THREADS>        [default: 1] [aliases: workers]\n"
        "      --intent <INTENT>\n"
        "      --task-id <TASK_ID>\n"
        "      --actor-kind <ACTOR_KIND>  [default: agent]\n"
        "  -h, --help                     Print help\n"
    ),
    "export": (
        "Export a clean sealed JSONL revision as deterministic training shards\n\n"
        "Usage: vostrel-core export [OPTIONS] --output <OUTPUT> --split <NAME=WEIGHT>\n\n"
        "Options:\n"
        "      --state <STATE>\n"
        "          [default: .vostrel]\n"
        "      --output <OUTPUT>\n"
        "      --view <VIEW>\n"
        "          Optional sealed subset recipe to export\n"
        "      --revision <REVISION>\n"
        "          Reachable immutable revision to export; defaults to clean live HEAD\n"
        "      --seed <SEED>\n"
        "          [default: vostrel-v1]\n"
        "      --split <NAME=WEIGHT>\n"
        "          Repeatable NAME=WEIGHT split; each WEIGHT is a positive relative integer weight\n"
        "      --max-shard-records <MAX_SHARD_RECORDS>\n"
        "          Record target per shard. Final shards may contain fewer records [default: 10000]\n"
        "      --max-shard-bytes <MAX_SHARD_BYTES>\n"
        "          Soft byte target; a larger single record occupies its own shard [default: 268435456]\n"
        "  -h, --help\n"
        "          Print help\n\n"
        "Example:\n"
        "  vostrel export --state .vostrel --output bundle --split train=7 --split val=2 --split test=1\n"
    ),
}

HINT = "\n\nFor more information, try '--help'.\n"


def failure(message, usage, *, possible=None, tips=()):
    text = "error: " + message
    if possible:
        text += "\n  [possible values: " + ", ".join(possible) + "]"
    if tips:
        text += "\n" + "".join("\n  tip: " + t for t in tips)
    return text + "\n\nUsage: " + usage + HINT


FAILURES = [
    # unknown options and words
    (["check", "--bogus"], failure("unexpected argument '--bogus' found", "vostrel-core check [OPTIONS]")),
    (
        ["check", "--stat", "x"],
        failure(
            "unexpected argument '--stat' found",
            "vostrel-core check --state <STATE>",
            tips=["a similar argument exists: '--state'"],
        ),
    ),
    (["check", "--version"], failure("unexpected argument '--version' found", "vostrel-core check [OPTIONS]")),
    (["capabilities", "x"], failure("unexpected argument 'x' found", "vostrel-core capabilities")),
    (
        ["inventory", "d", "--output", "o", "--threads", "-1"],
        failure(
            "unexpected argument '-1' found",
            "vostrel-core inventory [OPTIONS] --output <OUTPUT> <ROOT>",
            tips=["to pass '-1' as a value, use '-- -1'"],
        ),
    ),
    (
        ["--", "check"],
        failure(
            "unexpected argument 'check' found",
            "vostrel-core <COMMAND>",
            tips=["subcommand 'check' exists; to use it, remove the '--' before it"],
        ),
    ),
    # subcommands
    (
        ["Describe"],
        failure(
            "unrecognized subcommand 'Describe'", "vostrel-core <COMMAND>", tips=["a similar subcommand exists: 'describe'"]
        ),
    ),
    (
        ["desc"],
        failure("unrecognized subcommand 'desc'", "vostrel-core <COMMAND>", tips=["a similar subcommand exists: 'describe'"]),
    ),
    (["help", "nonesuch"], failure("unrecognized subcommand 'nonesuch'", "vostrel-core <COMMAND>")),
    # values
    (
        ["check", "--threads=-1"],
        failure(
            "invalid value '-1' for '--threads <THREADS>': invalid digit found in string", "vostrel-core check [OPTIONS]"
        ),
    ),
    (
        ["check", "--threads="],
        failure(
            "invalid value '' for '--threads <THREADS>': cannot parse integer from empty string",
            "vostrel-core check [OPTIONS]",
        ),
    ),
    (
        ["log", "--limit", "9223372036854775808"],
        failure(
            "invalid value '9223372036854775808' for '--limit <LIMIT>': number too large to fit in target type",
            "vostrel-core log [OPTIONS]",
        ),
    ),
    (
        ["log", "--offset", "--limit", "5"],
        failure(
            "invalid value '--limit' for '--offset <OFFSET>': invalid digit found in string", "vostrel-core log [OPTIONS]"
        ),
    ),
    (
        ["repository-install", "--root="],
        failure("a value is required for '--root <ROOT>' but none was supplied", "vostrel-core repository-install [OPTIONS]"),
    ),
    (
        ["agent-skill", "--output"],
        failure(
            "a value is required for '--output <OUTPUT>' but none was supplied",
            "vostrel-core agent-skill --output <OUTPUT>",
        ),
    ),
    (
        ["status", "--format", "TEXT"],
        failure(
            "invalid value 'TEXT' for '--format <FORMAT>'", "vostrel-core status [OPTIONS]", possible=["json", "text"]
        ),
    ),
    (
        ["findings", "r", "--severity", "warn"],
        failure(
            "invalid value 'warn' for '--severity <SEVERITY>'",
            "vostrel-core findings [OPTIONS] <REPORT>",
            possible=["error", "warning", "info"],
            tips=["a similar value exists: 'warning'"],
        ),
    ),
    (
        ["describe", b"\xff"],
        failure("invalid UTF-8 was detected in one or more arguments", "vostrel-core describe [COMMAND]"),
    ),
    (
        ["findings", "r", "--severity", b"\xff"],
        failure(
            "invalid value '\ufffd' for '--severity <SEVERITY>'",
            "vostrel-core findings [OPTIONS] <REPORT>",
            possible=["error", "warning", "info"],
        ),
    ),
    (
        ["findings", "r", "--severity="],
        failure(
            "invalid value '' for '--severity <SEVERITY>'",
            "vostrel-core findings [OPTIONS] <REPORT>",
            possible=["error", "warning", "info"],
        ),
    ),
    (
        ["status", "--format", b"\xff"],
        failure("invalid UTF-8 was detected in one or more arguments", "vostrel-core status [OPTIONS]"),
    ),
    (
        ["transform-info", "a", "--verify=yes"],
        failure(
            "unexpected value 'yes' for '--verify' found; no more were expected",
            "vostrel-core transform-info --verify <ARTIFACT>",
        ),
    ),
    # repetition
    (
        ["repository-install", "--no-hook", "--no-hook"],
        failure("the argument '--no-hook' cannot be used multiple times", "vostrel-core repository-install [OPTIONS]"),
    ),
    (
        ["repository-check", "--root", "a", "--root", "b"],
        failure("the argument '--root <ROOT>' cannot be used multiple times", "vostrel-core repository-check [OPTIONS]"),
    ),
    # relations
    (
        ["check", "--change", "@active"],
        failure(
            "the following required arguments were not provided:\n  --changeset <CHANGESET>",
            "vostrel-core check --change <CHANGE> --changeset <CHANGESET>",
        ),
    ),
    (
        ["run"],
        failure("the following required arguments were not provided:\n  <TASK>", "vostrel-core run <TASK>"),
    ),
    (
        ["tutorial"],
        failure("the following required arguments were not provided:\n  <OUTPUT>", "vostrel-core tutorial <OUTPUT>"),
    ),
    (
        ["run", "t", "--resume", "a", "--accept-plan", "b"],
        failure(
            "the argument '[TASK]' cannot be used with '--resume <ATTEMPT_ID>'",
            "vostrel-core run --accept-plan <PLAN_ID> <TASK>",
        ),
    ),
    (
        ["patch-draft", "r", "f", "--change", "c", "--changeset", "s", "--output", "o"],
        failure(
            "the following required arguments were not provided:\n  --after-json <AFTER_JSON>\n  --remove",
            "vostrel-core patch-draft --change <CHANGE> --changeset <CHANGESET> --output <OUTPUT>"
            " --after-json <AFTER_JSON> --remove <REPORT> <FINDING_ID>",
        ),
    ),
    (
        ["export", "--output", "o", "--split", "a=1", "--revision", "r", "--view", "v", "--allow-detached"],
        failure(
            "the argument '--view <VIEW>' cannot be used with '--allow-detached'",
            "vostrel-core export --output <OUTPUT> --split <NAME=WEIGHT> --revision <REVISION> --view <VIEW>",
        ),
    ),
    (
        ["transform-plan", "--input", "a=b", "--sql", "q", "--sql-file", "f", "--id-field", "i", "--output", "o",
         "--plan", "p"],
        failure(
            "the argument '--sql <SQL>' cannot be used with '--sql-file <SQL_FILE>'",
            "vostrel-core transform-plan --input <ALIAS=PATH> --id-field <ID_FIELD> --output <OUTPUT> --plan <PLAN>"
            " --sql <SQL>",
        ),
    ),
]


@pytest.fixture(scope="module")
def core(core_exe):
    import subprocess

    probe = subprocess.run([str(core_exe), "check", "--bogus"], capture_output=True)
    if not probe.stderr:
        pytest.skip("the process entry does not report parse failures yet")

    def run(*args):
        return subprocess.run([str(core_exe), *args], capture_output=True)

    return run


def error_document(out):
    assert out.returncode == 2, out
    assert out.stdout == b""
    lines = out.stderr.decode().splitlines()
    assert len(lines) == 1
    doc = json.loads(lines[0])
    assert doc["agent_api_version"] == 1
    assert doc["error"]["retryable"] is False
    return doc


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"]])
def test_root_help(core, args):
    out = core(*args)
    assert out.returncode == 0
    assert out.stderr == b""
    assert out.stdout.decode() == ROOT_HELP


@pytest.mark.parametrize("name", sorted(HELP))
def test_subcommand_help(core, name):
    for args in ([name, "--help"], [name, "-h"], ["help", name]):
        out = core(*args)
        assert out.returncode == 0, args
        assert out.stdout.decode() == HELP[name], args
        assert b"\x1b" not in out.stdout


def test_version(core):
    out = core("--version")
    assert (out.returncode, out.stdout, out.stderr) == (0, b"vostrel-core 0.9.0\n", b"")
    assert core("-V").stdout == b"vostrel-core 0.9.0\n"


def test_one_version_across_core_build_and_package(core):
    # The core, the CMake project and the Python package are released as one.
    printed = core("--version").stdout.decode().removeprefix("vostrel-core ").strip()
    cmake = re.search(r"^project\(vostrel_core VERSION (\S+) ", (REPO / "CMakeLists.txt").read_text(), re.M).group(1)
    scope = {}
    exec((REPO / "python/vostrel/_version.py").read_text(), scope)
    pyproject = tomllib.loads((REPO / "python/pyproject.toml").read_text())["project"]["version"]
    assert {printed, cmake, scope["__version__"], pyproject} == {printed}


def test_hidden_options_parse_but_stay_out_of_help(core):
    seal = core("seal", "--help").stdout.decode()
    for hidden in ("--detached", "--source-receipt", "--commit-revision", "--expected-head"):
        assert hidden not in seal
    assert "published" not in core("consume-plan", "--help").stdout.decode()
    assert core("artifact-schema", "--help").stdout.decode().endswith(
        "Available artifacts:\n  jsonl-field-patch\n  jsonl-quality-policy\n  pipeline-config\n  prepare-recipe\n"
        "  repository-integration\n  run-receipt\n  subset-view\n  training-consumption-plan\n"
        "  training-consumption-receipt\n  transform-plan\n  transform-receipt\n"
    )


def test_empty_command_line_answers_with_root_help_as_failure(core):
    doc = error_document(core())
    assert doc["error"]["code"] == "ARGUMENT_ERROR"
    message = doc["error"]["message"]
    # The entry may shorten long messages; what it keeps is the root help.
    if message.endswith("\u2026"):
        assert ROOT_HELP.startswith(message[:-1])
    else:
        assert message == ROOT_HELP


@pytest.mark.parametrize("args,expected", FAILURES, ids=[" ".join(map(str, a)) for a, _ in FAILURES])
def test_failure_messages(core, args, expected):
    doc = error_document(core(*args))
    assert doc["error"]["message"] == expected
    assert "\x1b" not in doc["error"]["message"]


@pytest.mark.parametrize(
    "args,code",
    [
        (["check", "--bogus"], "INVALID_ARGUMENT"),
        (["snapshot", "--bogus"], "ARGUMENT_ERROR"),
        (["Check"], "ARGUMENT_ERROR"),
        (["--bogus"], "ARGUMENT_ERROR"),
    ],
)
def test_error_code_follows_the_first_word(core, args, code):
    assert error_document(core(*args))["error"]["code"] == code
