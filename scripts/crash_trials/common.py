"""What the groups of crash trials share: the command line's settings,
running the core, reading what a killed or stopped command left (a
delivery, an error document, hidden names), killing and stopping a command
at random, the second writer's saves, and Project, a user's project driven
through the package as installed."""

import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# The runner's command line: [build-dir] [trials-per-command].
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "build"
TRIALS = int(sys.argv[2]) if len(sys.argv) > 2 else 30
EXE = str(BUILD / "vostrel-core")


# The task of the runs the trials kill, stop or race: a preparation, a
# transform through the provider and an export.
TASK = ("from data/rows.csv source-id-field id prepare trim name "
        "transform `SELECT id, name, score FROM source ORDER BY id` export id-field id")


def run(args, env=None):
    result = subprocess.run(args, capture_output=True, env=env)
    if result.returncode != 0:
        raise SystemExit(f"crash-trials: {' '.join(args)} failed: {result.stderr.decode()}")
    return result


def visible(directory):
    return sorted(p.name for p in directory.iterdir() if not p.name.startswith("."))


def hidden(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.startswith("."))


def provider_python(root, packages=REPO / "python"):
    """An interpreter that runs the provider as the core starts it (-I, an
    empty environment), through a .pth file naming this interpreter's
    packages and the directory of the vostrel package (the repository's by
    default)."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True)
    python = root / "bin" / "python"
    purelib = run([str(python), "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"])
    (Path(purelib.stdout.decode().strip()) / "vostrel-crash-trials.pth").write_text(
        f"{sysconfig.get_paths()['purelib']}\n{packages}\n")
    return python


def providers_run_by(python):
    """The live provider processes started with this interpreter."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0") if entry.name.isdigit() else []
        except OSError:
            continue
        if argv[:4] == [str(python).encode(), b"-I", b"-m", b"vostrel.providers.duckdb"]:
            found.append(int(entry.name))
    return found


def no_provider_within(python, seconds):
    end = time.monotonic() + seconds
    while providers_run_by(python) and time.monotonic() < end:
        time.sleep(0.02)
    return not providers_run_by(python)


def package_copy(root):
    """The repository's package with the built core bundled, as installed."""
    pkg = root / "vostrel"
    shutil.copytree(REPO / "python" / "vostrel", pkg, ignore=shutil.ignore_patterns("__pycache__"))
    (pkg / "_bin").mkdir(exist_ok=True)
    shutil.copy2(EXE, pkg / "_bin" / "vostrel-core")
    return root


def delivery_state(out, run_receipt=True):
    """The commit marker of a complete delivery (with its run receipt, for a
    run's), None without one; raises when the output is a mixture."""
    if not out.exists():
        return None
    marker = (out / ".vostrel-commit.json").read_bytes()
    doc = json.loads(marker)
    if (out / "pipeline-receipt.json").read_bytes() != marker:
        raise ValueError("receipt copy differs from the commit marker")
    if run_receipt and json.loads((out / "run-receipt.json").read_bytes())["bundle_id"] != doc["bundle_id"]:
        raise ValueError("run receipt names another bundle")
    verified = subprocess.run([EXE, "export-info", str(out / "bundle" / "vostrel.bundle.json"), "--verify"],
                              capture_output=True)
    if verified.returncode != 0 or json.loads(verified.stdout)["artifact"]["bundle_id"] != doc["bundle_id"]:
        raise ValueError("the bundle does not verify as the marker's bundle")
    return marker


def published(out):
    """The directory identity and commit marker of the delivery at out, None without one."""
    if not out.exists():
        return None
    return out.stat().st_ino, (out / ".vostrel-commit.json").read_bytes()


def beside(path):
    """The hidden entries named after path in its directory: stages, work
    directories, locks, temporary files; for a hidden name also those named
    after it without its leading dots (".vostrel.vostrel-state-lock" beside
    ".vostrel")."""
    prefixes = (f".{path.name}.", f".{path.name.lstrip('.')}.")
    return [n for n in hidden(path.parent) if n.startswith(prefixes)]


def envelope(stdout):
    try:
        doc = json.loads(stdout)
    except ValueError:
        return None
    return doc if isinstance(doc, dict) else None


