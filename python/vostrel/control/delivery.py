"""Delivery of a bundle into a user's project, for `vostrel run` and for
pipeline configurations alike.

A delivery is an output directory below a root: the bundle, the commit
marker, its receipt copy, the consumption plans and, for a run, the run
receipt. It is built in a stage beside the output named after its owner
process and takes the output's place in one rename (an exchange when a
previous delivery is there), so a reader or a kill sees the old delivery or
the new one, never a mixture. Everything goes through directory handles:
no component of a path is followed through a symbolic link.

One lock file beside the output serialises deliveries to it; under that
lock the sweep removes only stages whose owner process is gone, and the
output is classified again just before it is replaced."""

from __future__ import annotations

import os
import stat
import unicodedata
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional, Sequence, Tuple

from vostrel import _files as files
from vostrel import _stop
from vostrel._core import Core, CoreFailure
from vostrel._documents import DocumentError, NumberText, parse_document
from vostrel._identities import pipeline_receipt_id, pretty_json, run_receipt_id

COMMIT_MARKER = ".vostrel-commit.json"
RECEIPT_COPY = "pipeline-receipt.json"
RUN_RECEIPT = "run-receipt.json"
# The state receipt of a delivery, in its pipeline's directory of the state.
STATE_RECEIPT = "receipt.json"
# The bundle has a directory of its own: its verification admits nothing but
# the manifest and the split directories beside each other.
BUNDLE_DIR = "bundle"
MARKER_LIMIT = 1048576
MANIFEST = "vostrel.bundle.json"
# The core's bound of a bundle manifest (a consumption plan lists fewer shards).
MANIFEST_LIMIT = 4194304
RUN_STATE = ".vostrel"
# What the longest side file beside an output (".<name>.vostrel-stage-<pid>")
# adds to the output's name.
OUTPUT_SIDE_EXTRA = len(".") + len(".vostrel-stage-") + files.PID_DIGITS
# What a path may take of PATH_MAX (4096): the rest is for the names the
# control plane and the core make below and beside it.
MAX_PATH_BYTES = 3584


# ------------------------------------------------------------------ paths

def relative_names(text: str, label: str, code: str) -> List[str]:
    """The components of a relative path without "..", or the refusal."""
    names = text.split("/")
    if not text or text.startswith("/") or ".." in names:
        raise CoreFailure.of(code, f"{label} must be a non-empty relative path without `..`",
                             f"Provide {label} relative to its root directory.")
    kept = files.components(text)
    if not kept:
        raise CoreFailure.of(code, f"{label} {text} names its root directory itself",
                             f"Provide {label} below its root directory.")
    return kept


def _key(name: str) -> str:
    name = unicodedata.normalize("NFC", name)
    folded = name.lower() if name.isascii() else name.casefold()
    return unicodedata.normalize("NFC", folded)


def normalized(names: Sequence[str]) -> List[str]:
    """The comparison form of a path: letter case and Unicode composition
    do not tell two names apart."""
    return [_key(n) for n in names]


def overlaps(a: Sequence[str], b: Sequence[str]) -> bool:
    """Whether one path contains the other (or they are equal)."""
    n = min(len(a), len(b))
    return list(a[:n]) == list(b[:n])


