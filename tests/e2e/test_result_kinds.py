"""The `kind` of every command's success document, one row per command and,
where the kind depends on it, per mode; each row reaches that success on a
small fixture of the suite. Its top-level members are those the README's
table gives for the command."""
import json
from functools import cached_property

import pytest

import test_consume as consume
import test_hub as hf
import test_prepare as prepare
import test_run as run_task
import test_transform as transform
import test_views as views
from test_hub import hub  # noqa: F401 (fixture)
from test_inventory import dataset as media
from test_patch import PATCHED, Staged
from test_readme import EVERY_OTHER, readme_top_level_members
from test_repository import git
from test_review import finding, write_report
from test_run import root  # noqa: F401 (fixture)
from test_snapshot import make_tree
from test_workspace import dataset, head, ok_doc  # noqa: F401 (fixture)


class Scene:
    """What the rows run on, each piece made on first use in the test's own directory."""

    def __init__(self, request, tmp_path):
        self.request = request
        self.tmp = tmp_path
        self.last = None  # the command run last, whose document a row returns
        run_core = request.getfixturevalue("run_core")

        def run(command, *args, **options):
            self.last = command
            return run_core(command, *args, **options)

        self.run = run

    def ok(self, *args, **options):
        return ok_doc(self.run(*args, **options))

    def fixture(self, name):
        return self.request.getfixturevalue(name)

    def dir(self, name):
        path = self.tmp / name
        path.mkdir()
        return path

    # A keyed JSONL workspace, and a change declared on it.
    def init(self):
        data = self.tmp / "data.jsonl"
        data.write_bytes(views.SOURCE)
        return self.ok("init", data, "--id-field", "id", "--state", self.tmp / "state")

    @cached_property
    def jsonl(self):
        self.init()
        return self.tmp / "data.jsonl", self.tmp / "state"

    def begin(self):
        return self.ok("changeset-begin", "--state", self.jsonl[1], "--intent", "edit", "--task-id", "t-1")

    def stage(self):
        self.begin()
        data, state = self.jsonl
        data.write_bytes(views.SOURCE.replace(b'"n": 1}', b'"n": 11}', 1))
        return self.ok("changeset-stage", "--state", state, "--change", "@active")

    # A staged change with a failing review (the patch commands' ground) and one
    # with a passing review, ready to seal.
    @cached_property
    def patch(self):
        return Staged(self.run, self.tmp / "patch")

    @cached_property
    def passing(self):
        staged = Staged(self.run, self.tmp / "passing", edited=PATCHED)
        return staged, self.ok("check", *staged.pair())["artifact"]["report_content_id"]

    def seal(self, *extra):
        staged, report = self.passing
        return self.ok("seal", *staged.pair(), "--accept-report", report, *extra)

    def commit(self):
        state = self.passing[0].state
        base = head(state)
        child = self.seal("--detached")["artifact"]["revision_id"]
        return self.ok("seal", "--state", state, "--commit-revision", child, "--expected-head", base)

    def applied(self):
        return ok_doc(self.patch.apply(*self.patch.prepared("--after-json", "4")))

    # A training bundle and a consumption plan of one of its splits.
    def bundle(self):
        return consume.export_bundle(self.run, self.dir("bundle"))[1]

    def consume_plan(self):
        return ok_doc(consume.plan(self.run, self.bundle(), self.tmp))

    # Media, a review report, a snapshot manifest.
    def inventory(self):
        media(self.dir("media"))
        return self.ok("inventory", self.tmp / "media", "--output", self.tmp / "inventory.json")

    @cached_property
    def report(self):
        return write_report(self.tmp / "report.json", [finding("SAMPLE_ADDED", ids=["a"])])

    def snapshot(self):
        make_tree(self.tmp / "tree", {"a.txt": b"a"})
        return self.ok("snapshot", self.tmp / "tree", "--output", self.tmp / "manifest.json")

    @cached_property
    def manifest(self):
        self.snapshot()
        return self.tmp / "manifest.json"

    # Preparation, transform and Hub import plans.
    def prepare_plan(self):
        work = self.dir("prepare")
        (work / "data.csv").write_text(prepare.CSV)
        (work / "recipe.json").write_text(json.dumps(prepare.RECIPE))
        return ok_doc(prepare.plan(self.run, work))

    def transform_plan(self):
        (self.tmp / "events.csv").write_bytes(transform.CSV)
        events = f"events={self.tmp / 'events.csv'}"
        return ok_doc(transform.plan(self.run, self.fixture("provider_python"), self.tmp, events))

    @cached_property
    def hub_env(self):
        return hf.hub_env(self.tmp, self.fixture("hub").url)

    def hf_plan(self):
        return ok_doc(hf.plan(self.run, self.tmp, self.hub_env))

    # Run plans, in the directory of a task's source.
    def run_plan(self, *extra):
        return ok_doc(run_task.plan(self.run, self.fixture("root"), *extra, env=run_task.clean_env()))

    def resume(self, plan):
        art = plan["artifact"]
        return self.ok("run", "--resume", art["attempt_id"], "--accept-plan", art["plan_id"], cwd=self.fixture("root"))

    def delivered_plan(self):
        """A safe plan whose output has since become the committed delivery of its intent."""
        plan = self.run_plan()
        run_task.commit_delivery(self.fixture("root"), plan["artifact"]["intent_id"])
        return plan

    def install(self):
        root = self.dir("repo")
        git(root, "init", "-q")
        return self.ok("repository-install", "--root", root)

    def repository_check(self):
        self.install()
        return self.ok("repository-check", "--root", self.tmp / "repo")