def error_code(stderr):
    lines = stderr.decode("utf-8", "replace").strip().splitlines()
    try:
        return json.loads(lines[-1])["error"]["code"]
    except (ValueError, IndexError, KeyError, TypeError):
        return None


def refusal(stderr):
    """The error document of a refusal: stderr holds exactly that one JSON
    line; None for anything else."""
    lines = stderr.decode("utf-8", "replace").strip().splitlines()
    try:
        doc = json.loads(lines[0]) if len(lines) == 1 else None
        return doc if isinstance(doc["error"]["code"], str) else None
    except (ValueError, KeyError, TypeError):
        return None


def tail(data):
    return data.decode("utf-8", "replace").strip()[-400:]


def kill_group(proc):
    os.killpg(proc.pid, signal.SIGKILL)


class Project:
    """A user's project driven through the package as installed: the package
    copy with its bundled core, a provider interpreter, rows for the tasks
    and events for the pipelines."""

    def __init__(self, root):
        root.mkdir()
        packages = package_copy(root / "pkg")
        self.core = packages / "vostrel" / "_bin" / "vostrel-core"
        self.python = provider_python(root / "provider-venv", packages)
        self.env = dict(os.environ, PYTHONPATH=str(packages), _VOSTREL_PROVIDER_PYTHON=str(self.python))
        self.env.pop("VOSTREL_STRICT", None)
        self.work = Path(os.path.realpath(root)) / "work"
        (self.work / "data").mkdir(parents=True)
        (self.work / "data" / "rows.csv").write_text("id,name,score\n" + "".join(
            f"{i}, n{i % 37} ,{i * 7919 % 100}\n" for i in range(3000)))
        (self.work / "data" / "events.csv").write_text("user_id,amount\n" + "".join(
            f"u{i % 700},{i * 31 % 97}\n" for i in range(4000)))

    def run(self, task, output):
        return [sys.executable, "-m", "vostrel", "run", task, "--yes", "--output", output]

    def pipeline(self, config):
        return [sys.executable, "-m", "vostrel.pipeline", str(config)]

    def execute(self, command, timeout=120):
        try:
            return subprocess.run(command, capture_output=True, env=self.env, cwd=self.work, timeout=timeout)
        except subprocess.TimeoutExpired as exc:
            return subprocess.CompletedProcess(command, None, exc.stdout or b"",
                                               f"timed out after {timeout} s".encode())

    def start(self, command, **options):
        return subprocess.Popen(command, env=self.env, cwd=self.work, start_new_session=True, **options)

    def killed(self, command, duration, rng, group):
        """Kills the command at random, its whole process group or the entry
        alone; half the kills land late, in the export and the publication."""
        return killed_at_random(command, duration, rng, kill=kill_group if group else subprocess.Popen.kill,
                                late=rng.choice((0.0, 0.7)), env=self.env, cwd=self.work, start_new_session=True)

    def processes(self):
        """The live processes working in the project, running its core or its provider."""
        found = {pid: "provider" for pid in providers_run_by(self.python)}
        inside = str(self.work) + "/"
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == os.getpid():
                continue
            try:
                cwd = os.readlink(entry / "cwd")
                argv = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if (cwd + "/").startswith(inside) or argv[0] == bytes(self.core):
                found[int(entry.name)] = b" ".join(argv).decode("utf-8", "replace")[:120]
        return found

    def settled(self, grace=0.5, seconds=10):
        """Waits until no process of the project is left. The processes
        still there after grace seconds are described (those left after
        seconds are killed); an empty list when all went in time."""
        started = time.monotonic()
        late = {}
        while (left := self.processes()) and time.monotonic() - started < seconds:
            if time.monotonic() - started > grace:
                late.update(left)
            time.sleep(0.02)
        if not late:
            return []
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        gone = f"still there after {seconds} s, killed" if left else f"gone after {time.monotonic() - started:.1f} s"
        return [f"{pid} {what}" for pid, what in late.items()] + [gone]