@dataclass
class Place:
    """A path below a canonical root directory held open."""
    root_fd: int
    root: str
    names: List[str]
    label: str
    code: str

    @property
    def text(self) -> str:
        return os.path.join(self.root, *self.names)

    @property
    def name(self) -> str:
        return self.names[-1]

    def check_links(self) -> None:
        """No existing component is a symbolic link, and none but the last
        is anything but a directory."""
        fd = os.dup(self.root_fd)
        try:
            for i, name in enumerate(self.names):
                info = files.lstat_at(fd, name)
                built = os.path.join(self.root, *self.names[:i + 1])
                if info is None:
                    return
                if stat.S_ISLNK(info.st_mode):
                    raise CoreFailure.of(self.code, f"{self.label} path contains a symbolic link at {built}",
                                         "Use direct files and directories below the root.")
                if i == len(self.names) - 1:
                    return
                if not stat.S_ISDIR(info.st_mode):
                    raise CoreFailure.of(self.code, f"{self.label} path crosses a non-directory ancestor at {built}",
                                         f"Choose {self.label} below directories.")
                child = files.open_dir(name, fd)
                os.close(fd)
                fd = child
        finally:
            os.close(fd)

    def check_name_room(self, extra: int, beside: str) -> None:
        """Refuses a last name too long to leave room, within the longest
        name an entry may have, for the side files named after it."""
        size = len(os.fsencode(self.name))
        room = files.NAME_MAX - extra
        if size > room:
            raise CoreFailure.of(self.code, f"{self.label} name {self.name[:40]}... is {size} bytes; at most {room} "
                                 f"bytes leave room beside it for {beside}",
                                 f"Give {self.label} a shorter last name.")

    def too_long(self, below: int = 0) -> Optional[str]:
        """What leaves the path too little room for the names made below
        and beside it (below: the bytes of those known ahead), or a name
        longer than an entry's may be; None when nothing does."""
        size = len(os.fsencode(self.text))
        room = MAX_PATH_BYTES - below
        if size > room:
            return f"{self.label} {self.text[:60]}... is {size} bytes as a path; at most {room} fit with the names made below it"
        for name in self.names:
            if len(os.fsencode(name)) > files.NAME_MAX:
                return f"{self.label} has a name longer than {files.NAME_MAX} bytes"
        return None

    def lstat(self) -> Optional[os.stat_result]:
        try:
            parent = files.open_dir_below(self.root_fd, self.names[:-1])
        except FileNotFoundError:
            return None
        try:
            return files.lstat_at(parent, self.name)
        finally:
            os.close(parent)

    def open_parent(self, create: bool = False, made: Optional[files.MadeDirs] = None) -> int:
        try:
            return files.open_dir_below(self.root_fd, self.names[:-1], create=create, made=made)
        except files.LinkError:
            raise CoreFailure.of(self.code, f"{self.label} path contains a symbolic link or a non-directory",
                                 "Use direct files and directories below the root.") from None


def open_root(path: str, label: str, code: str):
    """The canonical form of a root directory and a handle of it. Its path
    must be UTF-8: the core takes no other path."""
    try:
        canonical = os.path.realpath(path)
        fd = files.open_dir(canonical)
    except OSError as exc:
        raise CoreFailure.of(code, f"cannot open {label} {path}: {exc.strerror}",
                             f"Provide an existing {label} directory.") from None
    try:
        os.fsencode(canonical).decode("utf-8")
    except UnicodeDecodeError as exc:
        os.close(fd)
        raise CoreFailure.of(code, f"{label} {canonical} is not valid UTF-8 (byte {exc.start} of its path), and the "
                             "core takes only UTF-8 paths",
                             "Run it in a directory whose path is valid UTF-8 (rename the directory that is not).") from None
    return canonical, fd


# ------------------------------------------------------------------ markers

def _read_marker(dir_fd: int, name: str) -> Optional[bytes]:
    try:
        return files.read_regular(name, MARKER_LIMIT, dir_fd=dir_fd)
    except OSError:
        return None


def _parse_marker(data: bytes) -> Optional[dict]:
    try:
        value = parse_document(data, "commit marker", numbers_as_text=True)
    except DocumentError:
        return None
    return value if isinstance(value, dict) else None


def _canonical_id(value: Any, prefix: str) -> bool:
    if not isinstance(value, str) or isinstance(value, NumberText):
        return False
    digits = value[len(prefix) + 1:]
    return (value.startswith(prefix + "_") and len(digits) == 64
            and all(c in "0123456789abcdef" for c in digits))


def _receipt_id_holds(marker: dict) -> bool:
    return marker.get("pipeline_receipt_id") == pipeline_receipt_id(marker, as_read=True)


def _delivered_marker(parent_fd: int, name: str, final: Optional[str]) -> Optional[tuple]:
    """The marker bytes and value of a directory that holds a committed
    delivery to final: marker and receipt copy byte-identical, the receipt
    identity right, `delivery` naming this very path (any path when final
    is None)."""
    try:
        fd = files.open_dir(name, parent_fd)
    except OSError:
        return None
    try:
        data = _read_marker(fd, COMMIT_MARKER)
        if data is None or data != _read_marker(fd, RECEIPT_COPY):
            return None
    finally:
        os.close(fd)
    marker = _parse_marker(data)
    if marker is None:
        return None
    if (marker.get("namespace"), marker.get("status")) != ("vostrel", "committed"):
        return None
    if not (isinstance(marker.get("pipeline_receipt_schema_version"), NumberText)
            and marker["pipeline_receipt_schema_version"] == "1"):
        return None
    if not all(_canonical_id(marker.get(k), p) for k, p in (("pipeline_id", "pipe"), ("final_revision", "rev"),
                                                            ("pipeline_receipt_id", "piped"))):
        return None
    if (final is not None and marker.get("delivery") != final) or not _receipt_id_holds(marker):
        return None
    return data, marker


