"""The README's examples, run as its reader would: every fenced block with a
name (```sh quickstart, ```json pipeline, ```python to-rgb, ...), verbatim,
with `vostrel` on the search path; and the limits it states."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image

from conftest import built

REPO = Path(__file__).resolve().parents[2]
NAMED_BLOCK = re.compile(r"^```\w+ ([\w-]+)\n(.*?)^```$", re.S | re.M)


def readme_block(name):
    blocks = [text for found, text in NAMED_BLOCK.findall((REPO / "README.md").read_text()) if found == name]
    assert len(blocks) == 1, f"README.md holds one block named {name}"
    return blocks[0]


MEMBERS_TABLE = "| commands | members at the top level |"
EVERY_OTHER = "every command not named below"


def readme_top_level_members():
    """The glossary's table of each command's top-level members: for each row
    (a command, `describe COMMAND`, or EVERY_OTHER), the members it names and
    how many more it counts ("and N more")."""
    lines = (REPO / "README.md").read_text().splitlines()
    start = lines.index(MEMBERS_TABLE) + 2
    rows = {}
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        commands, members = (cell.strip() for cell in line.strip("|").split("|"))
        more = re.search(r"and (\d+) more", members)
        entry = (set(re.findall(r"`([^`]+)`", members)), int(more[1]) if more else 0)
        for name in [EVERY_OTHER] if commands == EVERY_OTHER else re.findall(r"`([^`]+)`", commands):
            assert name not in rows, f"README.md names {name} in two rows"
            rows[name] = entry
    return rows


def documents(text):
    return [json.loads(line) for line in text.splitlines()]


def kinds(docs):
    return [(d["kind"], d.get("decision")) for d in docs]


@pytest.fixture
def shell(provider_python, tmp_path):
    """Runs a named README block with bash in a directory, `vostrel` being the
    installed entry point: the package with the built core, under an
    interpreter that has DuckDB."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    entry = bin_dir / "vostrel"
    entry.write_text(f'#!/bin/sh\nexec "{provider_python}" -c "from vostrel._entry import main; main()" "$@"\n')
    entry.chmod(0o755)
    # python3 is this interpreter, which has Pillow for the blocks that draw images.
    (bin_dir / "python3").write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    (bin_dir / "python3").chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(tmp_path)}

    def run(name, cwd=tmp_path, script=None):
        return subprocess.run(["bash", "-euo", "pipefail", "-c", script or readme_block(name)], cwd=cwd, env=env,
                              capture_output=True, text=True)
    return run


def succeeded(run):
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    return documents(run.stdout)


def refused(run):
    """The documents a block printed before its last command was refused, and
    that command's error."""
    assert run.returncode == 2, run.stdout
    [error] = documents(run.stderr)
    return documents(run.stdout), error["error"]


def delivered_records(out):
    rows = []
    for path in sorted((out / "bundle").rglob("*.jsonl")):
        rows += [json.loads(line) for line in path.read_text().splitlines()]
    return rows


def test_readme_quickstart_runs_verbatim(shell, tmp_path):
    docs = succeeded(shell("quickstart"))
    assert kinds(docs) == [
        ("dataset_inspection", "ready"),
        ("workspace_initialized", "ready"),
        ("change_declared", "edit"),
        ("changeset_staged", "review"),
        ("workspace_checked", "seal"),
        ("finding_page", None),
        ("dataset_sealed", "revision_created"),
        ("revision_page", "inspect"),
        ("training_bundle_created", "verify"),
        ("training_bundle_info", "ready"),
    ]
    check, findings, sealed, log, exported, verified = docs[4:]
    assert sorted(f["code"] for f in findings["findings"]) == ["RECORD_ADDED", "RECORD_MODIFIED"]
    assert sealed["artifact"]["revision_id"] == log["artifact"]["revisions"][0]["revision_id"]
    assert verified["artifact"]["bundle_id"] == exported["artifact"]["bundle_id"]
    lines = (tmp_path / "quickstart/dataset.jsonl").read_text().splitlines()
    assert [json.loads(line)["id"] for line in lines] == ["a", "b", "c"]


def test_readme_aliases_refuse_a_change_staged_twice(shell, tmp_path):
    succeeded(shell("quickstart"))
    workspace = tmp_path / "quickstart"
    docs, error = refused(shell("staged-twice", cwd=workspace))
    assert kinds(docs) == [("change_declared", "edit"), ("changeset_staged", "review"),
                           ("changeset_staged", "review")]
    first, second = docs[1]["artifact"]["changeset_id"], docs[2]["artifact"]["changeset_id"]
    assert first != second
    refusal = ("INVALID_ARGUMENT", "cannot resolve @active/@latest: found 2 compatible staged change pairs; "
                                   "pass explicit chg_... and changeset_... IDs")
    assert (error["code"], error["message"]) == refusal
    _, bare = refused(shell(None, cwd=workspace, script="vostrel check --state .vostrel"))
    assert (bare["code"], bare["message"]) == refusal

    check, sealed = succeeded(shell("staged-twice-check", cwd=workspace))
    assert (check["kind"], check["decision"]) == ("workspace_checked", "seal")
    assert check["artifact"]["changeset_id"] == second
    assert (sealed["kind"], sealed["decision"]) == ("dataset_sealed", "revision_created")
    assert '"Field notes, 2"' in (workspace / "dataset.jsonl").read_text()



def test_readme_way_back_from_an_edit_made_before_changeset_begin(shell, tmp_path, run_core):
    edit = b'{"id":"a","score":0.9}\n{"id":"b","score":0.7}\n'
    # The slip alone, elsewhere: each command the text names refuses.
    slipped = tmp_path / "slip"
    slipped.mkdir()
    succeeded(shell(None, cwd=slipped, script=readme_block("edited-first").split("\n\n")[0]))
    for script, message in [
        ("vostrel changeset-begin --state .vostrel --intent x --task-id t",
         "changeset begin requires a clean workspace; seal or restore current edits first"),
        ("vostrel status --state .vostrel",
         "cannot resolve --change @active: found 0 compatible active change declarations; pass one explicit chg_... ID"),
        ("vostrel materialize --state .vostrel --output dataset.jsonl "
         "$(vostrel log --state .vostrel | python3 -c 'import json, sys; "
         "print(json.load(sys.stdin)[\"artifact\"][\"revisions\"][0][\"revision_id\"])')",
         "materialized output must differ from the tracked dataset"),
    ]:
        _, error = refused(shell(None, cwd=slipped / "edited-first", script=script))
        assert message in error["message"], (script, error)
    assert (slipped / "edited-first/dataset.jsonl").read_bytes() == edit

    root = tmp_path / "edited-first"
    docs = succeeded(shell("edited-first"))
    assert kinds(docs) == [("workspace_initialized", "ready"), ("revision_materialized", "ready"),
                           ("change_declared", "edit"), ("changeset_staged", "review")]
    init, head, declared, staged = (d["artifact"] for d in docs)
    assert head["revision_id"] == init["head_revision_id"] == declared["base_revision_id"]
    assert staged["record_summary"]["modified"] == 1
    assert sorted(p.name for p in root.iterdir()) == [".vostrel", "dataset.jsonl"]
    assert (root / "dataset.jsonl").read_bytes() == edit

    # What was staged is the edit, byte for byte: sealed and written back out, it is those bytes.
    def ok(*args):
        out = run_core(*args, cwd=root)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)["artifact"]
    checked = ok("check", "--state", ".vostrel", "--change", "@active", "--changeset", "@latest")
    sealed = ok("seal", "--state", ".vostrel", "--change", "@active", "--changeset", "@latest",
                "--accept-report", checked["report_content_id"], "--message", "rescore a")
    ok("materialize", "--state", ".vostrel", "--output", "sealed.jsonl", sealed["revision_id"])
    assert (root / "sealed.jsonl").read_bytes() == edit


