"""Another process at the names the control plane puts beside the user's
files: a delivery's stage moved away and replaced just before it is
published, the dataset's swap slot replaced between its filling and the
exchange, slot names of the pipeline's own process made before it starts.
What is published or put in the dataset's place is only ever what this
process made and proved; what the other process put there stays, and
nothing of the user's is lost."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from test_second_writer import UPPER, config, delivered_rows, env, head, pipeline, project

pytestmark = pytest.mark.python_side

__all__ = ["env", "project"]  # fixtures

# Before the stage is published (once the output has been checked), or at
# the very exchange or rename that publishes it, the stage is moved to
# "moved" and another directory, or a link, takes its name.
SWAP_STAGE = '''
import os
from vostrel import _files
from vostrel.control import delivery
WHEN, WITH = {when!r}, {with_!r}
done = []
def swap(dir_fd, stage):
    if done or ".vostrel-stage-" not in stage:
        return
    done.append(1)
    os.rename(stage, "moved", src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    if WITH == "link":
        os.symlink("elsewhere", stage, dir_fd=dir_fd)
    else:
        os.mkdir(stage, dir_fd=dir_fd)
        fd = os.open(stage, os.O_RDONLY | os.O_DIRECTORY, dir_fd=dir_fd)
        with open(os.open("theirs", os.O_WRONLY | os.O_CREAT, dir_fd=fd), "w") as f:
            f.write("theirs")
        os.close(fd)
check = delivery.Target.check_in_place
def check_in_place(self):
    check(self)
    if WHEN == "before publication":
        swap(self.parent_fd, self.stages.name())
delivery.Target.check_in_place = check_in_place
for name in ("exchange_at", "rename_new_at"):
    def wrapped(dir_fd, a, b, real=getattr(_files, name), name=name):
        if WHEN == "at the " + name.split("_")[0]:
            swap(dir_fd, a)
        return real(dir_fd, a, b)
    setattr(_files, name, wrapped)
'''


def stage_swapped_and_refused(done, out, code):
    assert done.returncode == 2 and done.stdout == b"", done.stderr
    error = json.loads(done.stderr)["error"]
    assert error["code"] == code and "was moved or replaced while the delivery to" in error["message"], error
    assert error["message"].endswith("everything is back as it was, and nothing was published")
    [stage] = [p for p in out.parent.iterdir() if ".vostrel-stage-" in p.name]
    return stage


@pytest.mark.parametrize("when, with_, first", [
    ("before publication", "dir", False),
    ("before publication", "link", False),
    ("at the exchange", "dir", False),
    ("at the exchange", "link", False),
    ("before publication", "dir", True),
    ("at the rename", "dir", True),
    ("at the rename", "link", True),
])
def test_a_stage_replaced_before_publication_is_never_published(env, project, run_core, when, with_, first):
    out = project / "deliveries/agg"
    (project / "deliveries/elsewhere").mkdir()
    (project / "deliveries/elsewhere/kept").write_text("kept")
    if first:
        os.rename(out, project / "delivered-before")
        before = None
    else:
        before = out.stat().st_ino, (out / ".vostrel-commit.json").read_bytes()
    done = pipeline(env, project, config(UPPER, "update"), SWAP_STAGE.format(when=when, with_=with_))
    stage = stage_swapped_and_refused(done, out, "INVALID_PIPELINE_CONFIG")
    # What the other process put at the stage's name stays, and is nowhere else.
    if with_ == "link":
        assert os.readlink(stage) == "elsewhere"
    else:
        assert sorted(os.listdir(stage)) == ["theirs"]
    assert sorted(os.listdir(project / "deliveries/elsewhere")) == ["kept"]
    # The output is as it was: the previous delivery, or nothing.
    if before is None:
        assert not os.path.lexists(out)
    else:
        assert (out.stat().st_ino, (out / ".vostrel-commit.json").read_bytes()) == before
    # Once the other process is gone, its entry with it, the next run delivers.
    stage.unlink() if with_ == "link" else (os.unlink(stage / "theirs"), os.rmdir(stage))
    again = pipeline(env, project, config(UPPER, "update"))
    assert again.returncode == 0, again.stderr
    assert all(r["name"] == r["name"].upper() for r in delivered_rows(out))


def test_a_runs_stage_replaced_before_publication_is_never_published(env, tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "rows.csv").write_text("id,name,score\n1, ann ,7\n2,bob,3\n")
    task = "from data/rows.csv source-id-field id prepare trim name export id-field id"
    hook = SWAP_STAGE.format(when="at the exchange", with_="dir") + textwrap.dedent('''
        from vostrel._core import core_environment, core_executable
        from vostrel.control.execute import run_command
        sys.exit(run_command(core_executable(), sys.argv[1:], core_environment()))
    ''')
    command = [task, "--yes", "--output", "out/agg"]
    first = pipeline_free_run(env, tmp_path, "", command)
    assert first.returncode == 0, first.stderr
    (tmp_path / "out/elsewhere").mkdir()
    marker = (tmp_path / "out/agg/.vostrel-commit.json").read_bytes()
    done = pipeline_free_run(env, tmp_path, hook, command)
    stage = stage_swapped_and_refused(done, tmp_path / "out/agg", "RUN_PATH_INVALID")
    assert sorted(os.listdir(stage)) == ["theirs"]
    assert (tmp_path / "out/agg/.vostrel-commit.json").read_bytes() == marker


def pipeline_free_run(env, root, hook, args):
    code = "import sys\n" + hook if hook else textwrap.dedent('''
        import sys
        from vostrel._core import core_environment, core_executable
        from vostrel.control.execute import run_command
        sys.exit(run_command(core_executable(), sys.argv[1:], core_environment()))
    ''')
    return subprocess.run([sys.executable, "-c", code, *args], cwd=root, env=env, capture_output=True, timeout=300)


# Just before the exchange (or, with "exchange", at the exchange itself,
# after the slot was checked), the swap slot is replaced by another file, or
# by a link to a file outside the project.
SWAP_SLOT = '''
import os
from vostrel import _files, pipeline
WITH = {with_!r}
def replace(dir_fd, slot):
    os.rename(slot, "moved-slot", src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    if WITH == "link":
        os.symlink({outside!r}, slot, dir_fd=dir_fd)
    else:
        with open(os.open(slot, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=dir_fd), "wb") as f:
            f.write(b'{{"id":"0","label":"x","name":"not the transform\\'s"}}\\n')
put = pipeline.Dataset.put
def replacing_put(self, expected):
    replace(self.parent, self.slot)
    return put(self, expected)
pipeline.Dataset.put = replacing_put
'''


@pytest.mark.parametrize("with_", ["file", "link"])
def test_a_swap_slot_replaced_before_the_exchange_is_never_put_in(env, project, run_core, tmp_path, with_):
    state = project / "workspace/.vostrel"
    dataset = project / "prepared/training.jsonl"
    outside = tmp_path / "outside.jsonl"
    outside.write_bytes(b'{"id":"0","label":"x","name":"outside"}\n')
    before, before_head = dataset.read_bytes(), head(run_core, state)
    done = pipeline(env, project, config(UPPER, "update"), SWAP_SLOT.format(with_=with_, outside=str(outside)))
    assert done.returncode == 2, done.stderr
    error = json.loads(done.stderr)["error"]
    assert error["code"] == "PIPELINE_EXECUTION_FAILED"
    assert "is not the file this pipeline put there: another process made or replaced it" in error["message"]
    # The dataset is a regular file with HEAD's bytes; HEAD did not move.
    assert not dataset.is_symlink() and dataset.read_bytes() == before
    assert head(run_core, state) == before_head
    assert outside.read_bytes() == b'{"id":"0","label":"x","name":"outside"}\n'
    [slot] = [p for p in dataset.parent.iterdir() if ".vostrel-swap-" in p.name]
    assert slot.is_symlink() if with_ == "link" else b"not the transform" in slot.read_bytes()


def test_slot_names_of_the_pipelines_own_process_made_before_it_starts_are_left_alone(env, project, run_core):
    """Names of the slot's shape for this process's id, made by someone
    else as the pipeline starts, are not a killed update's to recover."""
    dataset = project / "prepared/training.jsonl"
    hook = '''
import os
for tail in ("", "-x"):
    with open(f"prepared/.training.jsonl.vostrel-swap-{os.getpid()}{tail}", "wb") as f:
        f.write(b'{"id":"0","label":"x","name":"planted"}\\n')
'''
    done = pipeline(env, project, config(UPPER, "update"), hook)
    assert done.returncode == 0, done.stderr
    rows = [json.loads(line) for line in dataset.read_text().splitlines()]
    assert len(rows) == 300 and all(r["name"] == r["name"].upper() for r in rows)
    planted = [p for p in dataset.parent.iterdir() if ".vostrel-swap-" in p.name]
    assert len(planted) == 2 and all(b"planted" in p.read_bytes() for p in planted)