def classify_run_output(target: "Target", root_fd: int, intent_id: str) -> str:
    """safe, dangerous or fatal, as the run planner classifies an output."""
    info = files.lstat_at(target.parent_fd, target.name)
    if info is None:
        return "safe"
    if not stat.S_ISDIR(info.st_mode):
        return "fatal"
    found = _delivered_marker(target.parent_fd, target.name, target.final)
    if found is None:
        return "fatal"
    data, marker = found
    run = marker.get("run")
    if not isinstance(run, dict) or run.get("intent_id") != intent_id:
        return "fatal"
    try:
        state = files.open_dir_below(root_fd, [RUN_STATE, "runs", intent_id, "workspace", "state", "pipelines",
                                               marker["pipeline_id"]])
    except OSError:
        return "fatal"
    try:
        return "dangerous" if _read_marker(state, STATE_RECEIPT) == data else "fatal"
    finally:
        os.close(state)


def pipeline_delivery_made_at(parent_fd: int, name: str, pipeline_name: str) -> Optional[str]:
    """The path that a whole delivery of the pipeline of this name in the
    output was made at, whatever path the output has now; None when it
    holds none."""
    found = _delivered_marker(parent_fd, name, None)
    if found is None:
        return None
    pipeline, made_at = found[1].get("pipeline"), found[1].get("delivery")
    if (found[1].get("kind") != "pipeline_receipt" or not isinstance(pipeline, dict)
            or pipeline.get("name") != pipeline_name or not isinstance(made_at, str)):
        return None
    return made_at


def holds_pipeline_delivery(parent_fd: int, name: str, final: str, pipeline_name: str) -> bool:
    """Whether the output holds an earlier delivery of the pipeline of this name."""
    return pipeline_delivery_made_at(parent_fd, name, pipeline_name) == final


# ------------------------------------------------------------------ targets

def _side_names(name: str) -> tuple:
    # The stages and work directories of both tools, what they set aside to
    # remove (the previous delivery, a stage), and the output's lock.
    return (files.Leftover(f".{name}.vostrel-stage-"), files.Leftover(f".{name}.vostrel-work-"),
            files.Leftover(f".{name}.vostrel-old-"), f".{name}.vostrel-lock")


def _sweep(parent_fd: int, name: str) -> None:
    # Only what dead owners left: a live delivery keeps its stage.
    for pattern in _side_names(name)[:3]:
        files.sweep_leftovers(parent_fd, pattern)


def sweep_beside(place: Place) -> None:
    """Sweeps what dead owners left beside an output (stages, work
    directories, an unheld lock file), when nobody holds its lock; makes and
    waits for nothing. Every command that delivers does this first, refused
    or not."""
    try:
        parent = place.open_parent()
    except (CoreFailure, OSError):
        return
    try:
        lock = files.Lock(parent, _side_names(place.name)[3])
        try:
            if lock.acquire(wait=False) is not None:
                _sweep(parent, place.name)
        finally:
            lock.release()
    except OSError:
        pass
    finally:
        os.close(parent)