STAGED_NINE = b'{"id":1,"n":1}\n{"id":2,"n":9}\n'


def test_readme_patch_undone_and_the_way_on(shell, tmp_path):
    run = shell("patch-undo")
    docs, error = refused(run)
    assert kinds(docs) == [
        ("workspace_initialized", "ready"), ("change_declared", "edit"), ("changeset_staged", "review"),
        ("workspace_checked", "fix"), ("finding_locations", "edit"), ("jsonl_patch_request_drafted", "preview"),
        ("jsonl_patch_applied", "review"), ("jsonl_patch_undone", "review")]
    staged, applied, undone = docs[2]["artifact"], docs[6]["artifact"], docs[7]["artifact"]
    assert error == {"code": "PATCH_CONFLICT", "message": "live dataset does not match the recoverable patch transaction",
                     "retryable": False}
    assert documents(run.stderr)[0]["next_actions"] == []
    root = tmp_path / "patched"
    assert (root / "dataset.jsonl").read_bytes() == STAGED_NINE

    # What the text says of the two envelopes and of the store.
    assert undone["changeset_id"] == applied["source_changeset_id"] == staged["changeset_id"]
    assert applied["changeset_id"] != staged["changeset_id"]
    assert sorted(p.stem for p in (root / ".vostrel/objects/changesets").iterdir()) == sorted(
        [staged["changeset_id"], applied["changeset_id"]])
    for doc in docs[6:]:
        assert doc["next_actions"][0]["command"] == "check"
        assert doc["next_actions"][0]["args"][-1] == doc["artifact"]["changeset_id"]
    for command in ("status", "check"):
        _, bare = refused(shell(None, cwd=root, script=f"vostrel {command} --state .vostrel"))
        assert bare["message"] == ("cannot resolve @active/@latest: found 2 compatible staged change pairs; "
                                   "pass explicit chg_... and changeset_... IDs")
    # A new draft of the same repair: the same request, the same patch_ identity.
    redraft = f"""
        vostrel patch-draft .vostrel/latest.review.json {docs[4]["artifact"]["finding_id"]} --state .vostrel \
          --change @active --changeset {undone["changeset_id"]} --after-json 4 --output again.json >/dev/null
        vostrel patch-preview again.json .vostrel/latest.review.json --state .vostrel --change @active \
          --changeset {undone["changeset_id"]}"""
    [preview] = succeeded(shell(None, cwd=root, script=redraft))
    assert preview["artifact"]["patch_id"] == applied["patch_id"]
    assert (root / "again.json").read_bytes() == (root / "fix.json").read_bytes()

    # The undone value, staged again by an edit: the patch's own changeset, which checks and seals.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    refused(shell("patch-undo", cwd=elsewhere))
    [restaged, checked] = succeeded(shell(None, cwd=elsewhere / "patched", script="""
        printf '%s\\n' '{"id":1,"n":1}' '{"id":2,"n":4}' > dataset.jsonl
        vostrel changeset-stage --state .vostrel --change @active | tee stage.json
        changeset=$(python3 -c 'import json; print(json.load(open("stage.json"))["artifact"]["changeset_id"])')
        vostrel check --state .vostrel --change @active --changeset "$changeset" """))
    applied_elsewhere = json.loads((elsewhere / "patched/apply.json").read_text())["artifact"]
    assert restaged["artifact"]["changeset_id"] == applied_elsewhere["changeset_id"]
    assert checked["decision"] == "seal"

    # From the undo to a sealed revision, through the patch commands.
    docs = succeeded(shell("patch-undo-again", cwd=root))
    assert kinds(docs) == [
        ("workspace_checked", "fix"), ("jsonl_patch_request_drafted", "preview"), ("jsonl_patch_applied", "review"),
        ("workspace_checked", "seal"), ("dataset_sealed", "revision_created")]
    assert docs[0]["artifact"]["changeset_id"] == undone["changeset_id"]
    assert docs[2]["artifact"]["source_changeset_id"] == undone["changeset_id"]
    assert docs[4]["artifact"]["changeset_id"] == docs[2]["artifact"]["changeset_id"]
    assert (root / "dataset.jsonl").read_bytes() == b'{"id":1,"n":1}\n{"id":2,"n":5}\n'


@pytest.fixture
def script(python_package, tmp_path):
    """Runs a named README Python block as its reader would: saved as a file
    in a directory and run there, the package importable."""
    env = dict(os.environ, PYTHONPATH=str(python_package), HF_HOME=str(tmp_path / "hf-home"))

    def run(name, cwd, start_method=None, code=None):
        path = cwd / f"{name or 'inline'}.py"
        path.write_text(code or readme_block(name))
        # Under another start method, as an interpreter that defaults to it would run the file.
        args = [path.name] if start_method is None else ["-c", (
            "import multiprocessing, runpy, sys\n"
            f"multiprocessing.set_start_method({start_method!r})\n"
            f"sys.argv = [{path.name!r}]\n"
            f"runpy.run_path({path.name!r}, run_name='__main__')")]
        ran = subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True)
        assert ran.returncode == 0, ran.stderr
        return ran.stdout.splitlines()
    return run


def receipt(run_dir):
    return json.loads((run_dir / "vostrel.consumed.json").read_text())


def test_readme_consume_plan_block_plans_what_the_adapter_reads(shell, script, tmp_path):
    succeeded(shell("quickstart"))
    workspace = tmp_path / "quickstart"
    planned, verified = succeeded(shell("consume-plan", cwd=workspace))
    assert (planned["kind"], verified["kind"]) == ("training_consumption_planned", "training_consumption_info")
    plan_id = planned["artifact"]["consumption_plan_id"]
    assert verified["artifact"]["consumption_plan_id"] == plan_id
    assert not (workspace / "runs/run-1").exists()

    # The plan, read by the Python adapter as the text goes on to show.
    ids = script("consume-python", workspace)
    assert len(ids) == planned["artifact"]["records"] > 0
    assert set(ids) <= {"a", "b", "c"}
    assert receipt(workspace / "runs/run-1")["consumption_plan_id"] == plan_id


