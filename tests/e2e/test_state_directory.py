"""docs/state-directory.md describes every file and folder that a session of
the commands leaves: two workspaces taken through their whole life cycle,
a patch applied and undone, an export, a consumption plan, a run executed
and delivered, and a pipeline configuration created and updated."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image

from test_control_plane import ROWS, TASK
from test_workspace import ok_doc

REPO = Path(__file__).resolve().parents[2]
DOC = REPO / "docs" / "state-directory.md"
ROOT_LABELS = ("<state>", "<root>", "<output>", "<bundle>", "<parent>")
POLICY = {"namespace": "vostrel", "schema_version": 1, "adapter": "jsonl", "mode": "full",
          "fields": {"n": {"types": ["number"], "maximum": 5, "required": True}}}


def described():
    """The path patterns of the document: backticked texts that start with a
    root label; any other <placeholder> stands for one name or part of one."""
    patterns = []
    for text in re.findall(r"`(<[a-z]+>[^`]*)`", DOC.read_text()):
        if not text.startswith(ROOT_LABELS):
            continue  # a placeholder in prose
        label, rest = text.split(">", 1)
        pieces = re.split(r"(<[a-z_-]+>)", rest)
        body = "".join("[^/]+" if re.fullmatch(r"<[a-z_-]+>", p) else re.escape(p) for p in pieces)
        patterns.append(re.compile(re.escape(label + ">") + body))
    return patterns


def below(path):
    """path and everything below it, directories with a final slash."""
    yield path, True
    for parent, dirs, files in os.walk(path):
        for name in dirs:
            yield Path(parent, name), True
        for name in files:
            yield Path(parent, name), False


def image(path, period):
    pixels = bytes(255 * (((x >> period) + (y >> period)) % 2) for y in range(64) for x in range(64))
    Image.frombytes("L", (64, 64), pixels).convert("RGB").save(path)


def workspace_session(run_core, w):
    """A keyed JSONL workspace with a policy, a patch applied and undone and
    another one sealed, its export and a consumption plan; an ImageFolder
    workspace checked and sealed."""
    def core(*args):
        return ok_doc(run_core(*args))

    data, state = w / "data.jsonl", w / "state"
    data.write_bytes(b'{"id":1,"n":1}\n{"id":2,"n":2}\n{"id":3,"n":3}\n')
    (w / "policy.json").write_text(json.dumps(POLICY))
    core("init", data, "--id-field", "id", "--policy", w / "policy.json", "--state", state)
    core("changeset-begin", "--state", state, "--intent", "rescore", "--task-id", "t-1")
    data.write_bytes(b'{"id":1,"n":1}\n{"id":2,"n":9}\n{"id":3,"n":3}\n')
    core("changeset-stage", "--state", state, "--change", "@active")
    checked = core("check", "--state", state, "--change", "@active", "--changeset", "@latest")["artifact"]
    core("review-plan", "--state", state, "--change", "@active", "--changeset", "@latest")
    report = state / "latest.review.json"
    finding = {f["code"]: f["id"] for f in core("findings", report)["findings"]}["JSONL_POLICY_RANGE"]
    pair = ["--state", state, "--change", checked["change_id"], "--changeset", checked["changeset_id"]]

    def patch(value, request):
        core("patch-draft", report, finding, *pair, "--after-json", value, "--output", request)
        patch_id = core("patch-preview", request, report, *pair)["artifact"]["patch_id"]
        return core("patch-apply", request, report, *pair, "--accept-patch", patch_id)["artifact"]

    core("patch-undo", patch("4", w / "undone.json")["undo_id"], "--state", state)
    fixed = ["--state", state, "--change", "@active", "--changeset", patch("3", w / "kept.json")["changeset_id"]]
    report_id = core("check", *fixed)["artifact"]["report_content_id"]
    core("seal", *fixed, "--accept-report", report_id, "--message", "rescore 2")
    core("status", "--state", state)
    core("export", "--state", state, "--output", w / "bundle", "--split", "train=9", "--split", "val=1")
    core("consume-plan", w / "bundle/vostrel.bundle.json", "--split", "train", "--consumer", "python",
         "--run-id", "r-1", "--output", w / "runs/r-1", "--plan", w / "train.consume.json")

    images, istate = w / "images", w / "istate"
    for split, label, period in [("train", "cat", 1), ("train", "dog", 2), ("val", "cat", 3)]:
        (images / split / label).mkdir(parents=True)
        image(images / split / label / f"{period}.png", period)
    core("init", images, "--state", istate)
    image(images / "train/dog/2.png", 4)
    report_id = core("check", "--state", istate)["artifact"]["report_content_id"]
    core("review-plan", "--state", istate)
    core("seal", "--state", istate, "--accept-report", report_id, "--message", "redraw a dog")
    return {"<state>": [state, istate], "<bundle>": [w / "bundle"], "<parent>": [w]}


def control_plane_session(run_core, python_package, provider_python, w):
    """`vostrel run` planned and executed with a consumption, and a pipeline
    configuration created and then updated."""
    env = {k: v for k, v in os.environ.items() if k != "VOSTREL_STRICT"}
    env.update(PYTHONPATH=str(python_package), _VOSTREL_PROVIDER_PYTHON=str(provider_python))

    def entry(cwd, *args):
        out = subprocess.run([sys.executable, *map(str, args)], cwd=cwd, env=env, capture_output=True)
        assert out.returncode == 0, out.stderr.decode()
        return json.loads(out.stdout)["artifact"]

    root = w / "project"
    (root / "data").mkdir(parents=True)
    (root / "data" / "rows.csv").write_text(ROWS)
    art = entry(root, "-m", "vostrel", "run", TASK, "--yes", "--consume", "--consumer", "python", "--run-id",
                "t-1", "--run-dir", "runs/t-1")
    area = root / ".vostrel/runs" / art["intent_id"] / "workspace"
    (attempt_state,) = (area / "attempts").glob("*/state")

    pipe = w / "pipeline"
    (pipe / "data").mkdir(parents=True)
    (pipe / "data" / "events.csv").write_text("user_id,amount\nu1,5\nu2,7\nu1,3\n")
    config = json.loads(run_core("artifact-schema", "pipeline-config").stdout)["artifact"]["example"]
    config["validate"] = {}
    (pipe / "pipeline.json").write_text(json.dumps(config))
    entry(pipe, "-m", "vostrel.pipeline", pipe / "pipeline.json")
    (pipe / "data" / "events.csv").write_text("user_id,amount\nu1,5\nu2,7\nu4,2\n")
    config["target"]["mode"] = "update"
    (pipe / "pipeline.json").write_text(json.dumps(config))
    entry(pipe, "-m", "vostrel.pipeline", pipe / "pipeline.json")

    deliveries = [root / "bundle", pipe / config["delivery"]["output"]]
    state = pipe / config["target"]["state"]
    return {"<root>": [root], "<state>": [attempt_state, state], "<output>": deliveries,
            "<bundle>": [d / "bundle" for d in deliveries], "<parent>": [root, state.parent, deliveries[1].parent]}


@pytest.fixture
def session(run_core, python_package, provider_python, tmp_path):
    roots = workspace_session(run_core, tmp_path)
    for label, paths in control_plane_session(run_core, python_package, provider_python, tmp_path).items():
        roots.setdefault(label, []).extend(paths)
    return roots


def test_every_path_a_session_leaves_is_described(session):
    patterns = described()
    # Each path under the name it has below every root that holds it.
    found = {}
    for label, roots in session.items():
        if label == "<parent>":
            continue
        for root in roots:
            # A run root is the user's project: runs write only its `.vostrel`.
            start = root / ".vostrel" if label == "<root>" else root
            for path, is_dir in below(start):
                relative = "" if path == root else path.relative_to(root).as_posix() + ("/" if is_dir else "")
                found.setdefault(path, []).append(label + "/" + relative)
    # Beside outputs and states the commands leave only dot-named entries.
    for parent in session["<parent>"]:
        for entry in parent.iterdir():
            if entry.name.startswith(".") and entry not in found:
                found[entry] = ["<parent>/" + entry.name + ("/" if entry.is_dir() else "")]

    missing = sorted(names[0] for names in found.values()
                     if not any(p.fullmatch(n) for n in names for p in patterns))
    assert not missing, "not described in docs/state-directory.md:\n" + "\n".join(missing)
    assert len(found) > 80  # the walk saw the whole session
