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

import json
import os
import stat
import unicodedata
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional, Sequence

from vostrel import _files as files
from vostrel._core import Core, CoreFailure
from vostrel._documents import DocumentError, NumberText, parse_document
from vostrel._identities import PIPELINE_RECEIPT_DOMAIN, digest_id, pipeline_receipt_id, pretty_json, run_receipt_id

COMMIT_MARKER = ".vostrel-commit.json"
RECEIPT_COPY = "pipeline-receipt.json"
RUN_RECEIPT = "run-receipt.json"
# The bundle has a directory of its own: its verification admits nothing but
# the manifest and the split directories beside each other.
BUNDLE_DIR = "bundle"
MARKER_LIMIT = 1048576
RUN_STATE = ".vostrel"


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

    def lstat(self) -> Optional[os.stat_result]:
        try:
            parent = files.open_dir_below(self.root_fd, self.names[:-1])
        except FileNotFoundError:
            return None
        try:
            return files.lstat_at(parent, self.name)
        finally:
            os.close(parent)

    def open_parent(self, create: bool = False) -> int:
        try:
            return files.open_dir_below(self.root_fd, self.names[:-1], create=create)
        except files.LinkError:
            raise CoreFailure.of(self.code, f"{self.label} path contains a symbolic link or a non-directory",
                                 "Use direct files and directories below the root.") from None


def open_root(path: str, label: str, code: str):
    """The canonical form of a root directory and a handle of it."""
    try:
        canonical = os.path.realpath(path)
        fd = files.open_dir(canonical)
    except OSError as exc:
        raise CoreFailure.of(code, f"cannot open {label} {path}: {exc.strerror}",
                             f"Provide an existing {label} directory.") from None
    return canonical, fd


# ------------------------------------------------------------------ markers

def _canonical(value: Any) -> str:
    # The sorted canonical form of a marker read back, its numbers as written.
    if isinstance(value, NumberText):
        return str(value)
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + _canonical(value[k])
                              for k in sorted(value)) + "}"
    if isinstance(value, list):
        return "[" + ",".join(_canonical(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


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
    body = {k: v for k, v in marker.items() if k != "pipeline_receipt_id"}
    return marker.get("pipeline_receipt_id") == digest_id("piped", PIPELINE_RECEIPT_DOMAIN,
                                                          _canonical(body).encode("utf-8"))


def _delivered_marker(parent_fd: int, name: str, final: str) -> Optional[tuple]:
    """The marker bytes and value of a directory that holds a committed
    delivery to final: marker and receipt copy byte-identical, the receipt
    identity right, `delivery` naming this very path."""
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
    if marker.get("delivery") != final or not _receipt_id_holds(marker):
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
        return "dangerous" if _read_marker(state, "receipt.json") == data else "fatal"
    finally:
        os.close(state)


def holds_pipeline_delivery(parent_fd: int, name: str, final: str, pipeline_name: str) -> bool:
    """Whether the output holds an earlier delivery of the pipeline of this name."""
    found = _delivered_marker(parent_fd, name, final)
    if found is None:
        return False
    pipeline = found[1].get("pipeline")
    return (found[1].get("kind") == "pipeline_receipt" and isinstance(pipeline, dict)
            and pipeline.get("name") == pipeline_name)


# ------------------------------------------------------------------ targets

class Target:
    """An output directory entry, its parent held open and its lock taken."""

    def __init__(self, place: Place):
        self.place = place
        self.parent_fd = place.open_parent(create=True)
        self.name = place.name
        self.final = place.text
        self.parent = os.path.dirname(self.final)
        self.stages = files.Leftover(f".{self.name}.vostrel-stage-")
        self.works = files.Leftover(f".{self.name}.vostrel-work-")
        self.lock = files.Lock(self.parent_fd, f".{self.name}.vostrel-lock")

    def __enter__(self) -> "Target":
        self.lock.acquire()
        # Only what dead owners left: a live delivery keeps its stage.
        files.sweep_leftovers(self.parent_fd, self.stages)
        files.sweep_leftovers(self.parent_fd, self.works)
        return self

    def __exit__(self, *exc) -> None:
        self.lock.release()
        os.close(self.parent_fd)

    def exists(self) -> bool:
        return files.lstat_at(self.parent_fd, self.name) is not None

    def make_work(self) -> str:
        """A private work directory beside the output, owned by this process."""
        name = self.works.name()
        files.remove_tree_at(self.parent_fd, name)
        os.mkdir(name, 0o700, dir_fd=self.parent_fd)
        return name

    def remove(self, name: str) -> None:
        files.remove_tree_at(self.parent_fd, name)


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


def deliver(core: Core, target: Target, d: Delivery, may_replace: Callable[[], None]) -> dict:
    """Exports into a stage beside the output, writes the marker, its copy
    and the receipts, and publishes. may_replace runs under the lock just
    before the output is touched and refuses by raising."""
    stage = target.stages.name()
    target.remove(stage)
    os.mkdir(stage, dir_fd=target.parent_fd)
    stage_path = os.path.join(target.parent, stage)
    try:
        args = ["export", "--state", d.state, "--output", os.path.join(stage_path, BUNDLE_DIR)]
        for split in d.splits:
            args += ["--split", split]
        exported = core(*args, *d.export_options)["artifact"]
        bundle_id = exported["bundle_id"]

        plan_ids = []
        plans = {}
        final_manifest = os.path.join(target.final, BUNDLE_DIR, "vostrel.bundle.json")
        for c in d.consumptions:
            name = f"consumption-{c.run_id}.json"
            planned = core("consume-plan", os.path.join(stage_path, BUNDLE_DIR, "vostrel.bundle.json"),
                           "--split", c.split, "--consumer", c.consumer, "--run-id", c.run_id,
                           "--output", c.run_dir, "--plan", os.path.join(stage_path, name),
                           "--published-manifest", final_manifest, "--published-run-dir", c.run_dir)
            plan_ids.append(planned["artifact"]["consumption_plan_id"])
            plans[name] = planned["artifact"]["consumption_plan_id"]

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
        stage_fd = files.open_dir(stage, target.parent_fd)
        try:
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
        finally:
            os.close(stage_fd)

        may_replace()
        # The state receipt first: a delivery counts as committed only with
        # it, and a run's names its delivery alone, so the previous one stays valid.
        receipt_dir = files.open_dir_below(d.receipt_root_fd, d.receipt_names, create=True)
        try:
            files.sweep_leftovers(receipt_dir, files.temp_pattern("receipt.json"))
            files.replace_file_at(receipt_dir, "receipt.json", marker_bytes)
        finally:
            os.close(receipt_dir)
        if target.exists():
            files.exchange_at(target.parent_fd, stage, target.name)
            os.fsync(target.parent_fd)
        else:
            files.rename_new_at(target.parent_fd, stage, target.name)
            os.fsync(target.parent_fd)
    finally:
        # After an exchange the stage holds the replaced delivery.
        target.remove(stage)
    return {"delivery": target.final, "manifest": final_manifest,
            "bundle_id": bundle_id, "revision_id": d.revision_id,
            "pipeline_id": d.pipeline_id, "pipeline_receipt_id": marker["pipeline_receipt_id"],
            "consumption_plans": {os.path.join(target.final, k): v for k, v in plans.items()},
            "run_receipt": receipt}


__all__ = ["BUNDLE_DIR", "COMMIT_MARKER", "Consumption", "Delivery", "Place", "RECEIPT_COPY", "RUN_RECEIPT",
           "Target", "classify_run_output", "deliver", "holds_pipeline_delivery", "normalized", "open_root",
           "overlaps", "relative_names"]
