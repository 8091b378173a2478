"""Runs a pipeline configuration: python -m vostrel.pipeline CONFIG.

The configuration (artifact-schema pipeline-config) names tabular inputs, one
SQL transform over them, the dataset and state it targets, the export and the
training consumptions to plan. Paths are relative to the configuration's
directory and obey the rules of a run's output: no `..`, no symbolic link on
the way, and no path the pipeline writes (output, dataset, state, training
run directories) containing another or an input. Everything the core would
refuse of it (texts, argument sizes, the export settings, the id field, the
quality policy) is checked before anything is written, and a refused
configuration leaves no directory behind.

The transform's output becomes the target dataset (init for mode "create";
for "update" the tracked file is replaced through one declared change,
reviewed and sealed), and the export is delivered atomically with its
commit marker, receipt copies and consumption plans. A delivery replaces
only an earlier delivery of the same pipeline (by name).

Another writer may save the tracked dataset at any moment (an editor, a sync
tool). The dataset is only ever replaced by an exchange whose outcome is
checked: what came out must be the bytes expected there (HEAD's before the
candidate goes in, the candidate's before HEAD's come back), or it goes
back at once. What is sealed is proven to be the candidate the transform
produced. So a save made meanwhile is never overwritten and never sealed in
the transform's name; the update is refused and the save stays."""

from __future__ import annotations

import json
import os
import secrets
import stat
import sys
from dataclasses import dataclass
from decimal import Decimal
from typing import Any, Dict, List, Mapping, Optional, Set, Tuple

from vostrel import _files as files
from vostrel import _schema, _stop
from vostrel._core import (
    Core,
    CoreFailure,
    answered,
    core_environment,
    core_executable,
    hold_standard_descriptors,
    parse_error,
    write_answer,
)
from vostrel._documents import DocumentError, parse_document
from vostrel._errors import MAX_MESSAGE_BYTES
from vostrel._identities import (
    PIPELINE,
    RECORDSET,
    REVIEW,
    Hashed,
    NumberText,
    content_id,
    digest_id,
    json_line,
    pretty_json,
    stream_id,
)
from vostrel.control import delivery
from vostrel.control.delivery import Consumption, Delivery, Place, Target
from vostrel.control.execute import apply_step

MAX_CONFIG_BYTES = 1048576
CODE = "INVALID_PIPELINE_CONFIG"
# The core's refusals that the pipeline words again with what it knows.
_POLICY_REFUSED = "JSONL workspace baseline fails its full quality policy"
_SPLIT_EMPTY = "training consumption split must contain verified records"
UPDATE_NOTE = "update.json"
# What a create that has put its dataset in place but not finished its
# workspace yet notes in the state.
CREATE_NOTE = "create.json"
# The identity of a dataset of no bytes.
_EMPTY = stream_id(RECORDSET, ())
DESCRIPTOR = "workspace.json"
DESCRIPTOR_LIMIT = 1048576
REVIEW_REPORT = "latest.review.json"
# The core's bound of a workspace review.
REVIEW_LIMIT = 268435456
DEFAULT_SEED = "vostrel-v1"
# The longest argument a process is given (MAX_ARG_STRLEN, less its NUL).
MAX_ARGUMENT_BYTES = 131071
STATE_LOCK_SUFFIX = ".vostrel-state-lock"
STATE_SIDE_EXTRA = len(".") + len(STATE_LOCK_SUFFIX)
# The dataset's own side names: its swap slot and temporary names.
SWAP_PREFIX = ".vostrel-swap-"
SWAP_SUFFIX_CHARS = 15
DATASET_SIDE_EXTRA = max(files.TEMP_NAME_EXTRA,
                         len(".") + len(SWAP_PREFIX) + files.PID_DIGITS + len("-") + SWAP_SUFFIX_CHARS)
# Members whose texts reach the core only inside a JSON document (escaped),
# never as an argument or a path.
_AS_JSON = {("validate", "quality_policy", "inline"), ("transform", "params")}


def _invalid(message: str) -> CoreFailure:
    return CoreFailure.of(CODE, message, "Correct the pipeline configuration and run it again.")


def _invalid_at(where: List[Any], message: str) -> CoreFailure:
    return _invalid(f"pipeline configuration is invalid at {'/'.join(map(str, where)) or '(document)'}: {message}")


# The way on of a project moved or copied: a workspace and a delivery keep
# the absolute paths they were made at.
_MOVED_REMEDIATION = ("A moved or copied project starts again in its new place: move away or remove the delivery "
                      "output, the target dataset and the target state (its history stays readable with vostrel "
                      "log), then run the pipeline with target mode create, which makes them again from its inputs.")


def _made_elsewhere(layout: "Layout", ws: "Workspace") -> Optional[CoreFailure]:
    """The refusal of a workspace that tracks the dataset's name at another
    path, as a project moved or copied leaves it; None otherwise."""
    if _tracks(ws, layout.dataset) or os.path.basename(ws.dataset_path) != layout.dataset.name:
        return None
    return CoreFailure.of(CODE, f"target state {layout.state.text} was made at another absolute path: it tracks "
                          f"{ws.dataset_path}, not target dataset {layout.dataset.text}; the project was moved or "
                          "copied", _MOVED_REMEDIATION)


def _create_refused(layout: "Layout", ws: Optional["Workspace"]) -> CoreFailure:
    if ws is not None:
        return _made_elsewhere(layout, ws) or _invalid(
            "target mode create needs a new dataset and state; use mode update")
    return CoreFailure.of(CODE, f"target mode create needs a new dataset and state: target dataset "
                          f"{layout.dataset.text} exists, and no workspace tracks it (target state "
                          f"{layout.state.text} holds none, nor an unfinished create of this pipeline's); it is left "
                          "as it is", "Move the dataset away to create it anew, or initialise a workspace of it "
                          "(vostrel init) and use mode update; then run the pipeline again.")


def _unproven(layout: "Layout", names: List[str]) -> CoreFailure:
    where = os.path.dirname(layout.dataset.text)
    paths = ", ".join(os.path.join(where, n) for n in names)
    return CoreFailure.of("PIPELINE_EXECUTION_FAILED", f"{paths} beside target dataset {layout.dataset.text} "
                          f"{'has' if len(names) == 1 else 'have'} the name of the swap slot of a pipeline run that "
                          "ended, but nothing proves what it holds (neither the dataset's sealed bytes nor a "
                          "candidate the pipeline noted): it is left as it is, and it was not put in the "
                          "dataset's place",
                          "Move that file away, or remove it if its bytes are not wanted, then run the pipeline "
                          "again.")


def _unsealed(layout: "Layout") -> CoreFailure:
    return CoreFailure.of("UNSTAGED_CHANGES", f"target dataset {layout.dataset.text} has edits that are not sealed",
                          "Seal or restore the edits of the tracked dataset, then run the pipeline again.")


def _changed(layout: "Layout") -> CoreFailure:
    return CoreFailure.of("UNSTAGED_CHANGES", f"target dataset {layout.dataset.text} changed during the update: "
                          "what was saved there meanwhile is kept as it is, and nothing was sealed or delivered",
                          "Seal or restore the edits of the tracked dataset, then run the pipeline again.")


def load_config(path: str) -> Any:
    """The configuration's JSON value: a bounded regular file (never a FIFO
    waited on), strict JSON."""
    try:
        data = files.read_regular(path, MAX_CONFIG_BYTES, label="pipeline configuration")
    except OSError as exc:
        raise _invalid(f"cannot read pipeline configuration {path}: {exc.strerror or exc}") from None
    try:
        return parse_document(data, "pipeline configuration")
    except DocumentError as exc:
        raise _invalid(str(exc)) from None


