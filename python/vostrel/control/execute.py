"""Executes a run plan through the core's own commands and delivers it.

The task's source is copied once into the attempt's work directory while
its run fingerprint is taken, and only that copy is used: it must be the
source the plan fingerprinted. The copy is prepared into JSONL
(prepare-plan/prepare-apply), the transform runs over it
(transform-plan/transform-apply), the result becomes a sealed dataset
revision (init) in the attempt's directory of the intent's working area,
and the delivery module publishes the export with its commit marker,
receipt copy, consumption plan and run receipt.

Executions of one intent take its working area's lock, deliveries to one
output the output's lock (in that order), and the core processes started
meanwhile hold both and die with this process."""

from __future__ import annotations

import json
import os
import stat
import sys
from contextlib import contextmanager
from pathlib import Path
from typing import Callable, Iterator, List, Optional, Tuple

from vostrel import _files as files
from vostrel._core import Core, CoreFailure, answered, parse_error, write_answer
from vostrel._identities import PIPELINE, RUN_SOURCE, content_id, json_line, pretty_json
from vostrel.control import delivery
from vostrel.control.delivery import Consumption, Delivery, Place, Target
from vostrel.control.provider import bind_run_arguments, provider_python

CONSUMED_SPLIT = "train"
# The plan the core persists in each attempt's directory of the run state.
PLAN = "plan.json"
# What an attempt keeps once delivered: the sealed state the receipts name.
_KEPT = ("state",)


def apply_step(core: Core, planned: dict) -> dict:
    """Runs the apply command a plan envelope names as its next action."""
    action = planned["next_actions"][0]
    return core(action["command"], *action["args"])


# ------------------------------------------------------------------ run plans

_AGGREGATES = {"count": "COUNT", "sum": "SUM", "avg": "AVG", "min": "MIN", "max": "MAX"}


