"""python -m vostrel.similarity: writes the analysis (and a gallery) and prints one JSON line."""

from __future__ import annotations

import argparse
import os
import stat
import sys
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

from vostrel._errors import ToolError
from vostrel._files import lstat_at, open_dir, replace_file_at, sweep_leftovers, temp_pattern
from vostrel._identities import ascii_json
from vostrel.similarity import gallery
from vostrel.similarity.analysis import (
    DEFAULT_THRESHOLD,
    SimilarityError,
    analyse,
    document_bytes,
    load_inventory,
    require_modules,
)
from vostrel.similarity.matching import MAX_THRESHOLD

ARGUMENT_REMEDIATION = "Correct the arguments and run the command again."
TARGET_REMEDIATION = ("Name two different new or regular files for --output and --gallery, neither of them "
                      "an inventory, and run the command again.")


class UsageError(Exception):
    def __init__(self, message: str, remediation: str = ARGUMENT_REMEDIATION):
        super().__init__(message)
        self.remediation = remediation


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parser() -> Parser:
    p = Parser(prog="python -m vostrel.similarity",
               description="Near-duplicate groups, cross-split leakage and label conflicts of an inventory.")
    p.add_argument("inventory", help="inventory file written by `vostrel inventory`")
    p.add_argument("--output", required=True, help="where to write the analysis (JSON)")
    p.add_argument("--baseline", help="an earlier inventory: mark each group new, changed or unchanged")
    p.add_argument("--threshold", type=int, default=DEFAULT_THRESHOLD,
                   help=f"largest perceptual-hash Hamming distance within a group, 0 to {MAX_THRESHOLD} "
                        f"(default {DEFAULT_THRESHOLD}, as in review)")
    p.add_argument("--gallery", help="also write a self-contained HTML gallery here")
    return p


@dataclass
class Target:
    """An output file: its directory (a handle, or the resolved path of a
    directory still to be made), its name there, the directory entry it is
    (directory identity and name) and, when it exists, the file's identity."""

    label: str
    path: str
    name: str
    directory: str
    dir_fd: Optional[int]
    entry: tuple
    existing: Optional[Tuple[int, int]] = None


def _cannot_write(label: str, path: str, exc: OSError) -> SimilarityError:
    return SimilarityError(f"cannot write {label} {path}: {exc.strerror}",
                           f"Choose a directory that can be written for the {label} and run the command again.")


def _target(label: str, path: str) -> Target:
    parent, name = os.path.split(path)
    if name in ("", ".", ".."):
        raise UsageError(f"{label} must name a file: {path}", TARGET_REMEDIATION)
    # The directory is the user's, reached through whatever links its path holds.
    directory = os.path.realpath(parent or ".")
    try:
        dir_fd = open_dir(directory)
    except FileNotFoundError:
        return Target(label, path, name, directory, None, ("new directory", directory, name))
    except OSError as exc:
        raise _cannot_write(label, path, exc) from None
    try:
        here = os.fstat(dir_fd)
        info = lstat_at(dir_fd, name)
    except OSError as exc:
        os.close(dir_fd)
        raise _cannot_write(label, path, exc) from None
    if info is not None and not stat.S_ISREG(info.st_mode):
        os.close(dir_fd)
        raise UsageError(f"{label} must be a regular file: {path}", TARGET_REMEDIATION)
    return Target(label, path, name, directory, dir_fd, (here.st_dev, here.st_ino, name),
                  None if info is None else (info.st_dev, info.st_ino))


def _input_identities(inputs: Sequence[str]) -> set:
    found = set()
    for path in inputs:
        try:
            info = os.stat(path)
        except (OSError, ValueError):
            continue  # loading it says what is wrong
        found.add((info.st_dev, info.st_ino))
    return found


def _targets(outputs: Sequence[Tuple[str, str]], inputs: Sequence[str]) -> List[Target]:
    """Every output checked before anything is written: a new or regular
    file, none of them an input, no two of them the same entry or file."""
    targets: List[Target] = []
    try:
        for label, path in outputs:
            targets.append(_target(label, path))
        identities = _input_identities(inputs)
        for t in targets:
            if t.existing in identities:
                raise UsageError(f"{t.label} must not replace an input inventory: {t.path}", TARGET_REMEDIATION)
        for i, a in enumerate(targets):
            for b in targets[i + 1:]:
                if a.entry == b.entry or (a.existing is not None and a.existing == b.existing):
                    raise UsageError(f"{b.label} and {a.label} must be different files", TARGET_REMEDIATION)
        return targets
    except BaseException:
        _close(targets)
        raise


def _close(targets: Sequence[Target]) -> None:
    for t in targets:
        if t.dir_fd is not None:
            os.close(t.dir_fd)
            t.dir_fd = None


def _publish(target: Target, data: bytes) -> str:
    """Writes beside the target and renames over it, so a reader never sees
    a partial file."""
    try:
        if target.dir_fd is None:
            os.makedirs(target.directory, exist_ok=True)
            target.dir_fd = open_dir(target.directory)
        sweep_leftovers(target.dir_fd, temp_pattern(target.name))
        replace_file_at(target.dir_fd, target.name, data)
    except OSError as exc:
        raise _cannot_write(target.label, target.path, exc) from None
    return os.path.abspath(target.path)


def run(argv) -> dict:
    args = parser().parse_args(argv)
    if not 0 <= args.threshold <= MAX_THRESHOLD:
        raise UsageError(f"threshold must be between 0 and {MAX_THRESHOLD}")
    inputs = [args.inventory] + ([args.baseline] if args.baseline else [])
    outputs = [("output", args.output)] + ([("gallery", args.gallery)] if args.gallery else [])
    targets = _targets(outputs, inputs)
    try:
        inventory = load_inventory(args.inventory)
        baseline = load_inventory(args.baseline) if args.baseline else None
        doc = analyse(inventory, args.threshold, baseline)
        data = [document_bytes(doc)] + ([gallery.render(doc).encode("utf-8")] if args.gallery else [])
        written = [_publish(t, d) for t, d in zip(targets, data)]
    finally:
        _close(targets)
    return {"kind": "similarity_analysis_created", "summary": doc["summary"], "output": written[0],
            "gallery": written[1] if args.gallery else None}


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if any(a in ("-h", "--help") for a in argv):
        # The usage needs none of the extra's packages.
        parser().print_help()
        return 0
    try:
        require_modules()
        result = run(argv)
    except UsageError as exc:
        error = ToolError.of("INVALID_ARGUMENT", str(exc), exc.remediation)
    except SimilarityError as exc:
        error = ToolError.of("SIMILARITY_FAILED", str(exc), exc.remediation)
    else:
        sys.stdout.write(ascii_json(result) + "\n")
        return 0
    sys.stderr.buffer.write(error.line())
    sys.stderr.flush()
    return error.status


if __name__ == "__main__":
    sys.exit(main())