def counted_kill(out, before, finished, counts, label, failures, run_receipt=True):
    """Counts what a kill left at out: nothing, the previous delivery (the
    same directory, unchanged) or a complete new one; anything else is a
    failure."""
    try:
        marker = delivery_state(out, run_receipt)
    except (OSError, ValueError, KeyError) as exc:
        failures.append(f"{label}: the output is a mixture: {exc}")
        return
    if visible(out.parent) not in ([], [out.name]):
        failures.append(f"{label}: visible leftovers {visible(out.parent)}")
    if marker is None:
        if before is not None:
            failures.append(f"{label}: the previous delivery is gone")
        else:
            counts["absent"] += 1
    elif before is not None and out.stat().st_ino == before[0]:
        if marker != before[1]:
            failures.append(f"{label}: the previous delivery changed in place")
        else:
            counts["previous"] += 1
    else:
        counts["finished" if finished else "new"] += 1


def new_counts():
    return {"absent": 0, "previous": 0, "new": 0, "finished": 0}


def killed_at_random(command, duration, rng, kill=None, late=0.0, **options):
    """Starts the command, kills it within its measured run time, not before
    the fraction late of it (kill(proc), else SIGKILL to it alone); True when
    it finished first."""
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **options)
    time.sleep(rng.uniform(duration * late, duration * 1.1))
    finished = proc.poll() is not None
    if not finished:
        (kill or subprocess.Popen.kill)(proc)
    proc.wait()
    return finished


def rerun_delivers(project, command, out, label, failures):
    """Runs `vostrel run` again after a kill or a stop: it must deliver, its
    delivery at the output and nothing beside it. Its artifact, None when it
    failed or left a mixture."""
    rerun = project.execute(command)
    artifact = (envelope(rerun.stdout) or {}).get("artifact")
    if rerun.returncode != 0 or not artifact:
        failures.append(f"{label}: the rerun failed (exit {rerun.returncode}): {tail(rerun.stderr)}")
        return None
    try:
        marker = delivery_state(out)
    except (OSError, ValueError, KeyError) as exc:
        failures.append(f"{label}: the rerun left a mixture: {exc}")
        return None
    if marker is None or json.loads(marker)["run"]["attempt_id"] != artifact["attempt_id"]:
        failures.append(f"{label}: the output does not hold the rerun's delivery")
    if beside(out):
        failures.append(f"{label}: leftovers beside the output after the rerun {beside(out)}")
    return artifact


def working_area_faults(project, artifact):
    """What a delivered run left in its intent's working area beyond its own
    attempt's work."""
    area = project.work / ".vostrel" / "runs" / artifact["intent_id"] / "workspace"
    faults = []
    kept = sorted(os.listdir(area / "attempts"))
    if kept != [artifact["attempt_id"]]:
        faults.append(f"attempts other than the rerun's are kept {kept}")
    if (area / ".vostrel-execution.lock").exists():
        faults.append("the rerun left the lock of the intent's working area")
    return faults


def stopped(proc, sig, group):
    """Sends sig to the command's whole process group (Ctrl-C in a terminal)
    or to its entry alone (a job scheduler's SIGTERM)."""
    try:
        os.killpg(proc.pid, sig) if group else proc.send_signal(sig)
    except ProcessLookupError:
        pass


def stderr_once_ended(proc, label, failures):
    """The stderr of a command a signal was sent to, once it ended, and
    whether it ended within 120 s; one still running then is killed with
    its group, a failure."""
    try:
        return proc.communicate(timeout=120)[1], True
    except subprocess.TimeoutExpired:
        kill_group(proc)
        failures.append(f"{label}: still running 120 s after the signal")
        return proc.communicate()[1], False


def started_work(proc, seconds=60):
    """Waits until the command has started its first child (past the
    interpreter's own start, where Python alone answers a signal)."""
    deadline = time.monotonic() + seconds
    while proc.poll() is None and time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and int(Path(f"/proc/{entry}/stat").read_bytes().rsplit(b")", 1)[1].split()[1]) \
                        == proc.pid:
                    return
            except (OSError, IndexError, ValueError):
                continue
        time.sleep(0.002)


# What a stopped command says it left, in the words of its error document.
# The first that matches names it.
STOP_OUTCOMES = (("sealed as revision", "sealed, not delivered"), ("note in the state is kept", "note kept"),
                 ("last sealed bytes again", "HEAD's bytes back"), ("saved to the dataset meanwhile", "a save kept"),
                 ("nothing was changed", "nothing changed"), ("nothing was delivered", "nothing delivered"))