class Target:
    """An output directory entry, its parent held open and its lock taken."""

    def __init__(self, place: Place, made: Optional[files.MadeDirs] = None):
        self.place = place
        self.parent_fd = place.open_parent(create=True, made=made)
        self.name = place.name
        self.final = place.text
        self.parent = os.path.dirname(self.final)
        self.stages, self.works, self.olds, lock_name = _side_names(self.name)
        self.lock = files.Lock(self.parent_fd, lock_name)

    def __enter__(self) -> "Target":
        try:
            self.lock.acquire()
            _sweep(self.parent_fd, self.name)
            self._check_renames()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _check_renames(self) -> None:
        """Refuses, before anything is made, an output on a file system that
        cannot rename a directory without replacing what has the new name:
        no bundle could be published there."""
        name, fd = self.make_work()
        try:
            files.make_dir_at(fd, "a")
            try:
                files.rename_new_at(fd, "a", "b")
            except files.Unsupported:
                # A limit of the file system, as the core's export reports it.
                raise CoreFailure.of("EXPORT_ERROR", f"{self.place.label} {self.final} is on a file system that "
                                     "does not rename without replacing (renameat2 RENAME_NOREPLACE), which publishing "
                                     "a delivery needs; nothing was changed",
                                     f"Choose {self.place.label} on a local file system (ext4, XFS, Btrfs, tmpfs), "
                                     "and run it again.") from None
        finally:
            self.remove_own(name, fd)
            os.close(fd)

    def __exit__(self, *exc) -> None:
        self.lock.release()
        os.close(self.parent_fd)

    def exists(self) -> bool:
        return files.lstat_at(self.parent_fd, self.name) is not None

    def check_in_place(self) -> None:
        """Refuses when the output's path no longer leads, without a link,
        to the directory the delivery is staged in: what is published there
        would not be what the path shows."""
        try:
            fd = self.place.open_parent()
        except (CoreFailure, OSError):
            fd = None
        try:
            moved = fd is None or not files.same_entry(fd, self.parent_fd)
        finally:
            if fd is not None:
                os.close(fd)
        if moved:
            raise CoreFailure.of(self.place.code, f"{self.place.label} {self.final} moved during the delivery: its "
                                 "parent is no longer the directory the delivery was staged in; nothing was published",
                                 "Leave the output's directories in place while the delivery runs, and run it again.")

    def make_own(self, name: str, mode: int = 0o777) -> int:
        """A new directory of this process beside the output and a handle of
        it. The name carries this process's id: an entry there already is
        another process's (the sweep took what dead ones left), and stays."""
        try:
            files.make_dir_at(self.parent_fd, name, mode)
        except FileExistsError:
            raise CoreFailure.of(self.place.code, f"{os.path.join(self.parent, name)} exists beside the "
                                 f"{self.place.label} but is not this process's: another process made it; it is "
                                 "left as it is, and nothing was published",
                                 "Stop the process that writes the delivery's names beside the output, then run "
                                 "it again.") from None
        return files.open_dir(name, self.parent_fd)

    def make_work(self) -> Tuple[str, int]:
        """A private work directory beside the output, owned by this process."""
        name = self.works.name()
        return name, self.make_own(name, 0o700)

    def remove_own(self, name: str, fd: int) -> None:
        """Removes the directory this process made at name, through its handle:
        an entry another process put at the name meanwhile stays. Best effort,
        so that the refusal that called for it is what the user reads; what
        stays goes with the next delivery's sweep."""
        with _stop.held():
            try:
                files.remove_own(self.parent_fd, name, fd, self.olds.name())
            except OSError:
                pass


# ------------------------------------------------------------------ deliveries

@dataclass
class Consumption:
    consumer: str
    split: str
    run_id: str
    run_dir: str


@dataclass
class Delivery:
    """What a delivery is made of, whoever built the dataset revision."""
    state: str  # the dataset state the export reads
    revision_id: str
    pipeline_id: str
    splits: List[str]
    # The directory of the state receipt (a handle's path) and its names below it.
    receipt_root_fd: int
    receipt_names: List[str]
    export_options: List[str] = field(default_factory=list)
    consumptions: List[Consumption] = field(default_factory=list)
    marker_members: dict = field(default_factory=dict)
    run_receipt: Optional[dict] = None  # members before the delivery's identities


def _check_bundle(core: Core, stage_fd: int, exported: dict) -> None:
    """Proves, through the stage's handle, that the bundle the core reports
    is in the stage: the stage (made empty for this delivery) holds a
    bundle directory whose manifest names the bundle, and it verifies."""
    bundle_id = exported["bundle_id"]
    wrong = None
    try:
        bundle_fd = files.open_dir(BUNDLE_DIR, stage_fd)
    except OSError as exc:
        bundle_fd, wrong = None, f"the stage holds no bundle directory: {exc.strerror or exc}"
    if bundle_fd is not None:
        try:
            manifest = parse_document(files.read_regular(MANIFEST, MANIFEST_LIMIT, dir_fd=bundle_fd,
                                                         label="bundle manifest"), "bundle manifest")
            if not isinstance(manifest, dict) or manifest.get("bundle_id") != bundle_id:
                wrong = "the manifest in the stage names another bundle"
            else:
                with core.inside(bundle_fd):
                    verified = core("export-info", MANIFEST, "--verify")["artifact"]
                if verified.get("bundle_id") != bundle_id or verified.get("verified") is not True:
                    wrong = "the bundle in the stage does not verify as the exported one"
        except (OSError, DocumentError) as exc:
            wrong = f"the manifest in the stage cannot be read: {exc}"
        finally:
            os.close(bundle_fd)
    if wrong is not None:
        raise CoreFailure.of("INVALID_BUNDLE", f"the exported bundle {bundle_id} is not in the delivery's "
                             f"stage: {wrong}; nothing was published",
                             "Leave the output's directories in place while the delivery runs, and run it again.")