def validate_config(core: Core, config: Any) -> None:
    """Checks the configuration against the schema the core serves, then
    that no text that becomes an argument or a path holds a NUL."""
    schema = core("artifact-schema", "pipeline-config")["artifact"]["schema"]
    try:
        _schema.validate(config, schema)
    except _schema.SchemaError as exc:
        raise _invalid(f"pipeline configuration is invalid at {exc.location()}: {exc.message}") from None
    stack: List[Tuple[Any, List[Any]]] = [(config, [])]
    while stack:
        value, where = stack.pop()
        if tuple(where) in _AS_JSON:
            continue
        if isinstance(value, str) and "\0" in value:
            raise _invalid_at(where, "text holds a NUL character")
        if isinstance(value, dict):
            stack.extend((member, where + [name]) for name, member in value.items())
        elif isinstance(value, list):
            stack.extend((member, where + [i]) for i, member in enumerate(value))


@dataclass
class Layout:
    """The configuration's paths below its directory, checked."""
    base: str
    base_fd: int
    dataset: Place
    state: Place
    output: Place
    inputs: List[Place]
    run_dirs: List[Place]


def check_layout(config: dict, base: str, base_fd: int) -> Layout:
    def place(text: str, label: str, where: List[Any]) -> Place:
        p = Place(base_fd, base, delivery.relative_names(text, label, CODE), label, CODE)
        problem = p.too_long()
        if problem is not None:
            raise _invalid_at(where, problem)
        return p

    target = config["target"]
    dataset = place(target["dataset"], "target dataset", ["target", "dataset"])
    state = place(target["state"], "target state", ["target", "state"])
    output = place(config["delivery"]["output"], "delivery output", ["delivery", "output"])
    inputs = [place(item["path"], f"input {item['alias']}", ["inputs", i, "path"])
              for i, item in enumerate(config["inputs"])]
    run_dirs = [place(c.get("run_dir", f"runs/{c['run_id']}"), f"run_dir of {c['run_id']}",
                      ["consumption_plan", i, "run_dir"]) for i, c in enumerate(config["consumption_plan"])]
    output.check_name_room(delivery.OUTPUT_SIDE_EXTRA, "its lock and stage names")
    dataset.check_name_room(DATASET_SIDE_EXTRA, "its swap and temporary names")
    state.check_name_room(STATE_SIDE_EXTRA, "its lock")
    policy = config.get("validate", {}).get("quality_policy", {})
    reads = inputs + ([place(policy["file"], "quality policy file", ["validate", "quality_policy", "file"])]
                      if "file" in policy else [])
    writes = [output, dataset, state, *run_dirs]
    for p in writes:
        p.check_links()
    for i, a in enumerate(writes):
        for b in writes[i + 1:] + reads:
            if delivery.overlaps(delivery.normalized(a.names), delivery.normalized(b.names)):
                raise _invalid(f"{a.label} {'/'.join(a.names)} and {b.label} {'/'.join(b.names)} "
                               "must not contain one another")
            same = files.path_identity(a.text)
            if same is not None and same == files.path_identity(b.text):
                raise _invalid(f"{a.label} {'/'.join(a.names)} and {b.label} {'/'.join(b.names)} are the same file")
    return Layout(base, base_fd, dataset, state, output, inputs, run_dirs)


# ------------------------------------------------------------------ what the core would refuse

def _export_options(export: dict) -> List[str]:
    options = ["--seed", export.get("seed", DEFAULT_SEED)]
    for option in ("max_shard_records", "max_shard_bytes"):
        if option in export:
            options += ["--" + option.replace("_", "-"), str(export[option])]
    return options


def _split_arguments(export: dict) -> List[str]:
    return [a for split in export["split"] for a in ("--split", split)]


def _policy_bytes(config: dict) -> Optional[bytes]:
    policy = config.get("validate", {}).get("quality_policy")
    return pretty_json(policy["inline"]) if policy is not None and "inline" in policy else None


def _policy_file(config: dict, layout: Layout) -> Optional[str]:
    policy = config.get("validate", {}).get("quality_policy")
    return os.path.join(layout.base, policy["file"]) if policy is not None and "file" in policy else None


def check_arguments(config: dict) -> None:
    """Refuses a text too long to be one argument of the core."""
    transform, export = config["transform"], config["export"]
    texts = [(["transform", "sql"], transform["sql"]),
             (["transform", "params"], json.dumps(transform.get("params", []))),
             (["transform", "id_field"], transform["id_field"]),
             (["export", "seed"], export.get("seed", DEFAULT_SEED))]
    texts += [(["export", "split", i], s) for i, s in enumerate(export["split"])]
    for where, text in texts:
        size = len(text.encode("utf-8"))
        if size > MAX_ARGUMENT_BYTES:
            raise _invalid_at(where, f"text of {size} bytes is longer than one argument of the core may be "
                              f"({MAX_ARGUMENT_BYTES} bytes)")


# The transform takes an input's format from its path's extension (ASCII case
# ignored); the configuration's format must be that one.
_EXTENSIONS = {"csv": "csv", "parquet": "parquet", "pq": "parquet", "jsonl": "jsonl", "ndjson": "jsonl"}


def check_inputs_and_consumptions(config: dict, layout: Layout) -> None:
    """Refuses what the transform and the consumption planning would refuse
    of these members only after the dataset is written: an input whose
    format is not its file's, a consumption of a split the export does not
    make, two consumptions of one run id, a run directory that exists."""
    for i, (item, place) in enumerate(zip(config["inputs"], layout.inputs)):
        name = place.name
        dot = name.rfind(".")
        found = _EXTENSIONS.get(name[dot + 1:].lower() if dot > 0 and name[dot + 1:].isascii() else "")
        if found is None:
            raise _invalid_at(["inputs", i, "path"], "transform input paths must end in .csv, .parquet, .pq, .jsonl, "
                              "or .ndjson")
        if found != item["format"]:
            raise _invalid_at(["inputs", i, "format"], f"{item['format']} is not the format of {item['path']}, "
                              f"which its extension makes {found}")
    splits = [s.split("=", 1)[0] for s in config["export"]["split"]]
    seen: Set[str] = set()
    for i, (c, place) in enumerate(zip(config["consumption_plan"], layout.run_dirs)):
        if c["split"] not in splits:
            raise _invalid_at(["consumption_plan", i, "split"], f"{c['split']} is not one of the splits the export "
                              f"makes ({', '.join(splits)})")
        if c["run_id"] in seen:
            raise _invalid_at(["consumption_plan", i, "run_id"], f"{c['run_id']} names a consumption already; "
                              "each needs a run id of its own")
        seen.add(c["run_id"])
        if place.lstat() is not None:
            raise _invalid_at(["consumption_plan", i, "run_dir"], f"{place.text} exists already; a consumption "
                              "is planned for a new run directory")


def _first_line(failure: dict) -> str:
    return failure["error"]["message"].split("\n\n")[0].strip()


def check_with_core(core: Core, config: dict, layout: Layout) -> Optional[str]:
    """Has the core judge, in a scratch directory outside the project, what
    only it can: the export settings (refused before any store is opened),
    the id field and the quality policy (an init of an empty dataset).
    Returns the policy's identity as a workspace pins it, None without one."""
    transform, export = config["transform"], config["export"]
    with files.scratch_dir() as scratch:
        out = core.raw(["export", "--state", os.path.join(scratch, "none"), "--output", os.path.join(scratch, "out"),
                        *_split_arguments(export), *_export_options(export)])
        failure = parse_error(out.stderr, out.returncode) if out.returncode != 0 else None
        if failure is not None and failure["error"]["code"] == "INVALID_ARGUMENT":
            raise _invalid_at(["export"], f"the core refuses it: {_first_line(failure)}")
        scratch_fd = files.open_dir(scratch)
        try:
            files.write_new_at(scratch_fd, "empty.jsonl", [])
            policy = _policy_bytes(config)
            if policy is not None:
                files.write_new_at(scratch_fd, "policy.json", [policy])
        finally:
            os.close(scratch_fd)
        empty = os.path.join(scratch, "empty.jsonl")
        init = ["init", empty, "--id-field", transform["id_field"]]
        out = core.raw([*init, "--state", os.path.join(scratch, "ids")])
        if out.returncode != 0:
            raise _invalid_at(["transform", "id_field"],
                              f"the core refuses it: {_first_line(parse_error(out.stderr, out.returncode))}")
        path = os.path.join(scratch, "policy.json") if policy is not None else _policy_file(config, layout)
        if path is None:
            return None
        out = core.raw([*init, "--state", os.path.join(scratch, "policy"), "--policy", path])
        if out.returncode != 0:
            raise _invalid_at(["validate", "quality_policy"],
                              f"the core refuses it: {_first_line(parse_error(out.stderr, out.returncode))}")
        return json.loads(out.stdout)["artifact"]["quality_policy_id"]