def test_readme_framework_adapters_run_verbatim(shell, script, tmp_path):
    succeeded(shell("quickstart"))
    workspace = tmp_path / "quickstart"
    succeeded(shell("consume-plan", cwd=workspace))
    docs = succeeded(shell("consume-plan-frameworks", cwd=workspace))
    assert [(d["kind"], d["artifact"]["consumer"]) for d in docs] == [
        ("training_consumption_planned", "pytorch"), ("training_consumption_planned", "huggingface")]
    plans = {d["artifact"]["consumer"]: d["artifact"]["consumption_plan_id"] for d in docs}
    records = docs[0]["artifact"]["records"]
    assert records > 0

    # Its workers started by forkserver (Python 3.14's default), which import
    # the file again; fork, the older default, asks less of the script.
    printed = [line.split() for line in script("consume-pytorch", workspace, start_method="forkserver")]
    epochs = [sorted(i for e, i in printed if e == epoch) for epoch in ("0", "1", "2")]
    assert len(printed) == 3 * records
    assert epochs[0] == epochs[1] == epochs[2] and len(set(epochs[0])) == records
    assert receipt(workspace / "runs/run-2")["consumption_plan_id"] == plans["pytorch"]

    [line] = script("consume-huggingface", workspace)
    assert line == f"{epochs[0]} {records}"
    assert receipt(workspace / "runs/run-3")["consumption_plan_id"] == plans["huggingface"]

    # The python plan is refused by the other two adapters, in the words the text quotes.
    refusals = script(None, workspace, code=(
        "import json\n"
        "from vostrel.adapters import ConsumptionError, huggingface\n"
        "from vostrel.adapters.pytorch import TrainingDataset\n"
        "plan = json.load(open('plan.json'))['artifact']['consumption_plan_id']\n"
        "for adapter in (TrainingDataset, huggingface.iterable_dataset, huggingface.dataset):\n"
        "    try:\n"
        "        adapter('train.consume.json', accept_plan=plan)\n"
        "    except ConsumptionError as e:\n"
        "        print(e.code, e.message)\n"))
    assert refusals == ["INVALID_ARGUMENT training consumption plan binds the python adapter, not pytorch"] + [
        "INVALID_ARGUMENT training consumption plan binds the python adapter, not huggingface"] * 2


def test_readme_run_tasks_run_verbatim(shell, tmp_path):
    docs = succeeded(shell("tasks"))
    assert kinds(docs) == [("run_plan_accepted", "ready"), ("run_plan_accepted", "ready"),
                           ("run_plan_ready", "confirmation_required"), ("run_plan_accepted", "ready"),
                           ("run_plan_accepted", "ready")]
    first, totals, planned, resumed, again = (d["artifact"] for d in docs)
    assert planned["execution_status"] == "planned"
    assert [a["execution_status"] for a in (first, totals, resumed, again)] == ["committed"] * 4
    assert resumed["attempt_id"] == planned["attempt_id"]
    # The rerun found the first task's delivery and replaced it, with --yes.
    assert again["intent_id"] == first["intent_id"]
    assert again["authorization"] == {"level": "dangerous", "status": "authorized"}

    root = tmp_path / "tasks"
    by_id = lambda rows, key: sorted(rows, key=lambda r: r[key])
    assert by_id(delivered_records(root / "bundle"), "id") == [
        {"id": "1", "name": "ANN", "score": "7"}, {"id": "3", "name": "CY", "score": "10"},
        {"id": "4", "name": "DEE", "score": "9"}]
    assert by_id(delivered_records(root / "totals"), "customer") == [
        {"customer": "c1", "orders": 2, "total": 8}, {"customer": "c2", "orders": 1, "total": 7},
        {"customer": "c3", "orders": 1, "total": 0}]
    assert by_id(delivered_records(root / "catalog"), "sku") == [
        {"name": "lamp", "price": 12.5, "sku": "A1"}, {"name": "chair", "price": 45.0, "sku": "C3"}]
    consumption = json.loads((root / "catalog/consumption-train-1.json").read_text())
    assert (consumption["consumer"], consumption["split"], consumption["run_dir"]) == (
        "python", "train", str(root.resolve() / "runs/train-1"))

    # A changed task refuses task 1's delivery, with --yes too, and leaves no run state.
    runs = sorted(p.name for p in (root / ".vostrel/runs").iterdir())
    marker = (root / "bundle/.vostrel-commit.json").read_bytes()
    changed = readme_block("task-changed")
    for script in (changed, changed.rstrip("\n") + " --yes\n"):
        docs, error = refused(shell(None, cwd=root, script=script))
        assert docs == []
        assert (error["code"], error["message"], error["remediation"]["summary"]) == (
            "RUN_AUTHORIZATION_REJECTED", "fatal run preflight failed; no run state was created",
            "choose an empty output or the Vostrel delivery owned by this intent")
    assert sorted(p.name for p in (root / ".vostrel/runs").iterdir()) == runs
    assert (root / "bundle/.vostrel-commit.json").read_bytes() == marker

    [elsewhere] = succeeded(shell("task-changed-output", cwd=root))
    assert elsewhere["artifact"]["execution_status"] == "committed"
    assert elsewhere["artifact"]["intent_id"] != first["intent_id"]
    assert by_id(delivered_records(root / "bundle-trimmed"), "id") == [
        {"id": "1", "name": "Ann", "score": "7"}, {"id": "3", "name": "Cy", "score": "10"},
        {"id": "4", "name": "Dee", "score": "9"}]



def readme_section(title):
    text = (REPO / "README.md").read_text()
    start = text.index(f"\n### {title}\n")
    end = re.compile(r"^#{2,3} ", re.M).search(text, start + 1 + len(title) + 5)
    return text[start:end.start()]


SQL_SECTION = "What SQL a transform may use"


def code_spans(section, label):
    """The code spans of the section's bullet that starts with `label`, its
    line breaks read as spaces."""
    [bullet] = re.findall(rf"^- {label}\b(.*?)\n(?=- |\n)", section, re.S | re.M)
    return re.findall(r"`([^`]+)`", " ".join(bullet.split()))


@pytest.fixture(scope="module")
def sql_gate():
    tool = built("sql_gate")

    def gate(*args, queries=()):
        request = {"aliases": ["source"], "id_field": "id", "queries": [{"sql": q, "parameters": 0} for q in queries]}
        done = subprocess.run([str(tool), *args], input=json.dumps(request).encode(), capture_output=True)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)
    return gate


def test_readme_sql_lists_are_the_gates_own(sql_gate):
    section = readme_section(SQL_SECTION)
    tables = sql_gate("tables")
    named = lambda label, pattern: {s for s in code_spans(section, label) if re.fullmatch(pattern, s)}
    assert named("Functions", r"[a-z_]+") == set(tables["functions"])
    assert named("Casts", r"[A-Z]+") == set(tables["cast_targets"])
    assert named("Joins", r"[A-Z ]*JOIN") == set(tables["join_operators"])
    assert named("Column names refused", r"[a-z_]+") == set(tables["special_value_columns"])
    symbols = r"[^\w\s'()\[\].,]+"
    assert named("Refused operators", symbols) == set(tables["refused_operators"])

    # Every operator the README admits passes, every one it refuses is refused.
    admitted = [f"SELECT id, a {o} b AS v FROM source ORDER BY id" for o in named("Operators", symbols)]
    admitted += [f"SELECT id, {e} AS v FROM source ORDER BY id" for e in named("Operators", r"[-+~]x")]
    refused = [f"SELECT id, a {o} b AS v FROM source ORDER BY id" for o in named("Refused operators", symbols)]
    verdicts = sql_gate(queries=admitted + refused)
    assert [v["verdict"] for v in verdicts[:len(admitted)]] == ["ok"] * len(admitted), admitted
    assert [v.get("message") for v in verdicts[len(admitted):]] == [
        "transform SQL policy denied: expression is not allowed: " + q.split(", ", 1)[1].split(" AS v")[0]
        for q in refused]