def _check_plan(stage_fd: int, name: str, plan_id: str) -> None:
    """The consumption plan the core reports is the file in the stage."""
    try:
        plan = parse_document(files.read_regular(name, MANIFEST_LIMIT, dir_fd=stage_fd, label="consumption plan"),
                              "consumption plan")
    except (OSError, DocumentError) as exc:
        plan = f"unreadable: {exc}"
    if not isinstance(plan, dict) or plan.get("consumption_plan_id") != plan_id:
        raise CoreFailure.of("INVALID_CONSUMPTION_PLAN", f"the consumption plan {plan_id} is not in the delivery's "
                             f"stage as {name}; nothing was published",
                             "Leave the output's directories in place while the delivery runs, and run it again.")


def _moved(target: Target, what: str) -> CoreFailure:
    return CoreFailure.of(target.place.code, f"{what} while the delivery to {target.final} was published: another "
                          "process moved or replaced it; everything is back as it was, and nothing was published",
                          "Leave the output and the names beside it alone while the delivery runs, and run it again.")


def _publish(target: Target, stage: str, stage_fd: int, old_fd: Optional[int]) -> None:
    """Gives the stage the output's name: exchanged with the previous
    delivery held by old_fd, or renamed onto the free name. Afterwards the
    output must be the stage held by stage_fd and what came out the
    previous delivery, or everything goes back and nothing is published.
    On a file system that does not exchange, the previous delivery is set
    aside first (the output is absent for that moment)."""
    parent = target.parent_fd
    if not files.is_entry(parent, stage, stage_fd):
        raise _moved(target, "the delivery's stage was moved or replaced")
    if old_fd is None:
        files.rename_new_at(parent, stage, target.name)
        if not files.is_entry(parent, target.name, stage_fd):
            files.move_aside(parent, target.name, stage)
            raise _moved(target, "the delivery's stage was moved or replaced")
        return
    if not files.is_entry(parent, target.name, old_fd):
        raise _moved(target, "the previous delivery was moved or replaced")
    try:
        files.exchange_at(parent, stage, target.name)
    except files.Unsupported:
        old = target.olds.name()
        files.move_aside(parent, target.name, old)
        if not files.is_entry(parent, old, old_fd):
            files.rename_new_at(parent, old, target.name)
            raise _moved(target, "the previous delivery was moved or replaced") from None
        try:
            files.rename_new_at(parent, stage, target.name)
        except FileExistsError:
            raise CoreFailure.of(target.place.code, f"{target.final} was made by another process while the "
                                 f"delivery was published; the previous delivery is kept at "
                                 f"{os.path.join(target.parent, old)}, and nothing was published",
                                 "Move back the previous delivery if it is wanted, and run the delivery again.") from None
        if not files.is_entry(parent, target.name, stage_fd):
            files.move_aside(parent, target.name, stage)
            files.rename_new_at(parent, old, target.name)
            raise _moved(target, "the delivery's stage was moved or replaced") from None
        files.remove_own(parent, old, old_fd, stage)
        return
    if not (files.is_entry(parent, target.name, stage_fd) and files.is_entry(parent, stage, old_fd)):
        files.exchange_at(parent, stage, target.name)
        raise _moved(target, "the delivery's stage or the previous delivery was moved or replaced")
    # What came out is the previous delivery: it goes.
    files.remove_own(parent, stage, old_fd, target.olds.name())