# ------------------------------------------------------------------ the target workspace

@dataclass
class Workspace:
    """What the pipeline reads of a workspace: the tracked path, its key,
    the policy it pins and HEAD."""
    dataset_path: str
    id_field: str
    policy_id: Optional[str]
    head_revision_id: str
    head_content_id: str


def _descriptor(fd: int, where: str) -> dict:
    """The keyed JSONL descriptor of the state directory held by fd."""
    try:
        descriptor = parse_document(files.read_regular(DESCRIPTOR, DESCRIPTOR_LIMIT, dir_fd=fd,
                                                       label="workspace descriptor"), "workspace descriptor")
    except (OSError, DocumentError) as exc:
        raise CoreFailure.of("WORKSPACE_ERROR", f"cannot read the descriptor of target state {where}: {exc}",
                             "Restore the workspace's state directory.") from None
    config = descriptor.get("adapter_config") if isinstance(descriptor, dict) else None
    if (not isinstance(config, dict) or descriptor.get("adapter") != "jsonl"
            or not isinstance(descriptor.get("dataset_path"), str) or not isinstance(config.get("id_field"), str)):
        raise _invalid(f"target state {where} does not track a keyed JSONL dataset")
    return descriptor


def _workspace(core: Core, state: Place) -> Optional[Workspace]:
    """The workspace at state, None when it holds none. Taken from its
    descriptor and HEAD's revision, which a dirty workspace gives too."""
    info = state.lstat()
    if info is None:
        return None
    if not stat.S_ISDIR(info.st_mode):
        raise _invalid(f"target state {state.text} is not a directory")
    fd = files.open_dir_below(state.root_fd, state.names)
    try:
        if files.lstat_at(fd, DESCRIPTOR) is None:
            return None
        head = core("log", "--state", state.text, "--limit", "1")["artifact"]["revisions"][0]
        descriptor = _descriptor(fd, state.text)
    finally:
        os.close(fd)
    return Workspace(descriptor["dataset_path"], descriptor["adapter_config"]["id_field"],
                     descriptor["adapter_config"].get("quality_policy_id"), head["revision_id"],
                     head["dataset_content_id"])


def _tracks(ws: Workspace, dataset: Place) -> bool:
    tracked = files.path_identity(ws.dataset_path)
    return tracked is not None and tracked == files.path_identity(dataset.text)


def _content(fd: int) -> str:
    return stream_id(RECORDSET, files.chunks(fd))


class Dataset:
    """The target dataset's entry, its directory held open, and this
    process's swap slot beside it: the one name through which the dataset
    is ever replaced. The slot's name is only ever given to a whole, synced
    file of known bytes (the candidate, HEAD's) or, by an exchange, to what
    came out of the dataset; the slot is only ever exchanged or removed
    while this process holds the file it knows to be there. A file that
    another process put at the slot's name is never put in and never
    removed."""

    def __init__(self, layout: Layout, create: bool = False, made: Optional[files.MadeDirs] = None):
        self.layout = layout
        self.name = layout.dataset.name
        # The slot, and the name that holds what came out of the dataset
        # while it is replaced by renames (no exchange on its file system):
        # names no other process can know ahead, so none can take them first.
        self.slots = files.Leftover(f".{self.name}{SWAP_PREFIX}", "-")
        self.slot = self.slots.name(secrets.token_hex(8)[:SWAP_SUFFIX_CHARS])
        self.aside = self.slots.name(secrets.token_hex(8)[:SWAP_SUFFIX_CHARS])
        self.parent = layout.dataset.open_parent(create=create, made=made)
        self.held: Optional[int] = None
        self.holds: Optional[str] = None  # the content identity of the file held

    def close(self) -> None:
        self._holding(None, None)
        os.close(self.parent)

    def _holding(self, fd: Optional[int], content: Optional[str]) -> None:
        if self.held is not None:
            os.close(self.held)
        self.held, self.holds = fd, content

    def content_id(self, name: Optional[str] = None) -> Optional[str]:
        """The recordset identity of the bytes at name (the dataset by
        default), None when nothing is there."""
        found = self._open(name or self.name)
        if found is None:
            return None
        try:
            return _content(found)
        finally:
            os.close(found)

    def _open(self, name: str) -> Optional[int]:
        try:
            fd, _ = files.open_regular(name, self.parent)
        except FileNotFoundError:
            return None
        except files.NotRegular:
            raise _invalid(f"target dataset {self.layout.dataset.text} is not a regular file") from None
        except OSError as exc:
            raise _invalid(f"target dataset {self.layout.dataset.text} is not a regular file: {exc.strerror}") from None
        return fd

    def _not_ours(self, name: str) -> CoreFailure:
        return CoreFailure.of("PIPELINE_EXECUTION_FAILED", f"{os.path.join(os.path.dirname(self.layout.dataset.text), name)}"
                              " is not the file this pipeline put there: another process made or replaced it; it is "
                              "left as it is, and the dataset was not replaced",
                              "Stop the process that writes the pipeline's swap names beside the dataset, then run "
                              "the pipeline again.")

    def fill_slot(self, source: str, wanted: str) -> None:
        """Copies the candidate into the slot: written and synced under a
        temporary name, proven to be the candidate, and only then named."""
        fd = files.open_read(source)
        try:
            copied = Hashed(RECORDSET, files.chunks(fd))

            def proven() -> None:
                if copied.identity() != wanted:
                    raise CoreFailure.of("PIPELINE_EXECUTION_FAILED", "the transformed dataset changed before it "
                                         "was put in place", "Run the pipeline again; the previous delivery is "
                                         "unchanged.")
            try:
                held = files.publish_new_at(self.parent, self.slot, copied, proven, temp_of=self.name)
            except FileExistsError:
                raise self._not_ours(self.slot) from None
        finally:
            os.close(fd)
        self._holding(held, wanted)

    def remove(self, content: str) -> bool:
        """Removes the dataset while it holds the bytes of content; whether
        it is gone."""
        fd = self._open(self.name)
        if fd is None:
            return True
        try:
            if _content(fd) != content:
                return False
            with _stop.held():
                return files.remove_own(self.parent, self.name, fd, self.slot)
        finally:
            os.close(fd)

    def drop_slot(self) -> None:
        """Removes the slot while it holds the file this process knows there."""
        if self.held is not None:
            with _stop.held():
                files.remove_own(self.parent, self.slot, self.held, self.aside)
        self._holding(None, None)

    def create(self, source: str, wanted: str) -> int:
        """Publishes the candidate as the new dataset, never replacing an
        entry; returns a handle held on it."""
        self.fill_slot(source, wanted)
        held = os.dup(self.held)
        try:
            if not files.is_entry(self.parent, self.slot, held):
                raise self._not_ours(self.slot)
            files.link_new_at(self.parent, self.slot, self.name)
        except FileExistsError:
            os.close(held)
            raise _create_refused(self.layout, None) from None
        except BaseException:
            os.close(held)
            raise
        finally:
            self.drop_slot()
        files.sync(self.parent)
        return held

    def _swap(self, expected: Optional[str]) -> bool:
        """Exchanges the slot in while the dataset holds the bytes of expected."""
        placed = self.holds
        try:
            kept, left = files.swap_in(self.parent, self.name, self.slot, self.held,
                                       lambda fd: _content(fd) == expected, self.aside)
        except files.NotOurs:
            self._holding(None, None)
            raise self._not_ours(self.slot) from None
        # The slot now holds what came out of the dataset, or, put back, what was placed.
        self._holding(left, expected if kept else placed)
        return kept

    def put(self, expected: str) -> bool:
        """Puts the slot's bytes in the dataset's place while the dataset
        holds the bytes of `expected`; False, with the dataset as another
        writer saved it, when it does not. The slot then holds what came out."""
        return self._swap(expected)

    def restore(self, core: Core, revision_id: str, content: str, wanted: str) -> bool:
        """Puts the bytes of that revision (HEAD's) back while the dataset
        holds the candidate; False, with another writer's save left in
        place, when it does not."""
        if self.holds != content:
            self.drop_slot()
            with core.inside(self.parent):
                core("materialize", revision_id, "--state", self.layout.state.text, "--output", self.slot)
            fd = self._open(self.slot)
            if fd is None:
                raise self._not_ours(self.slot)
            self._holding(fd, _content(fd))
            if self.holds != content:
                raise self._not_ours(self.slot)
        kept = self._swap(wanted)
        self.drop_slot()
        return kept

    def recover(self, known: Set[str], noted: Set[str] = frozenset()) -> List[str]:
        """Clears what killed runs left beside the dataset. Their temporary
        files go. A slot of known bytes (HEAD's, a candidate's) goes, or
        takes the dataset's place where there is none. A slot that the
        update's note names (noted) holds what its exchange took out of the
        dataset, a save of the user's when the kill came just then: it goes
        back while the dataset holds known bytes or nothing, or else both
        stay. Nothing proves what any other file at a slot's name holds: it
        stays where it is, and its name is returned for the caller to say
        so. A live process's slots, this one's among them, are left alone."""
        files.sweep_leftovers(self.parent, files.temp_pattern(self.name))
        files.sweep_leftovers(self.parent, files.CoreTemporary(self.slots))
        unproven: List[str] = []
        found: List[Tuple[bool, str, int]] = []
        try:
            for entry in sorted(files.entry_names(self.parent)):
                owner = self.slots.owner(entry)
                info = files.lstat_at(self.parent, entry) if owner is not None else None
                if (info is None or not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid()
                        or not files.owner_gone(owner, info)):
                    continue
                fd = self._open(entry)
                if fd is None:
                    continue
                if _content(fd) in known:
                    found.append((False, entry, fd))
                elif entry in noted:
                    found.append((True, entry, fd))
                else:
                    os.close(fd)
                    unproven.append(entry)
            # What came out of the dataset goes back before known bytes are put where it is missing.
            for came_out, entry, fd in sorted(found, key=lambda f: not f[0]):
                self._clear(entry, fd, known, came_out)
        finally:
            for _, _, fd in found:
                os.close(fd)
        return unproven

    def _clear(self, entry: str, fd: int, known: Set[str], came_out: bool) -> None:
        try:
            live = self.content_id()
            if live is None:
                if files.is_entry(self.parent, entry, fd):
                    files.rename_new_at(self.parent, entry, self.name)
                    files.sync(self.parent)
            elif not came_out:
                files.remove_own(self.parent, entry, fd, self.aside)
            elif live in known:
                kept, left = files.swap_in(self.parent, self.name, entry, fd, lambda f: _content(f) in known,
                                           self.aside)
                try:
                    if kept:
                        files.remove_own(self.parent, entry, left, self.aside)
                        files.sync(self.parent)
                finally:
                    os.close(left)
        except (files.NotOurs, FileExistsError):
            pass