def stop_verdict(label, status, stderr, sig, failures, refusals=()):
    """The outcome of a command a signal was sent to: "finished" (it ended
    first), "interrupted" (one INTERRUPTED document and the signal's status)
    or a refusal code the trial allows; anything else is a failure."""
    doc = refusal(stderr)
    if status == 0:
        return "finished"
    code = doc["error"]["code"] if doc else None
    if status == 128 + sig and code == "INTERRUPTED":
        left = doc["error"]["message"]
        for words, kind in STOP_OUTCOMES:
            if words in left:
                return f"interrupted: {kind}"
        failures.append(f"{label}: interrupted, leaving what? {left}")
        return None
    if status == 2 and code in refusals:
        return code
    died = f" (killed by {signal.Signals(-status).name})" if status is not None and status < 0 else ""
    failures.append(f"{label}: ended with exit {status}{died} and "
                    f"{'one error document ' + code if doc else 'no one error document'}: {tail(stderr)}")
    return None


def workspace_state(exe, state):
    """HEAD and the dataset content it seals, read through the store (raises on a store it cannot open)."""
    doc = json.loads(run([exe, "log", "--state", str(state), "--limit", "1"]).stdout)
    (latest,) = doc["artifact"]["revisions"]
    return latest["revision_id"], latest["dataset_content_id"]


# A user's editor: each save is the current file and one more row typed by
# hand, written beside it and renamed over it; the record holds the bytes of
# the last save, written once that save is in place. The moments count from
# the start, or with "slot" from the moment the swap slot of the pipeline
# (of process pid) appears beside the dataset, at the latest from give_up.
SAVER = r"""
import os, sys, time
dataset, record, trial, origin, pid, give_up, *moments = sys.argv[1:]
folder, name = os.path.split(dataset)
temp, slot = os.path.join(folder, "." + name + ".saving"), "." + name + ".vostrel-swap-" + pid + "-"
started = time.monotonic()
if origin == "slot":
    while time.monotonic() - started < float(give_up) and not any(n.startswith(slot) for n in os.listdir(folder)):
        time.sleep(0.0005)
    started = time.monotonic()
for n, moment in enumerate(map(float, moments)):
    time.sleep(max(0.0, moment - (time.monotonic() - started)))
    with open(dataset, "rb") as f:
        data = f.read() + b'{"id":"hand-%s-%d","name":"typed by hand","score":"%d"}\n' % (trial.encode(), n, n)
    with open(temp, "wb") as f:
        f.write(data)
        os.fsync(f.fileno())
    os.replace(temp, dataset)
    with open(record, "wb") as f:
        f.write(data)
"""


def materialized(state, revision, path):
    """The bytes a revision seals, materialized at path and left there."""
    path.unlink(missing_ok=True)
    run([EXE, "materialize", revision, "--state", str(state), "--output", str(path)])
    return path.read_bytes()


def described(data, last, head, outputs):
    """What a file of the second writer's trials holds, in words."""
    return ("absent" if data is None else "the last save" if data == last else "HEAD's bytes" if data == head
            else "a transform output" if data in outputs else "an earlier save" if b'"hand-' in data
            else "something else")


def read_back(state, dataset, record, sealed_copy, outputs, label, failures):
    """What an update left: the last save (None when nothing was saved), the
    dataset's bytes, HEAD, HEAD's bytes and a describer of bytes against them;
    None, with the failure said, when the state does not open."""
    last = record.read_bytes() if record.exists() else None
    live = dataset.read_bytes() if dataset.exists() else None
    try:
        head_after, _ = workspace_state(EXE, state)
    except SystemExit as exc:
        failures.append(f"{label}: the state does not open: {exc}")
        return None
    sealed = materialized(state, head_after, sealed_copy)
    return last, live, head_after, sealed, functools.partial(described, last=last, head=sealed, outputs=outputs)