def deliver(core: Core, target: Target, d: Delivery, may_replace: Callable[[], None]) -> dict:
    """Exports into a stage beside the output, proves the bundle is there,
    writes the marker, its copy and the receipts, and publishes. The core
    reaches the stage through its handle only (it runs inside it). may_replace
    runs under the lock just before the output is touched and refuses by
    raising. Nothing stops the publication once it has begun; the stage is
    removed only while it is the directory this delivery made."""
    stage = target.stages.name()
    stage_fd = target.make_own(stage)
    old_fd = None
    published = False
    try:
        with core.inside(stage_fd):
            # The revision by its identity: a later edit of the live dataset changes nothing here.
            args = ["export", "--state", d.state, "--revision", d.revision_id, "--output", BUNDLE_DIR]
            for split in d.splits:
                args += ["--split", split]
            exported = core(*args, *d.export_options)["artifact"]
        bundle_id = exported["bundle_id"]
        _check_bundle(core, stage_fd, exported)

        plan_ids = []
        plans = {}
        final_manifest = os.path.join(target.final, BUNDLE_DIR, MANIFEST)
        for c in d.consumptions:
            name = f"consumption-{c.run_id}.json"
            try:
                with core.inside(stage_fd):
                    planned = core("consume-plan", os.path.join(BUNDLE_DIR, MANIFEST),
                                   "--split", c.split, "--consumer", c.consumer, "--run-id", c.run_id,
                                   "--output", c.run_dir, "--plan", name,
                                   "--published-manifest", final_manifest, "--published-run-dir", c.run_dir)
            except CoreFailure as failure:
                # The caller may word the refusal with what it knows of this consumption.
                failure.consumption = c
                raise
            plan_id = planned["artifact"]["consumption_plan_id"]
            _check_plan(stage_fd, name, plan_id)
            plan_ids.append(plan_id)
            plans[name] = plan_id

        marker = {
            "namespace": "vostrel",
            "kind": "pipeline_receipt",
            "pipeline_receipt_schema_version": 1,
            "status": "committed",
            "pipeline_id": d.pipeline_id,
            "final_revision": d.revision_id,
            "bundle_id": bundle_id,
            "consumption_plan_ids": plan_ids,
            "delivery": target.final,
            **d.marker_members,
        }
        marker["pipeline_receipt_id"] = pipeline_receipt_id(marker)
        marker_bytes = pretty_json(marker)

        receipt = None
        files.create_file_at(stage_fd, COMMIT_MARKER, marker_bytes)
        files.create_file_at(stage_fd, RECEIPT_COPY, marker_bytes)
        if d.run_receipt is not None:
            receipt = {
                "namespace": "vostrel",
                "kind": "run_receipt",
                "run_receipt_schema_version": 1,
                "status": "committed",
                **d.run_receipt,
                "pipeline_id": d.pipeline_id,
                "pipeline_receipt_id": marker["pipeline_receipt_id"],
                "revision_id": d.revision_id,
                "bundle_id": bundle_id,
                "consumption_plan_ids": plan_ids,
            }
            receipt["run_receipt_id"] = run_receipt_id(receipt)
            files.create_file_at(stage_fd, RUN_RECEIPT, pretty_json(receipt))
        files.sync_tree(stage_fd)

        if target.exists():
            try:
                old_fd = files.open_dir(target.name, target.parent_fd)
            except OSError:
                old_fd = None  # no directory: may_replace refuses it
        may_replace()
        target.check_in_place()
        with _stop.held():
            # The state receipt first: a delivery counts as committed only with
            # it, and a run's names its delivery alone, so the previous one stays valid.
            receipt_dir = files.open_dir_below(d.receipt_root_fd, d.receipt_names, create=True)
            try:
                files.sweep_leftovers(receipt_dir, files.temp_pattern(STATE_RECEIPT))
                files.replace_file_at(receipt_dir, STATE_RECEIPT, marker_bytes)
            finally:
                os.close(receipt_dir)
            _publish(target, stage, stage_fd, old_fd)
            published = True
            files.sync(target.parent_fd)
    finally:
        if old_fd is not None:
            os.close(old_fd)
        if not published:
            target.remove_own(stage, stage_fd)
        os.close(stage_fd)
    return {"delivery": target.final, "manifest": final_manifest,
            "bundle_id": bundle_id, "revision_id": d.revision_id,
            "pipeline_id": d.pipeline_id, "pipeline_receipt_id": marker["pipeline_receipt_id"],
            "consumption_plans": {os.path.join(target.final, k): v for k, v in plans.items()},
            "run_receipt": receipt}


def delivered(subject: str, result: dict) -> Tuple[str, str]:
    """What a command whose delivery is made says of it, and what to do,
    when its answer cannot be written."""
    return (f"the {subject} was delivered: revision {result['revision_id']} at {result['delivery']} "
            f"(bundle {result['bundle_id']})",
            "Nothing needs to run again: the delivery is made, and its commit marker says what it holds.")


__all__ = ["BUNDLE_DIR", "COMMIT_MARKER", "Consumption", "Delivery", "MAX_PATH_BYTES", "OUTPUT_SIDE_EXTRA", "Place", "RECEIPT_COPY",
           "RUN_RECEIPT", "Target", "classify_run_output", "deliver", "delivered", "holds_pipeline_delivery", "normalized",
           "open_root", "overlaps", "relative_names", "sweep_beside"]