# What an update's note names: the bytes it may leave in the dataset's place
# or its slot (the candidate, HEAD's, the candidate of the killed update it
# resumes), and the names of its slot and of what it sets aside.
_NOTED_BYTES = ("candidate", "previous", "earlier")
_NOTED_NAMES = ("slot", "aside")
# What identifies each note.
_NOTE_KEYS = {UPDATE_NOTE: "change_id", CREATE_NOTE: "candidate"}


def _read_note(dir_fd: int, name: str = UPDATE_NOTE) -> Optional[dict]:
    try:
        note = parse_document(files.read_regular(name, 65536, dir_fd=dir_fd), "pipeline note")
    except (OSError, DocumentError):
        return None
    return note if isinstance(note, dict) and isinstance(note.get(_NOTE_KEYS[name]), str) else None


def _drop_note(dir_fd: int, name: str = UPDATE_NOTE) -> None:
    files.unlink_at(dir_fd, name, missing_ok=True)


def _noted(note: Optional[dict], members: Tuple[str, ...]) -> Set[str]:
    """The texts that a note holds as these members."""
    return {note[m] for m in members if isinstance(note.get(m), str)} if note is not None else set()


def _sweep_notes(notes: int, ws: Optional[Workspace]) -> None:
    """Sweeps the notes' temporaries that dead owners left and, once the
    workspace is complete, what a killed create noted."""
    for name in _NOTE_KEYS:
        files.sweep_leftovers(notes, files.temp_pattern(name))
    if ws is not None:
        _drop_note(notes, CREATE_NOTE)


def _note_of(layout: Layout, name: str = UPDATE_NOTE) -> Optional[dict]:
    try:
        fd = files.open_dir_below(layout.base_fd, [*layout.state.names, "pipelines"])
    except OSError:
        return None
    try:
        return _read_note(fd, name)
    finally:
        os.close(fd)


def _precheck_target(core: Core, config: dict, layout: Layout, policy_id: Optional[str],
                     early: bool = True) -> Optional[Workspace]:
    """Refuses a target that this mode must not write, before anything is
    written; returns the workspace when there is one. A workspace there
    must key its records by the transform's id field and, when the
    configuration names a quality policy, pin that policy. Called with the
    state's lock held. Early (before the output's lock), an update also
    refuses a dataset with unsealed edits (under both locks the update
    itself does)."""
    ws = _workspace(core, layout.state)
    unproven = _recover_state_side(layout, ws) if early and ws is not None else []
    if ws is not None and ws.id_field != config["transform"]["id_field"]:
        raise _invalid_at(["transform", "id_field"], f"target state {layout.state.text} keys its records by "
                          f"another id field ({ws.id_field[:100]})")
    if ws is not None and policy_id is not None and ws.policy_id != policy_id:
        raise _invalid_at(["validate", "quality_policy"], f"target state {layout.state.text} pins "
                          f"{ws.policy_id and 'another quality policy (' + ws.policy_id + ')' or 'no quality policy'}; "
                          "a pipeline validates with the policy its workspace pins")
    if unproven:
        raise _unproven(layout, unproven)
    info = layout.dataset.lstat()
    if info is not None and not stat.S_ISREG(info.st_mode):
        raise _invalid(f"target dataset {layout.dataset.text} is not a regular file")
    if config["target"]["mode"] == "create":
        if ws is not None and not _tracks(ws, layout.dataset):
            raise _create_refused(layout, ws)
        # A dataset without a state is the user's file; an earlier create
        # makes the state's directory before it writes the dataset.
        if info is not None and layout.state.lstat() is None:
            raise _create_refused(layout, ws)
        return ws
    if ws is None:
        raise _invalid(f"target mode update needs the workspace of target state {layout.state.text}; use mode create")
    if not _tracks(ws, layout.dataset):
        raise _made_elsewhere(layout, ws) or _invalid(
            f"target dataset {layout.dataset.text} is not the dataset that target state {layout.state.text} "
            f"tracks ({ws.dataset_path})")
    if not early:
        return ws
    dataset = Dataset(layout)
    try:
        current = dataset.content_id()
    finally:
        dataset.close()
    note = _note_of(layout)
    if current != ws.head_content_id and (note is None or current != note.get("candidate")):
        raise _unsealed(layout)
    return ws