def test_readme_sql_refusals_are_the_gates_messages(sql_gate):
    rows = re.findall(r'^\| `([^`]+)` \| "([^"]+)" \|$', readme_section(SQL_SECTION), re.M)
    assert len(rows) >= 5
    verdicts = sql_gate(queries=[sql for sql, _ in rows])
    assert [(sql, v.get("message")) for (sql, _), v in zip(rows, verdicts)] == rows


def test_readme_sql_block_admits_and_refuses_as_it_says(shell, tmp_path):
    docs, error = refused(shell("sql-gate"))
    assert kinds(docs) == [("run_plan_accepted", "ready")]
    assert docs[0]["artifact"]["execution_status"] == "committed"
    rows = sorted(delivered_records(tmp_path / "sql/bundle"), key=lambda r: r["id"])
    assert rows == [{"id": "1", "name": "ANN", "passed": True}, {"id": "2", "name": "BOB", "passed": False},
                    {"id": "3", "name": "CY", "passed": True}]
    assert (error["code"], error["details"]["location"], error["message"]) == (
        "INVALID_ARGUMENT", "transform.sql", "final top-level ORDER BY expression must be the output ID alias id")

    # Without ORDER BY the gate lets the query pass; the run refuses its three rows.
    _, unordered = refused(shell(None, cwd=tmp_path / "sql", script=(
        "vostrel run 'from data/rows.csv source-id-field id transform `SELECT id FROM source` export id-field id' "
        "--output unordered")))
    assert (unordered["code"], unordered["message"]) == (
        "TRANSFORM_FAILED", "multi-row transform output requires top-level ORDER BY ending in id")
    assert not (tmp_path / "sql/unordered").exists()