def quote_identifier(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def transform_sql(transform: dict, id_field: str) -> str:
    if "sql" in transform:
        return transform["sql"]
    by = quote_identifier(transform["by"])
    columns = [by] + [f"{_AGGREGATES[a['function']]}({quote_identifier(a['field'])}) AS {quote_identifier(a['alias'])}"
                      for a in transform["aggregations"]]
    order = transform.get("order_by") or id_field
    return (f"SELECT {', '.join(columns)} FROM source GROUP BY {by} ORDER BY {quote_identifier(order)}")


def _generated_names(transform: dict, id_field: str) -> List[Tuple[str, str, str, bool]]:
    """The prepared columns a query made here reads: each with the task's
    words before and after it, and whether only the exact name does (the
    record identity and the group must be the column itself; DuckDB finds an
    aggregate's field regardless of ASCII case). None for the task's own SQL."""
    if "sql" not in transform:
        return [("aggregate by field", transform["by"], "", True)] + [
            ("field", a["field"], f" of aggregate {a['alias']}={a['function']}({a['field']})", False)
            for a in transform["aggregations"]]
    return [("export id field", id_field, "", True)] if transform.get("generated") else []


_LISTED_COLUMNS = 20


def check_generated_columns(core: Core, prepared: str, prepared_id_field: str, transform: dict,
                            id_field: str) -> None:
    """Refuses, in the task's words, a query made here that would read a
    column the prepared data lacks: the user wrote no query to fix."""
    wanted = _generated_names(transform, id_field)
    if not wanted:
        return
    try:
        inspection = core("inspect", prepared, "--id-field", prepared_id_field)["artifact"]
    except CoreFailure:
        return  # past the inspection's limits: the transform reports what it finds
    if inspection["fields_truncated"] or not inspection["records"]:
        return  # not every column is listed, or there is none: likewise
    columns = [f["name"] for f in inspection["fields"]]
    folded = {c.encode().lower() for c in columns}
    for before, name, after, exact in wanted:
        if name in columns or (not exact and name.encode().lower() in folded):
            continue
        listed = ", ".join(json.dumps(c, ensure_ascii=False) for c in columns[:_LISTED_COLUMNS])
        if len(columns) > _LISTED_COLUMNS:
            listed += f" and {len(columns) - _LISTED_COLUMNS} more"
        raise CoreFailure.of("INVALID_ARGUMENT",
                             f"{before} {json.dumps(name, ensure_ascii=False)}{after} is not a column of the "
                             f"prepared data; columns are {listed}",
                             "Name one of those columns in the task, or make it in prepare (with rename, for "
                             "example), and run the task again.",
                             [{"command": "run", "args": ["--help"]}])


def split_arguments(splits: dict) -> List[str]:
    return [f"{name}={splits[name]}" for name in ("train", "val", "test") if splits.get(name)]


def _source_failure(message: str) -> CoreFailure:
    return CoreFailure.of("SOURCE_LOAD_FAILED", message, "Provide the run source as direct regular files.")


class _CopyNotWritten(Exception):
    """The source's copy could not be written (the source itself read fine)."""

    def __init__(self, error: OSError):
        super().__init__(error)
        self.error = error


@contextmanager
def _writing() -> Iterator[None]:
    try:
        yield
    except OSError as exc:
        raise _CopyNotWritten(exc) from None


def _members(root_fd: int, place: Place) -> Tuple[int, str, List[Tuple[List[str], List[bytes]]], bool]:
    """The source's parent handle, name and members (names below the
    source, their bytes), and whether it is a directory."""
    parent = place.open_parent()
    info = files.lstat_at(parent, place.name)
    if info is None:
        os.close(parent)
        raise _source_failure(f"cannot inspect source {place.text}: it does not exist")
    if stat.S_ISREG(info.st_mode):
        return parent, place.name, [([], [b"."])], False
    if not stat.S_ISDIR(info.st_mode):
        os.close(parent)
        raise _source_failure("source must be a direct regular file or directory")
    members = []
    top = files.open_dir(place.name, parent)
    try:
        for names, entry in files.walk_regular_files(top):
            full = os.path.join(place.text, *names)
            if stat.S_ISLNK(entry.st_mode):
                raise _source_failure(f"source member {full} is a symbolic link")
            if not stat.S_ISREG(entry.st_mode):
                raise _source_failure(f"source member {full} is not a regular file")
            encoded = [os.fsencode(n) for n in names]
            try:
                b"/".join(encoded).decode("utf-8")
            except UnicodeDecodeError:
                raise _source_failure(f"source member {os.fsdecode(b'/'.join(encoded))} is not valid UTF-8") from None
            members.append((names, encoded))
    except BaseException:
        os.close(parent)
        raise
    finally:
        os.close(top)
    if not members:
        os.close(parent)
        raise _source_failure("source directory contains no files")
    members.sort(key=lambda m: m[1])
    return parent, place.name, members, True


def snapshot_source(root_fd: int, root: str, source: str, work_fd: int, work: str, expected: str) -> str:
    """Copies the run source into the work directory, taking its run
    fingerprint over exactly the bytes copied, and returns the copy's path.
    A fingerprint other than the plan's is SOURCE_CHANGED: what is prepared
    is always what was planned."""
    digest = RUN_SOURCE.hasher()
    place = Place(root_fd, root, delivery.relative_names(source, "source", "RUN_PATH_INVALID"), "source",
                  "RUN_PATH_INVALID")
    place.check_links()
    parent, name, members, is_dir = _members(root_fd, place)
    copies = None
    try:
        with _writing():
            files.make_dir_at(work_fd, "source", 0o700)
            copies = files.open_dir("source", work_fd)
            if is_dir:
                files.make_dir_at(copies, name, 0o700)
        base = files.open_dir(name, parent) if is_dir else os.dup(parent)
        try:
            for names, encoded in members:
                relative = b"/".join(encoded)
                digest.update(len(relative).to_bytes(8, "little") + relative)
                src_dir = files.open_dir_below(base, names[:-1])
                try:
                    with _writing():
                        dst_dir = files.open_dir_below(copies, ([name] if is_dir else []) + names[:-1], create=True)
                    try:
                        _copy_member(src_dir, names[-1] if names else name, dst_dir,
                                     names[-1] if names else name, digest)
                    finally:
                        os.close(dst_dir)
                finally:
                    os.close(src_dir)
        finally:
            os.close(base)
    except _CopyNotWritten as exc:
        raise CoreFailure.of("RUN_EXECUTION_FAILED", f"cannot write the copy of source {place.text} into "
                             f"{os.path.join(work, 'source')}: {exc.error.strerror or exc.error}",
                             "Make room for the run's working area (below .vostrel/runs), or remove what "
                             "refuses the write, and run the task again; the previous delivery is unchanged.") from None
    except OSError as exc:
        raise _source_failure(f"cannot read source {place.text}: {exc.strerror or exc}") from None
    finally:
        if copies is not None:
            os.close(copies)
        os.close(parent)
    observed = RUN_SOURCE.identity(digest)
    if observed != expected:
        raise CoreFailure.of("SOURCE_CHANGED", f"run source changed after planning: expected {expected}, "
                             f"observed {observed}; create a new run plan",
                             "Plan the task again and run the new plan.",
                             [{"command": "run", "args": ["--help"]}])
    return os.path.join(work, "source", name)


def _copy_member(src_dir: int, src: str, dst_dir: int, dst: str, digest) -> None:
    try:
        fd, info = files.open_regular(src, src_dir)
    except files.NotRegular:
        raise _source_failure(f"source member {src} is not a direct regular file") from None
    try:
        digest.update(info.st_size.to_bytes(8, "little"))
        with _writing():
            out = files.create_new_at(dst_dir, dst, 0o600)
        try:
            for chunk in files.chunks(fd):
                digest.update(chunk)
                with _writing():
                    files.write_all(out, chunk)
        finally:
            os.close(out)
    finally:
        os.close(fd)


def output_check(target: Target, root_fd: int, plan: dict, yes: bool) -> Callable[[], None]:
    """The test that the output may take this delivery now: classified as
    the planner does, under the output's lock."""
    def check() -> None:
        now = delivery.classify_run_output(target, root_fd, plan["intent_id"])
        if now == "fatal":
            raise CoreFailure.of("RUN_AUTHORIZATION_REJECTED",
                                 "run output eligibility changed after planning; the target is no longer safe",
                                 "Choose another output, or move away what now stands there and run the task again.",
                                 [{"command": "run", "args": ["--help"]}])
        if now == "dangerous" and not yes:
            raise CoreFailure.of("RUN_AUTHORIZATION_REJECTED",
                                 f"run output {plan['binding']['output']} now holds a committed delivery of this "
                                 "task; replacing it needs --yes",
                                 "Resume the attempt with --yes to replace that delivery.",
                                 [{"command": "run", "args": ["--resume", plan["attempt_id"], "--accept-plan",
                                                              plan["plan_id"], "--yes"]}])
    return check


def execute_plan(core: Core, root_text: str, plan: dict, yes: bool) -> dict:
    """Executes one admitted plan (its value form, as the run envelope holds it)."""
    binding, intent = plan["binding"], plan["intent_id"]
    root, root_fd = delivery.open_root(root_text, "run root", "RUN_PATH_INVALID")
    area_names = [delivery.RUN_STATE, "runs", intent, "workspace"]
    try:
        try:
            area_fd = files.open_dir_below(root_fd, area_names)
        except OSError as exc:
            raise CoreFailure.of("RUN_STATE_CONFLICT", f"cannot open the run's working area: {exc.strerror or exc}",
                                 "Remove or relocate the conflicting run state path.") from None
        try:
            with files.Lock(area_fd, ".vostrel-execution.lock") as area_lock:
                _sweep_run_state(root_fd, intent)
                out = Place(root_fd, root, delivery.relative_names(binding["output"], "output", "RUN_PATH_INVALID"),
                            "output", "RUN_PATH_INVALID")
                out.check_name_room(delivery.OUTPUT_SIDE_EXTRA, "its lock and stage names")
                out.check_links()
                with Target(out) as target:
                    core.pass_fds = (area_lock.fd, target.lock.fd)
                    try:
                        return _execute_locked(core, root, root_fd, area_fd, area_names, target, plan, yes)
                    finally:
                        core.pass_fds = ()
        finally:
            os.close(area_fd)
    finally:
        os.close(root_fd)


def _sweep_run_state(root_fd: int, intent: str) -> None:
    """Sweeps what dead owners left in the intent's run state, whichever
    attempt it belongs to: the temporaries of its plans (the core's) and of
    its run receipts, and those of the pipeline receipts in its working
    area. A new attempt never writes where an earlier one was stopped."""
    for names, patterns in ((["attempts"], (files.core_temp_pattern(PLAN), files.temp_pattern(delivery.RUN_RECEIPT))),
                            (["workspace", "state", "pipelines"], (files.temp_pattern(delivery.STATE_RECEIPT),))):
        try:
            fd = files.open_dir_below(root_fd, [delivery.RUN_STATE, "runs", intent, *names])
        except OSError:
            continue
        try:
            files.sweep_below(fd, patterns)
        finally:
            os.close(fd)


def _execute_locked(core: Core, root: str, root_fd: int, area_fd: int, area_names: List[str], target: Target,
                    plan: dict, yes: bool) -> dict:
    intent, attempt = plan["intent_id"], plan["attempt_id"]
    allowed = output_check(target, root_fd, plan, yes)
    allowed()
    attempts_fd = files.open_dir_below(area_fd, ["attempts"], create=True)
    try:
        # A killed execution of this attempt starts again from nothing.
        files.remove_tree_at(attempts_fd, attempt)
        files.make_dir_at(attempts_fd, attempt, 0o700)
        work = os.path.join(root, *area_names, "attempts", attempt)
        work_fd = files.open_dir(attempt, attempts_fd)
        try:
            result = _build_and_deliver(core, root, root_fd, work_fd, work, area_names, target, plan, allowed)
        except BaseException:
            os.close(work_fd)
            files.remove_tree_at(attempts_fd, attempt)
            raise
        try:
            # Only the sealed state stays; other attempts' work goes.
            files.remove_all_but(work_fd, _KEPT)
        finally:
            os.close(work_fd)
        files.remove_all_but(attempts_fd, (attempt,))
    finally:
        os.close(attempts_fd)
    receipts = files.open_dir_below(root_fd, [delivery.RUN_STATE, "runs", intent, "attempts", attempt], create=True)
    try:
        files.replace_file_at(receipts, delivery.RUN_RECEIPT, pretty_json(result["run_receipt"]))
    finally:
        os.close(receipts)
    return result


def _build_and_deliver(core: Core, root: str, root_fd: int, work_fd: int, work: str, area_names: List[str],
                       target: Target, plan: dict, allowed: Callable[[], None]) -> dict:
    ast, binding = plan["canonical_ast"], plan["binding"]
    intent, attempt = plan["intent_id"], plan["attempt_id"]
    source = ast["source"]
    copy = snapshot_source(root_fd, root, source["path"], work_fd, work, binding["source_content_id"])
    prepare = ast["prepare"]
    recipe = {"namespace": "vostrel", "kind": "prepare", "schema_version": 1,
              "source": {"format": source["format"]}, "output": {"format": "jsonl"},
              "id_field": source["source_id_field"]["field"], "steps": prepare["steps"]}
    if prepare.get("generated_source_id") is not None:
        recipe["generated_source_id"] = prepare["generated_source_id"]
    files.create_file_at(work_fd, "prepare-recipe.json", pretty_json(recipe))
    prepared = os.path.join(work, "prepared.jsonl")
    apply_step(core, core("prepare-plan", copy, "--recipe", os.path.join(work, "prepare-recipe.json"),
                          "--output", prepared, "--plan", os.path.join(work, "prepare-plan.json")))

    id_field = ast["export"]["id_field"]
    check_generated_columns(core, prepared, recipe["id_field"], ast["transform"], id_field)
    dataset = os.path.join(work, "dataset.jsonl")
    transformed = apply_step(core, core("transform-plan", "--input", f"source={prepared}",
                                        "--sql", transform_sql(ast["transform"], id_field), "--id-field", id_field,
                                        "--output", dataset, "--plan", os.path.join(work, "transform-plan.json")))
    state = os.path.join(work, "state")
    init_args = ["init", dataset, "--id-field", id_field, "--state", state]
    receipt_path = transformed.get("artifact", {}).get("receipt")
    if receipt_path:
        init_args += ["--source-receipt", receipt_path]
    revision_id = core(*init_args)["artifact"]["head_revision_id"]

    consumptions = []
    bound = binding.get("consumption")
    if bound:
        consumptions.append(Consumption(bound["consumer"], CONSUMED_SPLIT, bound["run_id"],
                                        os.path.join(root, bound["run_dir"])))
    pipeline_id = content_id(PIPELINE, {"schema_version": 1, "plan_id": plan["plan_id"], "attempt_id": attempt})
    run = {"intent_id": intent, "plan_id": plan["plan_id"], "attempt_id": attempt}
    d = Delivery(
        state=state, revision_id=revision_id, pipeline_id=pipeline_id,
        splits=split_arguments(ast["export"]["splits"]),
        receipt_root_fd=root_fd, receipt_names=[*area_names, "state", "pipelines", pipeline_id],
        consumptions=consumptions,
        marker_members={"run": run, "source_content_id": binding["source_content_id"]},
        run_receipt={**run, "source_content_id": binding["source_content_id"], "output": binding["output"]},
    )
    result = delivery.deliver(core, target, d, allowed)
    # What a training script passes as accept_plan= with the delivered plan:
    # the plan's own identity, not the run's consumption_id.
    result["accept_plan"] = next(iter(result["consumption_plans"].values()), None)
    return result


def _output_argument(args: List[str]) -> Optional[str]:
    """The --output of a new plan as the core reads it ("bundle" when not
    given); None for a resume, whose output is its plan's."""
    if "--resume" in args or any(a.startswith("--resume=") for a in args):
        return None
    output = "bundle"
    for i, arg in enumerate(args):
        if arg == "--output" and i + 1 < len(args):
            output = args[i + 1]
        elif arg.startswith("--output="):
            output = arg[len("--output="):]
    return output


def _output_place(root: str, root_fd: int, output: str) -> Optional[Place]:
    """The output below the run root, or None when it is no relative path
    (the core refuses that in its own words)."""
    try:
        return Place(root_fd, root, delivery.relative_names(output, "output", "RUN_PATH_INVALID"), "output",
                     "RUN_PATH_INVALID")
    except CoreFailure:
        return None


# Below the run root, the deepest directory of the run state: an attempt's
# work directory (the identities have 64 hexadecimal digits).
_RUN_STATE_BELOW = len("/" + "/".join([delivery.RUN_STATE, "runs", "intent_" + "0" * 64, "workspace", "attempts",
                                       "attempt_" + "0" * 64]))


def _run_root() -> str:
    try:
        return os.getcwd()
    except OSError as exc:
        raise CoreFailure.of("RUN_PATH_INVALID", f"cannot read the current working directory, the run root: "
                             f"{exc.strerror or exc}", "Run the task in an existing directory.") from None


def _before_planning(root_text: str, args: List[str]) -> None:
    """What goes before the core plans, so that a refusal leaves no run
    state: a run root whose path the core cannot take, or that leaves the
    run state too little room, and an output whose path or side files could
    never be named, are refused; what dead owners of either tool left beside
    the output is swept, whatever planning then decides."""
    root, root_fd = delivery.open_root(root_text, "run root", "RUN_PATH_INVALID")
    try:
        problem = Place(root_fd, root, [], "run root", "RUN_PATH_INVALID").too_long(_RUN_STATE_BELOW)
        if problem is not None:
            raise CoreFailure.of("RUN_PATH_INVALID", problem, "Run the task in a directory with a shorter path.")
        output = _output_argument(args)
        place = None if output is None else _output_place(root, root_fd, output)
        if place is not None:
            place.check_name_room(delivery.OUTPUT_SIDE_EXTRA, "its lock and stage names")
            problem = place.too_long()
            if problem is not None:
                raise CoreFailure.of("RUN_PATH_INVALID", problem, "Give the output a shorter path.")
            delivery.sweep_beside(place)
    finally:
        os.close(root_fd)


def run_command(exe: Path, args: List[str], env: dict) -> int:
    """`vostrel run`: plan (or resume) in the core, then execute what may
    run. Every refusal is one error document."""
    return answered(lambda: _run_command(Core(exe, env), args, env), "RUN_EXECUTION_FAILED", "deliver the run",
                    "task", "nothing was delivered; the previous delivery is unchanged")


def _run_command(core: Core, args: List[str], env: dict) -> int:
    root = None if "-h" in args or "--help" in args else _run_root()
    if root is not None:
        _before_planning(root, args)
    bound, provider = bind_run_arguments(args, env)
    planned = core.raw(["run", *bound])
    if planned.returncode != 0 and provider.get("unsupported_python"):
        refused = parse_error(planned.stderr, planned.returncode)
        if refused["error"].get("code") == "PROVIDER_UNAVAILABLE":
            sys.stderr.buffer.write(_unsupported_python(refused, provider, env, planned.returncode).line())
            return planned.returncode
    if planned.returncode != 0 or not _may_execute(planned.stdout):
        write_answer(planned.stdout, _planned(planned.stdout),
                     "Run the task again where its answer can be read; nothing was delivered.")
        sys.stderr.buffer.write(planned.stderr)
        return planned.returncode
    envelope = json.loads(planned.stdout)
    result = execute_plan(core, root or _run_root(), envelope["artifact"], "--yes" in args)
    artifact = envelope["artifact"]
    artifact["execution_status"] = "committed"
    artifact["execution"] = result
    write_answer(json_line(envelope), *delivery.delivered("task", result))
    return 0


def _planned(stdout: bytes) -> str:
    """What a run that the core planned but that does not execute now did."""
    try:
        attempt = json.loads(stdout)["artifact"]["attempt_id"]
    except (ValueError, KeyError, TypeError):
        return "nothing was executed"
    return f"the task was planned as attempt {attempt}, and nothing was executed"


def _unsupported_python(refused: dict, provider: dict, env: dict, status: int) -> CoreFailure:
    """The core's refusal of a run without a provider identity, when the
    provider's interpreter is one that no DuckDB 1.5 installs on: installing
    the extra would fail there, so the message says why instead."""
    python = provider_python(env)
    return CoreFailure.of(
        "PROVIDER_UNAVAILABLE",
        f"the run provider identity is not bound: {provider.get('message') or 'the provider is unavailable'}; "
        f"{provider['unsupported_python']} ({python})",
        "Run vostrel under Python 3.10 or later, installed with pip install 'vostrel[duckdb]'; under this "
        "Python every command but run and the SQL transforms works.",
        refused.get("next_actions", []), status=status)


def _may_execute(stdout: bytes) -> bool:
    try:
        envelope = json.loads(stdout)
    except ValueError:
        return False
    return isinstance(envelope, dict) and envelope.get("decision") == "ready" and "artifact" in envelope