class Created:
    """The dataset this run put where there was none, and the state
    directory when this run made it: a refused init or delivery takes them
    back (the dataset only while it is still the file put there). Each step
    is best effort, so that the refusal that called for it is what the user
    reads."""

    def __init__(self, layout: Layout, dataset: "Dataset", held: int, state_made: bool):
        self.layout = layout
        self.parent = os.dup(dataset.parent)
        self.aside = dataset.slot
        self.held = held
        self.state_made = state_made

    def undo(self) -> None:
        with _stop.held():
            try:
                files.remove_own(self.parent, self.layout.dataset.name, self.held, self.aside)
            except OSError:
                pass
            if self.state_made:
                try:
                    state_parent = self.layout.state.open_parent()
                except (OSError, CoreFailure):
                    return
                try:
                    files.remove_tree_at(state_parent, self.layout.state.name)
                    files.sync(state_parent)
                except OSError:
                    pass
                finally:
                    os.close(state_parent)

    def close(self) -> None:
        os.close(self.held)
        os.close(self.parent)


def create_target(core: Core, config: dict, layout: Layout, ws: Optional[Workspace], candidate: str, wanted: str,
                  policy_args: List[str], made: files.MadeDirs) -> Tuple[str, Optional[Created]]:
    """A new workspace of the candidate, and, when this run made both the
    dataset and the state, what takes them back should the delivery be
    refused. A note in the state names the candidate from just before the
    dataset is put in place until the workspace is complete. The create of
    an earlier run left unfinished (by a kill, say) is finished when the
    dataset holds this run's candidate (a state never completed, or one
    tracking it unchanged), and taken back first when it holds the other
    candidate that run noted."""
    if ws is not None:
        return _created_already(layout, ws, wanted, made), None
    # The state's directory comes before the dataset; a kill leaves it with the note.
    state_made = layout.state.lstat() is None
    notes = files.open_dir_below(layout.base_fd, [*layout.state.names, "pipelines"], create=True, made=made)
    dataset = Dataset(layout, create=True, made=made)
    try:
        _sweep_notes(notes, ws)
        begun = _read_note(notes, CREATE_NOTE)
        unproven = dataset.recover({wanted} | _noted(begun, ("candidate",)))
        if unproven:
            raise _unproven(layout, unproven)
        current = dataset.content_id()
        if begun is not None:
            state_made = begun.get("state_made") is True
        # Taken back: the other candidate of a create left unfinished, and a
        # dataset of no bytes, which holds nothing to keep.
        if current is not None and current != wanted and current in _noted(begun, ("candidate",)) | {_EMPTY}:
            _take_back(layout, dataset, current, state_made)
            current = dataset.content_id()
        if current is not None and current != wanted:
            raise _create_refused(layout, ws)
        created = None
        if current is None:
            files.replace_file_at(notes, CREATE_NOTE, pretty_json({"candidate": wanted, "state_made": state_made}))
            try:
                created = Created(layout, dataset, dataset.create(candidate, wanted), state_made)
            except BaseException:
                _drop_note(notes, CREATE_NOTE)
                raise
        try:
            try:
                revision = core("init", layout.dataset.text, "--id-field", config["transform"]["id_field"],
                                "--state", layout.state.text, *policy_args)["artifact"]["head_revision_id"]
            except CoreFailure as failure:
                if policy_args and failure.document["error"]["message"] == _POLICY_REFUSED:
                    raise _baseline_refused(core, config, layout, failure, candidate, policy_args) from None
                raise
            if _workspace(core, layout.state).head_content_id != wanted:
                # Another writer saved over the new dataset before init read
                # it: that save is never delivered as the transform's output.
                raise CoreFailure.of("UNSTAGED_CHANGES", f"target dataset {layout.dataset.text} changed while the "
                                     "pipeline created it: what was saved there is kept as it is, and nothing was "
                                     "delivered", "Check the dataset, then run the pipeline again.")
        except BaseException:
            if created is not None:
                created.undo()
                created.close()
                _drop_note(notes, CREATE_NOTE)
            raise
        _drop_note(notes, CREATE_NOTE)
        if created is not None and not created.state_made:
            created.close()
            created = None
        return revision, created
    finally:
        dataset.close()
        os.close(notes)


def _created_already(layout: Layout, ws: Workspace, wanted: str, made: files.MadeDirs) -> str:
    """HEAD's revision when the workspace is a create of the candidate that
    was not delivered yet."""
    dataset = Dataset(layout, create=True, made=made)
    try:
        unproven = dataset.recover({wanted, ws.head_content_id})
        if unproven:
            raise _unproven(layout, unproven)
        if dataset.content_id() != wanted or ws.head_content_id != wanted:
            raise _create_refused(layout, ws)
    finally:
        dataset.close()
    return ws.head_revision_id


def _take_back(layout: Layout, dataset: Dataset, noted: str, state_made: bool) -> None:
    """Takes back what an unfinished create left: its dataset, while it
    holds the candidate that create noted, and what its init wrote into a
    state it made (the note stays, to be written again)."""
    if not dataset.remove(noted) or not state_made:
        return
    fd = files.open_dir_below(layout.base_fd, layout.state.names)
    try:
        with _stop.held():
            files.remove_all_but(fd, ("pipelines",))
            files.sync(fd)
    finally:
        os.close(fd)


def update_target(core: Core, config: dict, layout: Layout, ws: Workspace, candidate: str, wanted: str) -> str:
    """Replaces the tracked dataset through one declared change, reviewed and
    sealed. A note in the state names the change while the dataset may hold
    an unsealed candidate: a failure or a stop puts HEAD's bytes back (or
    keeps the candidate when its seal went through), a kill leaves the
    note, and the next update resumes that change."""
    name = config["pipeline"]["name"]
    notes = files.open_dir_below(layout.base_fd, [*layout.state.names, "pipelines"], create=True)
    dataset = Dataset(layout)
    try:
        _sweep_notes(notes, ws)
        note = _read_note(notes)
        unproven = dataset.recover({ws.head_content_id, wanted} | _noted(note, _NOTED_BYTES),
                                   _noted(note, _NOTED_NAMES))
        if unproven:
            raise _unproven(layout, unproven)
        current = dataset.content_id()
        if current == ws.head_content_id:
            if current == wanted:
                _drop_note(notes)
                return ws.head_revision_id
            try:
                change = core("changeset-begin", "--state", layout.state.text, "--intent", f"pipeline {name}",
                              "--task-id", name)["artifact"]["change_id"]
            except CoreFailure:
                if dataset.content_id() != ws.head_content_id:
                    raise _changed(layout) from None
                raise
        elif note is not None and current == note.get("candidate"):
            # A killed update of this state left its candidate in place.
            change = note["change_id"]
        else:
            raise _unsealed(layout)
        # Whether the dataset holds a candidate rather than HEAD's bytes.
        replaced = current != ws.head_content_id
        noting = {"change_id": change, "candidate": wanted, "previous": ws.head_content_id,
                  "slot": dataset.slot, "aside": dataset.aside}
        if replaced:
            noting["earlier"] = current
        files.replace_file_at(notes, UPDATE_NOTE, pretty_json(noting))
        try:
            if current != wanted:
                dataset.fill_slot(candidate, wanted)
                with _stop.held():
                    placed = dataset.put(current)
                    replaced = replaced or placed
                if not placed:
                    dataset.drop_slot()
                    raise _changed(layout)
            revision = _seal_change(core, config, layout, change, candidate, wanted)
        except BaseException as failure:
            with _stop.held():
                outcome, head = _settle(core, layout, ws, dataset, notes, wanted, replaced)
            if isinstance(failure, _stop.Stopped):
                failure.left = _SETTLED[outcome].format(revision=head)
            elif outcome == "saved":
                raise _changed(layout) from None
            raise
        _drop_note(notes)
        dataset.drop_slot()
        return revision
    finally:
        dataset.close()
        os.close(notes)