def next_args(doc, command):
    """The arguments of the document's one next action, which runs the given command."""
    [action] = doc["next_actions"]
    assert action["command"] == command
    return action["args"]


# (command, mode, kind of the success document, how the scene reaches that success)
KINDS = [
    ("agent-skill", "", "agent_skill_created", lambda s: s.ok("agent-skill", "--output", s.tmp / "SKILL.md")),
    ("artifact-schema", "listing", "artifact_schema_catalog", lambda s: s.ok("artifact-schema")),
    ("artifact-schema", "one schema", "artifact_schema", lambda s: s.ok("artifact-schema", "subset-view")),
    ("capabilities", "", "capabilities", lambda s: s.ok("capabilities")),
    ("changeset-begin", "", "change_declared", lambda s: s.begin()),
    ("changeset-stage", "", "changeset_staged", lambda s: s.stage()),
    ("check", "", "workspace_checked", lambda s: s.ok("check", *s.patch.pair())),
    ("consume-info", "", "training_consumption_info",
     lambda s: s.ok("consume-info", *next_args(s.consume_plan(), "consume-info"))),
    ("consume-plan", "", "training_consumption_planned", lambda s: s.consume_plan()),
    ("describe", "catalogue", "command_catalog", lambda s: s.ok("describe")),
    ("describe", "one command", "command_descriptor", lambda s: s.ok("describe", "seal")),
    ("explain", "", "compact_summary", lambda s: s.ok("explain", s.report)),
    ("export", "", "training_bundle_created",
     lambda s: s.ok("export", "--state", s.jsonl[1], "--output", s.tmp / "out", "--split", "train=1")),
    ("export-info", "", "training_bundle_info", lambda s: s.ok("export-info", s.bundle(), "--verify")),
    ("finding", "", "finding", lambda s: s.ok("finding", s.report, s.ok("findings", s.report)["findings"][0]["id"])),
    ("findings", "", "finding_page", lambda s: s.ok("findings", s.report)),
    ("hf-import-apply", "", "hugging_face_import_applied",
     lambda s: s.ok("hf-import-apply", *next_args(s.hf_plan(), "hf-import-apply"), env=s.hub_env)),
    ("hf-import-plan", "", "hugging_face_import_planned", lambda s: s.hf_plan()),
    ("init", "keyed JSONL", "workspace_initialized", lambda s: s.init()),
    ("init", "image folder", "workspace_initialized",
     lambda s: s.ok("init", s.fixture("dataset"), "--state", s.tmp / "images")),
    ("inspect", "", "dataset_inspection", lambda s: s.ok("inspect", s.jsonl[0], "--id-field", "id")),
    ("inventory", "", "inventory_created", lambda s: s.inventory()),
    ("locate", "", "finding_locations",
     lambda s: s.ok("locate", s.patch.report, s.patch.findings["JSONL_POLICY_RANGE"], *s.patch.pair())),
    ("log", "", "revision_page", lambda s: s.ok("log", "--state", s.jsonl[1])),
    ("materialize", "", "revision_materialized",
     lambda s: s.ok("materialize", head(s.jsonl[1]), "--output", s.tmp / "copy.jsonl", "--state", s.jsonl[1])),
    ("patch-apply", "", "jsonl_patch_applied", lambda s: s.applied()),
    ("patch-draft", "", "jsonl_patch_request_drafted", lambda s: s.patch.draft("--after-json", "4")[1]),
    ("patch-preview", "", "jsonl_patch_preview", lambda s: s.patch.preview(s.patch.draft("--after-json", "4")[0])),
    ("patch-undo", "", "jsonl_patch_undone", lambda s: ok_doc(s.patch.undo(s.applied()["artifact"]["undo_id"]))),
    ("prepare-apply", "", "prepare_applied",
     lambda s: s.ok("prepare-apply", *next_args(s.prepare_plan(), "prepare-apply"))),
    ("prepare-plan", "", "prepare_planned", lambda s: s.prepare_plan()),
    ("record-diff", "", "record_diff", lambda s: s.ok("record-diff", s.jsonl[0], s.jsonl[0], "--id-field", "id")),
    ("repository-check", "", "repository_integration_checked", lambda s: s.repository_check()),
    ("repository-install", "", "repository_integration_installed", lambda s: s.install()),
    ("review", "", "review_created",
     lambda s: s.ok("review", s.fixture("dataset"), s.fixture("dataset"), "--output", s.tmp / "review.json")),
    ("review-plan", "", "remediation_plan_created", lambda s: s.ok("review-plan", *s.patch.pair())),
    ("run", "new plan", "run_plan_accepted", lambda s: s.run_plan()),
    ("run", "new plan, strict", "run_plan_ready", lambda s: s.run_plan("--strict")),
    ("run", "resume", "run_plan_accepted", lambda s: s.resume(s.run_plan())),
    ("run", "resume, unconfirmed replacement", "run_plan_ready", lambda s: s.resume(s.delivered_plan())),
    ("seal", "", "dataset_sealed", lambda s: s.seal()),
    ("seal", "detached", "dataset_sealed", lambda s: s.seal("--detached")),
    ("seal", "head commit", "workspace_head_committed", lambda s: s.commit()),
    ("snapshot", "", "snapshot_created", lambda s: s.snapshot()),
    ("snapshot-diff", "", "manifest_diff", lambda s: s.ok("snapshot-diff", s.manifest, s.manifest)),
    ("snapshot-info", "", "snapshot_info", lambda s: s.ok("snapshot-info", s.manifest)),
    ("status", "", "workspace_status", lambda s: s.ok("status", "--state", s.jsonl[1])),
    ("status", "text", "workspace_status", lambda s: s.ok("status", "--state", s.jsonl[1], "--format", "text")),
    ("transform-apply", "", "transform_applied",
     lambda s: ok_doc(transform.apply(s.run, s.fixture("provider_python"), s.transform_plan()))),
    ("transform-info", "", "transform_info", lambda s: s.ok("transform-info", s.transform_plan()["artifact"]["plan"])),
    ("transform-plan", "", "transform_planned", lambda s: s.transform_plan()),
    ("tutorial", "", "tutorial_completed", lambda s: s.ok("tutorial", s.tmp / "demo")),
    ("view-check", "", "subset_view_checked",
     lambda s: s.ok("view-check", "--state", s.jsonl[1], "--recipe", views.write_recipe(s.tmp / "recipe.json"))),
]