def many_rows(path, count):
    """An input of count rows for a case pipeline, with spaces, quotes and a
    letter outside ASCII in each name: about 50 bytes a row in its dataset."""
    path.write_text("id,name,score\n" + "".join(
        f"{i}, n\u00e9{i % 997} \"q\" ,{i * 7919 % 100}\n" for i in range(count)))


class CasePipeline:
    """A pipeline of the project's over one input: a create that puts
    upper(name) in the dataset, then two update configurations, of
    upper(name) and of lower(name); outputs holds the dataset of each, and
    duration the time of an undisturbed update."""

    def __init__(self, project, name, source, folder, output):
        work = project.work
        self.project = project
        self.dataset, self.state, self.out = work / folder / "rows.jsonl", work / folder / ".vostrel", work / output

        def config(mode, case):
            return {"schema_version": 1, "pipeline": {"name": name, "provider": "duckdb"},
                    "target": {"dataset": f"{folder}/rows.jsonl", "state": f"{folder}/.vostrel", "mode": mode},
                    "delivery": {"output": output},
                    "inputs": [{"alias": "rows", "path": source, "format": "csv"}],
                    "transform": {"sql": f"SELECT CAST(id AS VARCHAR) AS id, {case}(name) AS name, score FROM rows "
                                  "ORDER BY id", "id_field": "id", "params": []},
                    "export": {"split": ["train=8", "test=2"]}, "consumption_plan": []}

        commands = []
        for i, (mode, case) in enumerate((("create", "upper"), ("update", "upper"), ("update", "lower"))):
            path = work / f"{name}-{i}.json"
            path.write_text(json.dumps(config(mode, case)))
            commands.append(project.pipeline(path))
        create, self.commands = commands[0], commands[1:]
        if project.execute(create).returncode != 0:
            raise SystemExit("crash-trials: the undisturbed create failed")
        self.outputs = [self.dataset.read_bytes()]
        started = time.monotonic()
        if project.execute(self.commands[1]).returncode != 0:
            raise SystemExit("crash-trials: the undisturbed update failed")
        self.duration = time.monotonic() - started
        self.outputs.append(self.dataset.read_bytes())
        self.restore = self.dataset.parent / f".{self.dataset.name}.restore"

    def next_update(self, sealed_copy):
        """HEAD, and the configuration whose output HEAD does not hold: a real update each time."""
        head, _ = workspace_state(EXE, self.state)
        return head, 0 if materialized(self.state, head, sealed_copy) != self.outputs[0] else 1

    def put_back(self, head):
        """Puts HEAD's bytes in the dataset through a rename, as an editor saves."""
        materialized(self.state, head, self.restore)
        os.replace(self.restore, self.dataset)

    def rerun(self, which, label, failures, what=None):
        """Runs the update again after a kill or a stop: it must deliver
        HEAD, HEAD must hold this configuration's output, and nothing may be
        left beside the dataset, the state or the output; what describes
        the dataset in a failure. True when it delivered."""
        rerun = self.project.execute(self.commands[which])
        delivered = self._converged(rerun, which, label, failures, what)
        for path in (self.dataset, self.state, self.out):
            if beside(path):
                failures.append(f"{label}: leftovers beside {path.name} after the rerun {beside(path)}")
        return delivered

    def _converged(self, rerun, which, label, failures, what):
        artifact = (envelope(rerun.stdout) or {}).get("artifact")
        if rerun.returncode != 0 or not artifact:
            live = self.dataset.read_bytes() if self.dataset.exists() else None
            failures.append(f"{label}: the rerun failed (exit {rerun.returncode})"
                            f"{f', the dataset {what(live)}' if what else ''}: {tail(rerun.stderr)}")
            return False
        try:
            marker = delivery_state(self.out, run_receipt=False)
            head_now, _ = workspace_state(EXE, self.state)
        except (OSError, ValueError, KeyError, SystemExit) as exc:
            failures.append(f"{label}: the rerun left a mixture or a store that does not open: {exc}")
            return False
        live = self.dataset.read_bytes()
        if json.loads(marker or b"{}").get("final_revision") != head_now or live != self.outputs[which]:
            failures.append(f"{label}: the rerun did not converge on the configuration's output"
                            f"{f' (the dataset {what(live)})' if what else ''}")
        return True