# What a stopped update left, by the outcome of _settle.
_SETTLED = {
    "unchanged": "nothing was changed: the dataset, its state and the previous delivery are as they were",
    "restored": "the dataset holds its last sealed bytes again; nothing was sealed or delivered",
    "sealed": "the update was sealed as revision {revision} before it stopped, but nothing was delivered; run the "
              "pipeline again to deliver it",
    "saved": "what was saved to the dataset meanwhile is kept as it is; nothing was sealed or delivered",
    "kept": "the dataset holds the transform's unsealed output and the update's note in the state is kept; run "
            "the pipeline again to finish the update",
    # Stopped in the delivery, after the update.
    "undelivered": "the dataset was updated and sealed as revision {revision}, but nothing was delivered; run the "
                   "pipeline again to deliver it",
}


def _settle(core: Core, layout: Layout, ws: Workspace, dataset: Dataset, notes: int, wanted: str,
            replaced: bool) -> Tuple[str, Optional[str]]:
    """Leaves a failed or stopped update with the dataset holding HEAD's
    bytes or the sealed candidate, HEAD read again first: a seal that went
    through before the stop keeps its candidate. The note goes only once
    the dataset is known to hold one of the two; while it holds an unsealed
    candidate the note stays for the next update. Returns the outcome and
    HEAD's revision as read again."""
    if not replaced:
        # Nothing was exchanged: the dataset holds HEAD's bytes as before.
        dataset.drop_slot()
        _drop_note(notes)
        return "unchanged", ws.head_revision_id
    head = None
    try:
        head = core("log", "--state", layout.state.text, "--limit", "1")["artifact"]["revisions"][0]
        if head["revision_id"] != ws.head_revision_id and head["dataset_content_id"] == wanted:
            _drop_note(notes)
            dataset.drop_slot()
            return "sealed", head["revision_id"]
        restored = dataset.restore(core, head["revision_id"], head["dataset_content_id"], wanted)
    except Exception:
        # The candidate stays with its note: the next update resumes it.
        return "kept", head and head["revision_id"]
    if not restored:
        return "saved", head["revision_id"]
    _drop_note(notes)
    return "restored", head["revision_id"]


def _seal_change(core: Core, config: dict, layout: Layout, change: str, candidate: str, wanted: str) -> str:
    state = layout.state.text
    staged = core("changeset-stage", "--state", state, "--change", change)["artifact"]
    pair = ["--change", change, "--changeset", staged["changeset_id"]]
    checked = core("check", "--state", state, *pair)["artifact"]
    _check_staged_candidate(layout, staged, checked, wanted)
    if checked["decision"] != "seal":
        raise _review_blocked(core, config, layout, pair, checked, candidate)
    sealed = core("seal", "--state", state, *pair, "--accept-report", checked["report_content_id"],
                  "--message", f"pipeline {config['pipeline']['name']}")
    return sealed["artifact"]["revision_id"]


# How each rule of a quality policy reads when a value breaks it: the
# field, its value and the policy's bound for that rule.
_BROKEN = {
    "required": "{field} is missing, which the policy requires",
    "null": "{field} is null, which the policy does not allow",
    "type": "{field} is {value}, not of the policy's types {types}",
    "enum": "{field} is {value}, not one of the policy's values {enum}",
    "pattern": "{field} is {value}, which the policy's pattern {pattern} does not match",
    "unique": "{field} is {value}, which another record holds too, and the policy wants it unique",
}
# A bound of the policy shown in full up to this many characters.
_BOUND_CHARS = 120
_LISTED_FINDINGS = 50


def _review_remediation(report: Optional[str] = None) -> str:
    where = f"; the findings are in {report}" if report else ""
    return f"Fix the input data or the transform, then run the pipeline again{where}."


def _review_blocked(core: Core, config: dict, layout: Layout, pair: List[str], checked: dict,
                    candidate: str) -> CoreFailure:
    """The refusal of a candidate the review did not pass."""
    report = checked["report_path"]
    message = _with_records(core, config, layout, layout.state.text, pair, report, candidate,
                            f"the review of the updated dataset decided {checked['decision']!r}")
    return CoreFailure.of("PIPELINE_REVIEW_BLOCKED", message, _review_remediation(report))


def _baseline_refused(core: Core, config: dict, layout: Layout, failure: CoreFailure, candidate: str,
                      policy_args: List[str]) -> CoreFailure:
    """The refusal of a create whose candidate breaks its full quality
    policy, naming the records as an update's does: the core judges the
    candidate as a change of an empty workspace pinning the policy, in a
    scratch directory."""
    message = failure.document["error"]["message"]
    with files.scratch_dir() as scratch:
        state, data = os.path.join(scratch, "state"), os.path.join(scratch, "dataset.jsonl")
        try:
            scratch_fd = files.open_dir(scratch)
            try:
                files.write_new_at(scratch_fd, "dataset.jsonl", [])
                core("init", data, "--id-field", config["transform"]["id_field"], "--state", state, *policy_args)
                change = core("changeset-begin", "--state", state, "--intent", "policy", "--task-id",
                              "policy")["artifact"]["change_id"]
                files.unlink_at(scratch_fd, "dataset.jsonl")
                fd = files.open_read(candidate)
                try:
                    files.write_new_at(scratch_fd, "dataset.jsonl", files.chunks(fd))
                finally:
                    os.close(fd)
            finally:
                os.close(scratch_fd)
            staged = core("changeset-stage", "--state", state, "--change", change)["artifact"]
            pair = ["--change", change, "--changeset", staged["changeset_id"]]
            checked = core("check", "--state", state, *pair)["artifact"]
            message = _with_records(core, config, layout, state, pair, checked["report_path"], candidate, message)
        except (CoreFailure, OSError, KeyError, TypeError):
            # The refusal stands without its records.
            pass
    return CoreFailure.of(failure.code, message, _review_remediation())


def _with_records(core: Core, config: dict, layout: Layout, state: str, pair: List[str], report: str,
                  candidate: str, message: str) -> str:
    """The message followed by each blocking finding's records by their id
    field's value, with the field, the value and the policy's bound they
    break, as far as the message holds them."""
    id_field = config["transform"]["id_field"]
    broken: List[str] = []
    try:
        fields = _policy_fields(config, layout)
        found = core("findings", report, "--severity", "error", "--severity", "warning",
                     "--limit", str(_LISTED_FINDINGS))["findings"]
        for finding in found:
            if len(message) + sum(len(b) + 2 for b in broken) > MAX_MESSAGE_BYTES:
                break
            evidence = finding.get("evidence") or {}
            if not finding.get("sample_ids") or "field" not in evidence:
                broken.append(f"{finding['code']}: {finding['message']}")
                continue
            located = core("locate", report, finding["id"], "--state", state, *pair)["artifact"]
            lines = _candidate_lines(candidate, {loc["line"] for loc in located["locations"]})
            shown = 0
            for line in sorted(lines):
                record = lines[line]
                if isinstance(record, dict):
                    broken.append(f"record {id_field} {_shown(record.get(id_field))}: "
                                  + _broken(evidence["field"], evidence["rule"], record,
                                            fields.get(evidence["field"], {})))
                    shown += 1
            more = evidence.get("total_violations", shown) - shown
            if more > 0:
                broken.append(f"{more} more of {evidence['field']} ({evidence['rule']})")
    except (CoreFailure, OSError, ValueError, KeyError, TypeError, AttributeError):
        # The message stands without its details.
        pass
    return message + (": " + "; ".join(broken) if broken else "")