# The README's row of a mode whose members differ from the command's other modes.
README_ROWS = {("describe", "one command"): "describe COMMAND"}


@pytest.mark.parametrize("command, mode, kind, reach", KINDS,
                         ids=[f"{c} ({m})" if m else c for c, m, _, _ in KINDS])
def test_success_document_kind_and_members(request, tmp_path, command, mode, kind, reach):
    scene = Scene(request, tmp_path)
    doc = reach(scene)
    assert (scene.last, doc["kind"]) == (command, kind), f"{command} {mode}".strip()
    rows = readme_top_level_members()
    named, more = rows.get(README_ROWS.get((command, mode), command), rows[EVERY_OTHER])
    assert named <= set(doc) and len(doc) == len(named) + more, (sorted(doc), sorted(named), more)


def test_every_catalogue_command_has_a_row(run_core):
    listed = {c["name"] for c in ok_doc(run_core("describe"))["commands"]}
    rows = {command for command, *_ in KINDS}
    assert rows == listed, f"commands without a row: {sorted(listed - rows)}, rows of none: {sorted(rows - listed)}"
    # And the README's table names only those commands and modes.
    named = set(readme_top_level_members()) - {EVERY_OTHER}
    assert named <= listed | set(README_ROWS.values()), sorted(named - listed)