def test_readme_python_api_block_runs_where_the_tasks_ran(shell, tmp_path, python_package, provider_python):
    succeeded(shell("tasks"))
    root = tmp_path / "tasks"
    env = dict(os.environ, PYTHONPATH=str(python_package), _VOSTREL_PROVIDER_PYTHON=str(provider_python))
    ran = subprocess.run([sys.executable, "-c", readme_block("python-api")], cwd=root, env=env,
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    committed, refused_line = ran.stdout.splitlines()
    assert committed == "run_plan_accepted committed"
    # No plan.json there: the refusal's members, its remediation None.
    assert refused_line == ("CONSUMPTION_IO_ERROR cannot inspect training consumption plan: No such file or directory "
                            "(os error 2) None []")
    assert {r["id"] for r in delivered_records(root / "api/bundle")} == {"1", "2"}


def test_readme_repository_hooks_block_commits_clean_and_refuses_unsealed(shell, tmp_path):
    (tmp_path / ".gitconfig").write_text("[user]\n\tname = Ann\n\temail = ann@example.com\n"
                                         "[init]\n\tdefaultBranch = main\n")
    ran = shell("repository-hooks")
    assert ran.returncode == 2, ran.stderr
    out = ran.stdout.splitlines()
    assert out[-1] == "the hook refused the commit"
    init, installed = documents("\n".join(out[:-1]))
    assert (init["kind"], installed["kind"]) == ("workspace_initialized", "repository_integration_installed")
    # Git shows a hook's output on standard error: its check of the first
    # commit, its refusal of the second, then the same refusal by hand.
    hooked, *refusals = documents(ran.stderr)
    assert (hooked["kind"], hooked["artifact"]["states"][0]["clean"]) == ("repository_integration_checked", True)
    by_hook, by_hand = [d["error"] for d in refusals]
    assert by_hook == by_hand == {"code": "INVALID_REPOSITORY", "message": "bound repository workspace is not clean",
                                  "retryable": False}
    repo = tmp_path / "hooked"
    git = lambda *args: subprocess.run(["git", *args], cwd=repo, capture_output=True, text=True,
                                       env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"}).stdout
    assert git("log", "--format=%s").splitlines() == ["dataset, with vostrel's hook"]
    assert sorted(git("ls-files").splitlines()) == [
        ".agents/skills/vostrel/SKILL.md", ".githooks/pre-commit", ".github/workflows/vostrel.yml",
        ".vostrel-repository.json", "dataset.jsonl"]
    assert git("config", "core.hooksPath").strip() == ".githooks"
    assert git("status", "--porcelain").splitlines() == [" M dataset.jsonl"]

def test_readme_pipeline_example_fails_and_its_complete_form_runs(run_core, python_package, provider_python,
                                                                  tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data/events.csv").write_text("user_id,amount\nu1,5\nu2,7\nu1,3\nu3,1\n")
    env = dict(os.environ, PYTHONPATH=str(python_package), _VOSTREL_PROVIDER_PYTHON=str(provider_python))

    def pipeline():
        return subprocess.run([sys.executable, "-m", "vostrel.pipeline", "pipeline.json"], cwd=tmp_path, env=env,
                              capture_output=True, text=True)

    example = json.loads(run_core("artifact-schema", "pipeline-config").stdout)["artifact"]["example"]
    assert example["validate"] == {"quality_policy": {"inline": {}}}
    (tmp_path / "pipeline.json").write_text(json.dumps(example))
    failed = pipeline()
    assert failed.returncode == 2, failed.stdout
    error = json.loads(failed.stderr)["error"]
    assert (error["code"], error["message"]) == (
        "INVALID_PIPELINE_CONFIG", "pipeline configuration is invalid at validate/quality_policy: the core refuses "
        "it: invalid JSONL quality policy: missing field `namespace` at line 1 column 2")
    assert sorted(os.listdir(tmp_path)) == ["data", "pipeline.json"]

    # The complete configuration, in the same directory after the failure.
    (tmp_path / "pipeline.json").write_text(readme_block("pipeline"))
    done = pipeline()
    assert done.returncode == 0, done.stderr
    art = json.loads(done.stdout)["artifact"]
    delivered = tmp_path / "deliveries/user-agg-train"
    assert art["delivery"] == str(delivered)
    rows = sorted(delivered_records(delivered), key=lambda r: r["id"])
    assert [(r["id"], r["total"]) for r in rows] == [("u1", "8"), ("u2", "7"), ("u3", "1")]
    assert (tmp_path / "prepared/training.jsonl").is_file()
    status = json.loads(run_core("status", "--state", tmp_path / "workspace/.vostrel").stdout)["artifact"]
    assert status["decision"] == "clean"
    [plan] = art["consumption_plans"]
    written = json.loads(Path(plan).read_text())
    assert (Path(plan).parent, written["consumer"], written["run_dir"]) == (
        delivered, "pytorch", str(tmp_path / "runs/run-001"))


def striped(mode, period, vertical):
    """A 32x32 image of stripes, distinct per period and direction."""
    image = Image.new("RGB", (32, 32))
    for x in range(32):
        for y in range(32):
            on = ((x if vertical else y) // period) % 2
            image.putpixel((x, y), (230, 40 + 150 * on, 200 * on) if on else (20, 90, 30))
    return image.convert(mode)


def test_readme_images_of_other_channel_counts_block_seal_until_converted(run_core, shell, tmp_path):
    images = tmp_path / "images"
    for relative, mode, period, vertical in [("train/cat/0.png", "RGB", 2, True), ("train/cat/1.png", "L", 4, True),
                                             ("train/dog/0.png", "RGBA", 2, False), ("train/dog/1.png", "RGB", 8, False)]:
        (images / relative).parent.mkdir(parents=True, exist_ok=True)
        striped(mode, period, vertical).save(images / relative)

    def add_and_check(state, name):
        striped("RGB", 16, name.endswith("3.png")).save(images / name)
        out = run_core("check", "--state", state)
        assert out.returncode == 0, out.stderr
        checked = json.loads(out.stdout)["artifact"]
        report = json.loads((state / "latest.review.json").read_text())
        return checked, sorted({(f["code"], f["severity"]) for f in report["findings"]})

    state = tmp_path / "images.vostrel"
    assert run_core("init", images, "--state", state).returncode == 0
    checked, found = add_and_check(state, "train/dog/2.png")
    assert checked["decision"] == "inspect"
    assert ("UNEXPECTED_CHANNELS", "warning") in found
    sealed = run_core("seal", "--state", state, "--accept-report", checked["report_content_id"], "--message", "x")
    assert sealed.returncode == 2
    refusal = json.loads(sealed.stderr)
    assert refusal["error"]["message"] == "latest workspace review must pass before it can be sealed"
    # No way on from the refusal itself.
    assert refusal["next_actions"] == [] and "remediation" not in refusal["error"]

    # The README's conversion, run beside images/.
    converted = subprocess.run([sys.executable, "-c", readme_block("to-rgb")], cwd=tmp_path, capture_output=True,
                               text=True)
    assert converted.returncode == 0, converted.stderr
    assert {Image.open(p).mode for p in images.rglob("*.png")} == {"RGB"}
    # The old baseline still holds its warnings, even against the conversion.
    checked, found = add_and_check(state, "train/dog/2.png")
    assert checked["decision"] == "inspect" and ("UNEXPECTED_CHANNELS", "warning") in found

    # A new workspace on the converted images, as the README starts it.
    [init] = succeeded(shell("rgb-workspace"))
    fresh = tmp_path / "images-rgb.vostrel"
    assert init["artifact"]["state_dir"] == str(fresh)
    assert run_core("log", "--state", state).returncode == 0
    checked, found = add_and_check(fresh, "train/dog/3.png")
    assert (checked["decision"], found) == ("seal", [("SAMPLE_ADDED", "info")])
    sealed = run_core("seal", "--state", fresh, "--accept-report", checked["report_content_id"], "--message", "x")
    assert sealed.returncode == 0, sealed.stderr


def test_readme_status_text_is_a_member_of_the_envelope(shell, tmp_path):
    images = tmp_path / "images"
    for relative, period in [("train/cat/0.png", 2), ("train/dog/0.png", 8)]:
        (images / relative).parent.mkdir(parents=True, exist_ok=True)
        striped("RGB", period, True).save(images / relative)
    [init] = succeeded(shell(None, script="vostrel init images --state images.vostrel"))
    head = init["artifact"]["head_revision_id"]

    for clean in ("true", "false"):
        # The envelope of --format json, its artifact with one member more.
        [doc] = succeeded(shell(None, script="vostrel status --state images.vostrel --format text"))
        [plain] = succeeded(shell(None, script="vostrel status --state images.vostrel"))
        assert doc == {**plain, "artifact": {**plain["artifact"], "text": doc["artifact"]["text"]}}
        shown = shell("status-text")
        assert (shown.returncode, shown.stderr) == (0, "")
        assert shown.stdout == f"Vostrel workspace\nHEAD: {head}\nclean: {clean}\n"
        striped("RGB", 16, False).save(images / "train/dog/1.png")


def synthetic_inventory(path, count):
    """An ImageFolder inventory of `count` distinct images, as `inventory`
    writes it, without the images."""
    records, files = [], []
    for i in range(count):
        name = f"train/c{i % 2}/{i:06d}.png"
        digest = f"{i:064x}"
        phash = f"{(i * 0x9E3779B97F4A7C15) % (1 << 64):016x}"
        files.append(f'{{"content_hash":"{digest}","relative_path":"{name}","size":100}}')
        records.append(f'{{"channels":3,"content_hash":"{digest}","decode_error":null,"height":32,'
                       f'"label":"c{i % 2}","logical_path":"{i:06d}.png","media_format":"PNG","mtime_ns":1,'
                       f'"perceptual_hash":"{phash}","relative_path":"{name}","size":100,'
                       f'"snapshot":"/data/images","split":"train","width":32}}')
    order = sorted(range(count), key=lambda i: f"train/c{i % 2}/{i:06d}.png")
    summary = (f'{{"enumerated_files":{count},"failed_files":0,"findings":0,"records":{count},'
               f'"supported_files":{count},"unsupported_files":0}}')
    path.write_text(
        '{"namespace":"vostrel","adapter":"imagefolder","coverage":"all_files_v2",'
        f'"files":[{",".join(files[i] for i in order)}],"findings":[],'
        f'"records":[{",".join(records[i] for i in order)}],"root":"/data/images","schema_version":2,'
        f'"summary":{summary},"unsupported_paths":[]}}')
    return path


def test_readme_review_holds_at_most_250000_samples_of_both_sides(run_core, tmp_path):
    half = synthetic_inventory(tmp_path / "half.json", 125000)
    more = synthetic_inventory(tmp_path / "more.json", 125001)
    ok = run_core("review", f"inventory:{half}", f"inventory:{half}", "--output", tmp_path / "ok.json")
    assert ok.returncode == 0, ok.stderr
    assert json.loads(ok.stdout)["artifact"]["status"] == "pass"

    out = run_core("review", f"inventory:{more}", f"inventory:{half}", "--output", tmp_path / "over.json")
    assert out.returncode == 2, out.stdout
    error = json.loads(out.stderr)["error"]
    assert error["code"] == "REVIEW_ERROR"
    assert re.fullmatch(r"generated review failed schema validation: invalid report JSON: report array exceeds "
                        r"250000 entries at line \d+ column \d+", error["message"]), error["message"]
    assert not (tmp_path / "over.json").exists()


def test_readme_inspect_reads_past_the_record_limit(run_core, tmp_path):
    source = tmp_path / "big.jsonl"
    source.write_text("".join(f'{{"id":{i}}}\n' for i in range(250001)))
    inspected = run_core("inspect", source, "--id-field", "id")
    assert inspected.returncode == 0, inspected.stderr
    assert json.loads(inspected.stdout)["artifact"]["records"] == 250001
    init = run_core("init", source, "--id-field", "id", "--state", tmp_path / ".vostrel")
    assert init.returncode == 2
    assert json.loads(init.stderr)["error"]["message"] == "record diff exceeds 250000 records per input"


def readme_text():
    """The README with its line breaks read as spaces, as a sentence reads."""
    return " ".join((REPO / "README.md").read_text().split())


def quoted(message):
    assert f'"{message}"' in readme_text(), message
    return message


def status_table():
    """The rows of the table under "What `status` answers": (workspace, state) -> answer."""
    rows = re.findall(r"^\| (ImageFolder|keyed JSONL) \| ([^|]+) \| (.+) \|$", readme_section("What `status` answers"),
                      re.M)
    return {(kind, state.strip()): answer for kind, state, answer in rows}


def test_readme_status_table_is_what_status_answers(run_core, tmp_path):
    def doc(out):
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)

    def answer(*args):
        out = run_core("status", "--state", ".vostrel", *args, cwd=root)
        if out.returncode != 0:
            error = json.loads(out.stderr)["error"]
            assert error["code"] == "INVALID_ARGUMENT" and out.stdout == b""
            return "refused: " + re.sub(r"chg_[0-9a-f]{64}", "chg_...", error["message"]), None
        status = json.loads(out.stdout)
        actions = status["next_actions"]
        said = f"`{status['decision']}`, " + (f"next action `{actions[0]['command']}`" if actions else "no next action")
        return said, actions

    def core(*args):
        return doc(run_core(*args, "--state", ".vostrel", cwd=root))["artifact"]

    table = status_table()
    assert len(table) == 8
    seen = {}

    def expect(kind, state, *args):
        said, actions = answer(*args)
        row = table[(kind, state)]
        assert row == said or (row.startswith(said) and row[len(said):] == " of that change and changeset") or (
            row == f'refused: "{said[len("refused: "):]}"'), (kind, state, row, said)
        seen[(kind, state)] = True
        return actions

    # Keyed JSONL, through each state of a change.
    root = tmp_path / "jsonl"
    root.mkdir()
    (root / "d.jsonl").write_text('{"id":1,"n":1}\n')
    core_init = doc(run_core("init", "d.jsonl", "--id-field", "id", "--state", ".vostrel", cwd=root))
    assert core_init["kind"] == "workspace_initialized"
    expect("keyed JSONL", "clean, a change declared or not")
    (root / "d.jsonl").write_text('{"id":1,"n":2}\n')
    expect("keyed JSONL", "edited, no change declared")
    (root / "d.jsonl").write_text('{"id":1,"n":1}\n')
    change = core("changeset-begin", "--intent", "x", "--task-id", "t")["change_id"]
    expect("keyed JSONL", "clean, a change declared or not")
    (root / "d.jsonl").write_text('{"id":1,"n":2}\n')
    expect("keyed JSONL", "edited after `changeset-begin`, not staged")
    staged = core("changeset-stage", "--change", "@active")["changeset_id"]
    actions = expect("keyed JSONL", "staged, not edited since")
    assert actions[0]["args"] == ["--state", ".vostrel", "--change", change, "--changeset", staged]
    (root / "d.jsonl").write_text('{"id":1,"n":3}\n')
    actions = expect("keyed JSONL", "edited since `changeset-stage`")
    assert actions[0]["args"] == ["--state", ".vostrel", "--change", change]
    core("changeset-stage", "--change", "@active")
    expect("keyed JSONL", "staged twice")

    # ImageFolder: edited, then declared and staged, then edited again.
    root = tmp_path / "imagefolder"
    images = root / "images"
    for relative, period in [("train/cat/0.png", 2), ("train/dog/0.png", 8)]:
        (images / relative).parent.mkdir(parents=True, exist_ok=True)
        striped("RGB", period, True).save(images / relative)
    doc(run_core("init", "images", "--state", ".vostrel", cwd=root))
    expect("ImageFolder", "clean")
    striped("RGB", 16, False).save(images / "train/dog/1.png")
    assert expect("ImageFolder", "edited, a change declared and staged or not")[0]["args"] == ["--state", ".vostrel"]
    (images / "train/dog/1.png").unlink()
    change = core("changeset-begin", "--intent", "x", "--task-id", "t")["change_id"]
    striped("RGB", 16, False).save(images / "train/dog/1.png")
    expect("ImageFolder", "edited, a change declared and staged or not")
    staged = core("changeset-stage", "--change", change)["changeset_id"]
    expect("ImageFolder", "edited, a change declared and staged or not")
    # With the pair named, either kind answers for it.
    pair = ["--change", change, "--changeset", staged]
    assert answer(*pair)[0] == "`review`, next action `check`"
    striped("RGB", 16, True).save(images / "train/dog/2.png")
    assert answer(*pair)[0] == "`stage`, next action `changeset-stage`"
    assert sorted(seen) == sorted(table)


def test_readme_edit_before_staging_shows_in_record_diff(shell, tmp_path):
    succeeded(shell("quickstart"))
    docs = succeeded(shell("edit-before-staging", cwd=tmp_path / "quickstart"))
    assert kinds(docs) == [("change_declared", "edit"), ("revision_materialized", "ready"),
                           ("record_diff", "review")]
    diff = docs[-1]["artifact"]
    assert diff["summary"] == {"added": 0, "modified": 1, "moved": 0, "removed": 0, "unchanged": 2}
    assert [(c["kind"], c["before_line"], c["after_line"]) for c in diff["change_items"]] == [("modified", 2, 2)]


def test_readme_two_revisions_differ_whole_in_diff(shell, tmp_path):
    run = shell("two-revisions")
    assert run.returncode == 1 and run.stderr == "", run.stderr
    lines = run.stdout.splitlines()
    docs = [json.loads(line) for line in lines if line.startswith("{")]
    assert kinds(docs)[-1] == ("record_diff", "review")
    diff = docs[-1]["artifact"]
    assert diff["summary"] == {"added": 0, "modified": 0, "moved": 127, "removed": 1, "unchanged": 50}
    assert (diff["total_changes"], len(diff["change_items"]), diff["changes_truncated"]) == (128, 100, True)
    # Past the documents, the whole difference: one line gone.
    assert lines[len(docs):] == ["51d50", '< {"id": 50, "n": 50}']
    said = readme_text()
    assert "counts 1 record `removed` and 127 `moved`, and lists 100 of those 128 changes" in said
    assert "`change_items` lists at most 100 of them" in said


def test_readme_export_is_for_keyed_jsonl_only(run_core, tmp_path):
    images = tmp_path / "images"
    (images / "train/cat").mkdir(parents=True)
    striped("RGB", 2, True).save(images / "train/cat/0.png")
    assert run_core("init", images, "--state", tmp_path / "s").returncode == 0
    out = run_core("export", "--state", tmp_path / "s", "--output", tmp_path / "bundle", "--split", "train=1")
    error = json.loads(out.stderr)["error"]
    assert (out.returncode, error["code"]) == (2, "INVALID_ARGUMENT")
    assert error["message"] == quoted("training export requires a keyed JSONL workspace")
    assert not (tmp_path / "bundle").exists()


def test_readme_moved_and_copied_workspaces(shell, run_core, tmp_path):
    def error(out):
        assert out.returncode == 2 and out.stdout == b"", out.stdout
        found = json.loads(out.stderr)["error"]
        return found["code"], quoted(found["message"])

    project = tmp_path / "proj"
    project.mkdir()
    (project / "dataset.jsonl").write_text('{"id":"a","score":0.5}\n')
    images = project / "images/train/cat"
    images.mkdir(parents=True)
    striped("RGB", 2, True).save(images / "0.png")
    assert run_core("init", "dataset.jsonl", "--id-field", "id", "--state", ".vostrel", cwd=project).returncode == 0
    assert run_core("init", "images", "--state", "images.vostrel", cwd=project).returncode == 0

    # Copied: the copy tracks the original's file.
    copy = tmp_path / "copy"
    subprocess.run(["cp", "-a", project, copy], check=True)
    status = json.loads(run_core("status", "--state", ".vostrel", cwd=copy).stdout)["artifact"]
    assert (status["clean"], status["dataset_path"]) == (True, str(project / "dataset.jsonl"))
    assert run_core("changeset-begin", "--state", ".vostrel", "--intent", "x", "--task-id", "t",
                    cwd=copy).returncode == 0
    (copy / "dataset.jsonl").write_text('{"id":"a","score":0.9}\n')
    staged = run_core("changeset-stage", "--state", ".vostrel", "--change", "@active", cwd=copy)
    assert error(staged) == ("INVALID_ARGUMENT", "cannot stage an empty dataset changeset")
    assert json.loads(run_core("status", "--state", ".vostrel", cwd=copy).stdout)["decision"] == "clean"

    # Moved: no dataset, but the history reads.
    moved = tmp_path / "proj2"
    project.rename(moved)
    for state, refusal in [(".vostrel", ("STALE_INPUT", "workspace JSONL dataset path changed")),
                           ("images.vostrel", ("WORKSPACE_IO_ERROR", "cannot resolve workspace dataset: No such "
                                                                     "file or directory (os error 2)"))]:
        for command in (["status"], ["check"], ["changeset-begin", "--intent", "x", "--task-id", "t"]):
            assert error(run_core(*command, "--state", state, cwd=moved)) == refusal, (state, command)
        assert run_core("log", "--state", state, cwd=moved).returncode == 0
    export = ["export", "--state", ".vostrel", "--split", "train=1", "--output"]
    assert error(run_core(*export, tmp_path / "b1", cwd=moved)) == ("SOURCE_CHANGED",
                                                                      "workspace JSONL dataset path changed")
    head = json.loads(run_core("log", "--state", ".vostrel", cwd=moved).stdout)["artifact"]["revisions"][0]
    assert run_core(*export, tmp_path / "b2", "--revision", head["revision_id"], cwd=moved).returncode == 0
    moved.rename(project)
    assert json.loads(run_core("status", "--state", ".vostrel", cwd=project).stdout)["decision"] == "clean"

    # The way out, verbatim.
    docs = succeeded(shell("moved"))
    assert kinds(docs) == [("workspace_initialized", "ready"), ("workspace_initialized", "ready"),
                           ("workspace_status", "clean"), ("revision_page", "inspect")]
    assert docs[1]["artifact"]["dataset_path"] == str(tmp_path / "moved/proj2/dataset.jsonl")
    assert docs[3]["artifact"]["revisions"][0]["revision_id"] == docs[0]["artifact"]["head_revision_id"]


def test_readme_pipeline_project_moved_starts_again_with_create(python_package, provider_python, tmp_path):
    project = tmp_path / "project"
    (project / "data").mkdir(parents=True)
    (project / "data/events.csv").write_text("user_id,amount\nu1,5\nu2,7\n")
    (project / "pipeline.json").write_text(readme_block("pipeline"))
    env = dict(os.environ, PYTHONPATH=str(python_package), _VOSTREL_PROVIDER_PYTHON=str(provider_python))

    def pipeline(root):
        return subprocess.run([sys.executable, "-m", "vostrel.pipeline", "pipeline.json"], cwd=root, env=env,
                              capture_output=True, text=True)

    assert pipeline(project).returncode == 0
    moved = tmp_path / "moved"
    project.rename(moved)
    refused_run = pipeline(moved)
    assert json.loads(refused_run.stderr)["error"]["code"] == "PIPELINE_OUTPUT_CONFLICT"
    assert "a pipeline refuses its own delivery (`PIPELINE_OUTPUT_CONFLICT`)" in readme_text()
    for made in ("deliveries", "prepared", "workspace"):
        subprocess.run(["rm", "-r", moved / made], check=True)
    again = pipeline(moved)
    assert again.returncode == 0, again.stderr
    assert json.loads(again.stdout)["artifact"]["delivery"] == str(moved / "deliveries/user-agg-train")


def readme_limits():
    """The limits section: its table's rows (what, limit, message) and its prose."""
    text = (REPO / "README.md").read_text()
    section = text.split("## Limits you may meet\n", 1)[1].split("\n## ", 1)[0]
    rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in section.splitlines()
            if line.startswith("| ") and not line.startswith("| what") and "---" not in line]
    return rows, " ".join(section.split())


def test_readme_aliases_refuse_past_4096_declarations_and_explicit_identities_go_on(run_core, tmp_path):
    import blake3

    data, state = tmp_path / "data.jsonl", tmp_path / ".vostrel"
    data.write_text('{"id":1,"n":1}\n')
    assert run_core("init", data, "--id-field", "id", "--state", state).returncode == 0
    begun = run_core("changeset-begin", "--state", state, "--intent", "edit", "--task-id", "t-0")
    assert begun.returncode == 0, begun.stderr
    data.write_text('{"id":1,"n":2}\n')
    assert run_core("changeset-stage", "--state", state, "--change", "@active").returncode == 0

    declarations = state / "objects/change-declarations"
    [real] = [json.loads(p.read_text()) for p in declarations.iterdir()]

    def declare(task):
        # Stale declarations, as changes sealed long ago leave them.
        record = dict(real, base_revision_id="rev_" + "0" * 64, external_task_id=task)
        del record["change_id"]
        payload = json.dumps(record, separators=(",", ":")).encode()
        record["change_id"] = "chg_" + blake3.blake3(b"vostrel-change-declaration-v2\0" + payload).hexdigest()
        (declarations / f"{record['change_id']}.json").write_text(json.dumps(record, indent=2))

    for i in range(1, 4096):
        declare(f"t-{i}")
    aliases = ["--change", "@active", "--changeset", "@latest"]
    assert run_core("status", "--state", state, *aliases).returncode == 0
    declare("t-4096")

    rows, prose = readme_limits()
    [(what, limit, message)] = [row for row in rows if "change declarations" in row[0]]
    assert limit == "4,096"
    for args in (["changeset-stage", "--state", state, "--change", "@active"], ["status", "--state", state, *aliases],
                 ["status", "--state", state]):
        out = run_core(*args)
        assert out.returncode == 2, out.stdout
        error = json.loads(out.stderr)["error"]
        assert (error["code"], f"`{error['message']}`") == ("WORKSPACE_ERROR", message)

    # The way on the README names: the changeset's file, and the change_id it holds.
    for place in ("`.vostrel/objects/change-declarations/`", "`.vostrel/objects/changesets/`"):
        assert place in prose
    [changeset] = (state / "objects/changesets").iterdir()
    explicit = ["--change", json.loads(changeset.read_text())["change_id"], "--changeset", changeset.stem]
    assert explicit[1] == json.loads(begun.stdout)["artifact"]["change_id"]
    check = run_core("check", "--state", state, *explicit)
    assert check.returncode == 0, check.stderr
    report = json.loads(check.stdout)["artifact"]["report_content_id"]
    sealed = run_core("seal", "--state", state, *explicit, "--accept-report", report, "--message", "m")
    assert sealed.returncode == 0, sealed.stderr


def test_readme_imagefolder_walkthrough_runs_verbatim(shell, tmp_path):
    docs = succeeded(shell("imagefolder"))
    assert docs[2]["kind"] == "workspace_initialized", kinds(docs)
    *_, warnings, finding, status, blocked, checked, sealed = docs
    assert [(f["code"], sorted(f["sample_ids"])) for f in warnings["findings"]] == [
        ("EXACT_DUPLICATE_GROUP", ["train/cat/0.png", "train/dog/3.png"])]
    assert finding["finding"]["id"] == warnings["findings"][0]["id"]
    assert status["decision"] == "review"
    assert blocked["decision"] == "inspect"
    report = json.loads((tmp_path / "imagefolder/images.vostrel/latest.review.json").read_text())
    assert {f["code"] for f in report["findings"]} == {"SAMPLE_ADDED"}
    assert (checked["decision"], sealed["decision"]) == ("seal", "revision_created")


def test_readme_images_added_in_steps_seal_where_all_at_once_is_blocked(shell, run_core, tmp_path):
    succeeded(shell("imagefolder"))
    root = tmp_path / "imagefolder"
    blocked, first, first_sealed, second, second_sealed = succeeded(shell("imagefolder-steps", cwd=root))
    assert blocked["decision"] == "inspect"
    assert [(c["decision"], s["decision"]) for c, s in ((first, first_sealed), (second, second_sealed))] == [
        ("seal", "revision_created")] * 2
    # What all at once met: a warning per label, which no accepted report passes.
    root2 = tmp_path / "again"
    root2.mkdir()
    succeeded(shell("imagefolder", cwd=root2))
    images = root2 / "imagefolder"
    succeeded(shell(None, cwd=images, script="python3 image.py images/train/cat/2.png 6\n"
                                             "python3 image.py images/train/cat/3.png 7"))
    out = run_core("check", "--state", "images.vostrel", cwd=images)
    checked = json.loads(out.stdout)["artifact"]
    report = json.loads((images / "images.vostrel/latest.review.json").read_text())
    assert sorted(f["message"] for f in report["findings"] if f["severity"] == "warning") == [
        quoted("label distribution changed for cat"), "label distribution changed for dog"]
    sealed = run_core("seal", "--state", "images.vostrel", "--accept-report", checked["report_content_id"],
                      "--message", "x", cwd=images)
    assert json.loads(sealed.stderr)["error"]["message"] == quoted(
        "latest workspace review must pass before it can be sealed")


def _many_files(root, relative, count):
    """count empty files below root, named by relative.format(i)."""
    for i in range(count):
        path = root / relative.format(i)
        if i == 0 or not path.parent.exists():
            path.parent.mkdir(parents=True, exist_ok=True)
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
    return root


def _refusal(out):
    assert out.returncode == 2, out.stdout
    return json.loads(out.stderr)["error"]["message"]


def _limit_records(run_core, tmp_path):
    source = tmp_path / "big.jsonl"
    source.write_text("".join(f'{{"id":{i}}}\n' for i in range(250001)))
    return [_refusal(run_core("init", source, "--id-field", "id", "--state", tmp_path / ".vostrel"))]


def _limit_inspected(text):
    def made(run_core, tmp_path):
        source = tmp_path / "d.jsonl"
        source.write_text(text)
        return [_refusal(run_core("inspect", source, "--id-field", "id"))]
    return made


def _limit_snapshot(run_core, tmp_path):
    root = _many_files(tmp_path / "files", "f/{0}.bin", 250001)
    return [_refusal(run_core("snapshot", root, "--output", tmp_path / "m.json"))]


def _limit_inventory(run_core, tmp_path):
    root = _many_files(tmp_path / "images", "train/cat/{0}.png", 250001)
    return [_refusal(run_core("inventory", root, "--output", tmp_path / "i.json")),
            _refusal(run_core("init", root, "--state", tmp_path / "s"))]


def _limit_review_images(run_core, tmp_path):
    half = synthetic_inventory(tmp_path / "half.json", 125000)
    more = synthetic_inventory(tmp_path / "more.json", 125001)
    return [_refusal(run_core("review", f"inventory:{more}", f"inventory:{half}", "--output", tmp_path / "r.json"))]


def _limit_hub_path(run_core, tmp_path):
    from hub_server import HubServer
    server = HubServer()
    try:
        server.state.revisions["main"] = "0123456789abcdef0123456789abcdef01234567"
        server.state.files = {"d" * 256 + "/x.csv": b"b\n"}
        env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "HF_ENDPOINT": server.url}
        return [_refusal(run_core("hf-import-plan", "acme/data", "--output", tmp_path / "out", "--plan",
                                  tmp_path / "plan.json", env=env))]
    finally:
        server.close()


# Each row of the limits table, by the start of its first cell: how a real refusal is made.
LIMIT_CASES = {
    "records in one JSONL state": _limit_records,
    "bytes in one JSONL line": _limit_inspected('{"id":1,"x":"' + "a" * 16777216 + '"}\n'),
    "bytes in one field name": _limit_inspected('{"id":1,"' + "f" * 1025 + '":1}\n'),
    "distinct top-level field names": _limit_inspected(
        "".join(f'{{"id":{i},"f{i}":1}}\n' for i in range(10001))),
    "files in one snapshot": _limit_snapshot,
    "files in one inventory": _limit_inventory,
    "images in one ImageFolder review": _limit_review_images,
    "bytes in one name of a Hub path": _limit_hub_path,
}
# Held elsewhere: the declarations by the alias test above; the Hub's speed
# floors (a minute, and 380 seconds) by the dripping-server tests of the
# short-floor build. Not made in seconds: an export's 8 GiB source (a sparse
# file is a changed dataset before it is a large one), and a report list past
# 250000 entries besides its samples.
LIMITS_ELSEWHERE = ("change declarations in one workspace", "speed of a Hub answer", "bytes of the JSONL dataset",
                    "entries in any other list")


def _row(start):
    rows, _ = readme_limits()
    [row] = [r for r in rows if r[0].startswith(start)]
    return row


def test_readme_limits_table_rows_are_each_held():
    rows, _ = readme_limits()
    starts = list(LIMIT_CASES) + list(LIMITS_ELSEWHERE)
    assert sorted(next(s for s in starts if r[0].startswith(s)) for r in rows) == sorted(starts)


@pytest.mark.parametrize("start", list(LIMIT_CASES))
def test_readme_limits_table_gives_the_programs_messages(run_core, tmp_path, start):
    _, _, cell = _row(start)
    said = re.findall(r"`([^`]+)`", cell)
    patterns = [re.sub(r"\bPATH\b", ".+", re.sub(r"\bN\b", r"\\d+", re.escape(s))) for s in said]
    made = LIMIT_CASES[start](run_core, tmp_path)
    # Each refusal holds one of the row's texts, and each text is met.
    assert all(any(re.search(p, m) for p in patterns) for m in made), (said, made)
    assert all(any(re.search(p, m) for m in made) for p in patterns), (said, made)