def _policy_fields(config: dict, layout: Layout) -> Dict[str, Any]:
    """The field rules of the configuration's quality policy, numbers as written."""
    policy = config.get("validate", {}).get("quality_policy")
    if policy is None:
        return {}
    if "inline" in policy:
        data = pretty_json(policy["inline"])
    else:
        data = files.read_regular(_policy_file(config, layout), MAX_CONFIG_BYTES, label="quality policy")
    fields = parse_document(data, "quality policy", numbers_as_text=True).get("fields")
    return fields if isinstance(fields, dict) else {}


def _candidate_lines(path: str, wanted: Set[int]) -> Dict[int, Any]:
    """The records on the wanted lines (counted from 1) of the transform's output."""
    out: Dict[int, Any] = {}
    last = max(wanted, default=0)
    number, part = 1, []
    fd = files.open_read(path)
    try:
        for chunk in files.chunks(fd):
            start = 0
            while number <= last:
                end = chunk.find(b"\n", start)
                if number in wanted:
                    part.append(chunk[start:] if end < 0 else chunk[start:end])
                if end < 0:
                    break
                if number in wanted:
                    out[number] = parse_document(b"".join(part).rstrip(b"\r"), "record", numbers_as_text=True)
                part, number, start = [], number + 1, end + 1
            if number > last:
                break
    finally:
        os.close(fd)
    if part:
        out[number] = parse_document(b"".join(part).rstrip(b"\r"), "record", numbers_as_text=True)
    return out


def _shown(value: Any, limit: Optional[int] = None) -> str:
    """A JSON value as written, numbers as their own text."""
    if isinstance(value, NumberText):
        text = str(value)
    elif isinstance(value, list):
        text = "[" + ", ".join(_shown(v) for v in value) + "]"
    elif isinstance(value, dict):
        text = "{" + ", ".join(f"{json.dumps(k, ensure_ascii=False)}: {_shown(v)}" for k, v in value.items()) + "}"
    else:
        text = json.dumps(value, ensure_ascii=False)
    return text if limit is None or len(text) <= limit else text[:limit - 1] + "\u2026"


def _broken(field: str, rule: str, record: dict, rules: Dict[str, Any]) -> str:
    value = record.get(field)
    if rule == "range":
        low, high = rules.get("minimum"), rules.get("maximum")
        try:
            below = low is not None and Decimal(str(value)) < Decimal(str(low))
        except ArithmeticError:
            below = False
        if below or high is None:
            return f"{field} is {_shown(value)}, below the policy's minimum {_shown(low)}"
        return f"{field} is {_shown(value)}, above the policy's maximum {_shown(high)}"
    template = _BROKEN.get(rule, "{field} is {value}, which breaks the policy's " + rule + " rule")
    bound = {k: _shown(rules.get(k), _BOUND_CHARS) for k in ("types", "enum", "pattern")}
    return template.format(field=field, value=_shown(value, _BOUND_CHARS), **bound)


def _check_staged_candidate(layout: Layout, staged: dict, checked: dict, wanted: str) -> None:
    """Proves that the changeset staged and reviewed holds the candidate the
    transform produced, from the review the seal will accept: its bytes have
    the accepted identity, it is bound to this changeset, and it names the
    candidate's content identity. The seal accepts only that review."""
    fd = files.open_dir_below(layout.base_fd, layout.state.names)
    try:
        data = files.read_regular(REVIEW_REPORT, REVIEW_LIMIT, dir_fd=fd, label="review report")
    finally:
        os.close(fd)
    report = None
    if digest_id(REVIEW, data) == checked["report_content_id"]:
        try:
            report = parse_document(data, "review report")
        except DocumentError:
            pass
    metadata = report.get("metadata") if isinstance(report, dict) else None
    bound = isinstance(metadata, dict) and all(
        metadata.get(k) == staged[k] for k in ("change_id", "changeset_id", "candidate_state_id"))
    if not bound:
        raise CoreFailure.of("WORKSPACE_BUSY", "the review of the updated dataset was replaced before it could be "
                             "read: another command checked the workspace meanwhile; nothing was sealed",
                             "Run the pipeline again once the other command is done.")
    if metadata.get("candidate_dataset_content_id") != wanted:
        raise _changed(layout)


def run_config(path: "os.PathLike[str] | str", env: Optional[Mapping[str, str]] = None) -> Dict[str, Any]:
    """Runs one configuration and returns what was delivered; a failure
    raises CoreFailure with the error document. SIGINT, SIGTERM, SIGHUP and
    SIGQUIT stop it at its next waiting point, once what it had begun is
    finished or undone: it raises Stopped (a KeyboardInterrupt) saying what
    it left."""
    with _stop.taking():
        return _run_config(path, env)


def _run_config(path: "os.PathLike[str] | str", env: Optional[Mapping[str, str]]) -> Dict[str, Any]:
    env = core_environment(None if env is None else dict(env))
    core = Core(core_executable(), env)
    path = os.fspath(path)
    config = load_config(path)
    validate_config(core, config)
    base, base_fd = delivery.open_root(os.path.dirname(os.path.abspath(path)), "configuration directory", CODE)
    try:
        # The core and its provider start in the configuration's directory,
        # whatever became of this process's own (deleted, say).
        with core.inside(base_fd):
            return _run_in(core, config, base, base_fd)
    finally:
        os.close(base_fd)


def _run_in(core: Core, config: dict, base: str, base_fd: int) -> Dict[str, Any]:
    layout = check_layout(config, base, base_fd)
    # Before anything else, refused or not: what dead owners left beside
    # the output, and a state lock nobody holds.
    delivery.sweep_beside(layout.output)
    _sweep_state_side(layout)
    check_arguments(config)
    name = config["pipeline"]["name"]
    if not _output_free(layout, name):
        raise _output_conflict(layout, name)
    check_inputs_and_consumptions(config, layout)
    policy_id = check_with_core(core, config, layout)
    made = files.MadeDirs()
    try:
        result = _run_with_locks(core, config, layout, policy_id, made)
    except BaseException:
        made.remove_empty()
        raise
    made.keep()
    return result


def _state_lock(layout: Layout, parent_fd: int) -> files.Lock:
    # ".vostrel" gets ".vostrel.vostrel-state-lock" beside it.
    return files.Lock(parent_fd, "." + (layout.state.name.lstrip(".") or layout.state.name) + STATE_LOCK_SUFFIX)


def _sweep_state_side(layout: Layout) -> None:
    """Removes the state's lock file when nobody holds it (a dead owner's)."""
    try:
        parent = layout.state.open_parent()
    except (CoreFailure, OSError):
        return
    try:
        lock = _state_lock(layout, parent)
        try:
            lock.acquire(wait=False)
        finally:
            lock.release()
    except OSError:
        pass
    finally:
        os.close(parent)


def _recover_state_side(layout: Layout, ws: Workspace) -> List[str]:
    """Sweeps, under the state's lock, what dead owners left: the notes'
    temporaries and what killed updates left beside the dataset (refused
    or not, the command that comes next clears them). Returns the names of
    the files left there that nothing proves."""
    try:
        try:
            notes = files.open_dir_below(layout.base_fd, [*layout.state.names, "pipelines"])
        except FileNotFoundError:
            note = None
        else:
            try:
                _sweep_notes(notes, ws)
                note = _read_note(notes)
            finally:
                os.close(notes)
        dataset = Dataset(layout)
        try:
            return dataset.recover({ws.head_content_id} | _noted(note, _NOTED_BYTES), _noted(note, _NOTED_NAMES))
        finally:
            dataset.close()
    except (OSError, CoreFailure):
        return []


def _run_with_locks(core: Core, config: dict, layout: Layout, policy_id: Optional[str],
                    made: files.MadeDirs) -> Dict[str, Any]:
    # The state's lock, then the output's: updates of one workspace and
    # deliveries to one output each go one at a time. The workspace is read
    # (by core commands that lock it) only under the state's lock, so that
    # a second run waits here and never meets the first's locked steps.
    name = config["pipeline"]["name"]
    state_parent = layout.state.open_parent(create=True, made=made)
    try:
        with _state_lock(layout, state_parent) as state_lock:
            core.pass_fds = (state_lock.fd,)
            _precheck_target(core, config, layout, policy_id)
            with Target(layout.output, made) as target:
                core.pass_fds = (state_lock.fd, target.lock.fd)
                if not _output_free(layout, name):
                    raise _output_conflict(layout, name)
                ws = _precheck_target(core, config, layout, policy_id, early=False)
                return _run_locked(core, config, layout, ws, target, made)
    finally:
        core.pass_fds = ()
        os.close(state_parent)


def _output_free(layout: Layout, name: str) -> bool:
    """Whether the output is absent or holds this pipeline's own delivery."""
    if layout.output.lstat() is None:
        return True
    parent = layout.output.open_parent()
    try:
        return delivery.holds_pipeline_delivery(parent, layout.output.name, layout.output.text, name)
    finally:
        os.close(parent)


def _output_conflict(layout: Layout, name: str) -> CoreFailure:
    made_at = None
    if layout.output.lstat() is not None:
        parent = layout.output.open_parent()
        try:
            made_at = delivery.pipeline_delivery_made_at(parent, layout.output.name, name)
        finally:
            os.close(parent)
    if made_at is not None:
        return CoreFailure.of("PIPELINE_OUTPUT_CONFLICT",
                              f"delivery output {layout.output.text} holds a delivery of pipeline {name} made at "
                              f"another absolute path, {made_at}: the project was moved or copied",
                              _MOVED_REMEDIATION)
    return CoreFailure.of("PIPELINE_OUTPUT_CONFLICT",
                          f"delivery output {layout.output.text} holds something other than an earlier delivery "
                          f"of pipeline {name}", "Choose a new delivery output, or move away what stands there.")


def _run_locked(core: Core, config: dict, layout: Layout, ws: Optional[Workspace], target: Target,
                made: files.MadeDirs) -> Dict[str, Any]:
    transform = config["transform"]
    work_name, work_held = target.make_work()
    work = os.path.join(target.parent, work_name)
    try:
        candidate = os.path.join(work, "dataset.jsonl")
        args = ["transform-plan"]
        for item, place in zip(config["inputs"], layout.inputs):
            args += ["--input", f"{item['alias']}={place.text}"]
        args += ["--sql", transform["sql"], "--params", json.dumps(transform.get("params", [])),
                 "--id-field", transform["id_field"], "--output", candidate,
                 "--plan", os.path.join(work, "transform-plan.json")]
        apply_step(core, core(*args))
        work_fd = files.open_dir(work_name, target.parent_fd)
        try:
            fd = files.open_read("dataset.jsonl", work_fd, wait=True)
            try:
                wanted = _content(fd)
            finally:
                os.close(fd)
            policy_args: List[str] = []
            policy = _policy_bytes(config)
            if policy is not None:
                files.write_new_at(work_fd, "policy.json", [policy])
                policy_args = ["--policy", os.path.join(work, "policy.json")]
            elif _policy_file(config, layout) is not None:
                policy_args = ["--policy", _policy_file(config, layout)]
        finally:
            os.close(work_fd)
        created = None
        if config["target"]["mode"] == "create":
            revision, created = create_target(core, config, layout, ws, candidate, wanted, policy_args, made)
        else:
            revision = update_target(core, config, layout, ws, candidate, wanted)
        try:
            return _deliver(core, config, layout, target, revision, made)
        except BaseException as failure:
            if created is not None:
                created.undo()
            elif isinstance(failure, _stop.Stopped) and ws is not None and revision != ws.head_revision_id:
                failure.left = _SETTLED["undelivered"].format(revision=revision)
            raise
        finally:
            if created is not None:
                created.close()
    finally:
        target.remove_own(work_name, work_held)
        os.close(work_held)


def _deliver(core: Core, config: dict, layout: Layout, target: Target, revision: str,
             made: files.MadeDirs) -> Dict[str, Any]:
    export, name = config["export"], config["pipeline"]["name"]
    # The planning of a consumption makes its run directory's parent; made
    # here, a refused delivery takes it back.
    for place in layout.run_dirs:
        os.close(place.open_parent(create=True, made=made))
    consumptions = [Consumption(c["consumer"], c["split"], c["run_id"], place.text)
                    for c, place in zip(config["consumption_plan"], layout.run_dirs)]
    members: Dict[str, Any] = {"pipeline": config["pipeline"]}
    if "run" in config:
        members["run"] = config["run"]
    pipeline_id = content_id(PIPELINE, {k: v for k, v in config.items() if k != "run"})
    d = Delivery(state=layout.state.text, revision_id=revision, pipeline_id=pipeline_id,
                 splits=list(export["split"]), receipt_root_fd=layout.base_fd,
                 receipt_names=[*layout.state.names, "pipelines", pipeline_id],
                 export_options=_export_options(export), consumptions=consumptions, marker_members=members)

    def may_replace() -> None:
        if not _output_free(layout, name):
            raise _output_conflict(layout, name)
    try:
        return delivery.deliver(core, target, d, may_replace)
    except CoreFailure as failure:
        consumed = getattr(failure, "consumption", None)
        if consumed is None or failure.document["error"]["message"] != _SPLIT_EMPTY:
            raise
        raise _split_empty(core, config, layout, consumptions.index(consumed)) from None


def _split_empty(core: Core, config: dict, layout: Layout, index: int) -> CoreFailure:
    """The refusal of a consumed split that the export's weights left empty."""
    split, weights = config["consumption_plan"][index]["split"], ", ".join(config["export"]["split"])
    try:
        records = core("inspect", layout.dataset.text, "--id-field",
                       config["transform"]["id_field"])["artifact"]["records"]
        counted = f"none of the {records} record{'' if records == 1 else 's'}"
    except (CoreFailure, KeyError, TypeError):
        counted = "no record"
    return CoreFailure.of("INVALID_ARGUMENT", f"{_SPLIT_EMPTY}: split {split} of consumption_plan/{index} is empty: "
                          f"the export's split weights ({weights}) gave it {counted}",
                          f"Change the export's split weights (export/split) so that split {split} receives records, "
                          "or consume a split that does (consumption_plan/"
                          f"{index}/split), then run the pipeline again.")


def main(argv=None) -> int:
    _stop.early()
    hold_standard_descriptors()
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) == 1 and argv[0] in ("-h", "--help"):
        sys.stdout.write("usage: python -m vostrel.pipeline CONFIG\n\nRuns a pipeline configuration "
                         "(vostrel artifact-schema pipeline-config) and prints one JSON document.\n")
        return 0

    def body() -> int:
        if len(argv) != 1:
            raise CoreFailure.of("INVALID_ARGUMENT", "expected exactly one argument, the pipeline configuration",
                                 "Run python -m vostrel.pipeline CONFIG.")
        result = run_config(argv[0])
        envelope = {"agent_api_version": 1, "kind": "pipeline_committed", "decision": "ready",
                    "artifact": result, "next_actions": []}
        write_answer(json_line(envelope), *delivery.delivered("pipeline", result))
        return 0
    return answered(body, "PIPELINE_EXECUTION_FAILED", "run the pipeline", "pipeline", _SETTLED["unchanged"])


if __name__ == "__main__":
    sys.exit(main())
