"""python -m vostrel.similarity: writes the analysis (and a gallery) and prints one JSON line."""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile

from vostrel.similarity import gallery
from vostrel.similarity.analysis import DEFAULT_THRESHOLD, SimilarityError, analyse, document_bytes, load_inventory
from vostrel.similarity.matching import MAX_THRESHOLD


class UsageError(Exception):
    pass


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


def _publish(path: str, data: bytes, label: str, inputs) -> str:
    """Writes through a temporary file beside the target and a rename, so a
    reader never sees a partial file; refuses to replace an input or a non-file."""
    target = os.path.abspath(path)
    if os.path.lexists(target):
        if not os.path.isfile(target) or os.path.islink(target):
            raise UsageError(f"{label} must be a regular file: {path}")
        if any(os.path.exists(i) and os.path.samefile(i, target) for i in inputs):
            raise UsageError(f"{label} must not replace an input inventory: {path}")
    directory = os.path.dirname(target)
    try:
        os.makedirs(directory, exist_ok=True)
        fd, temp = tempfile.mkstemp(prefix=".similarity-", dir=directory)
        try:
            # mkstemp creates 0600; published files get the usual mode under the umask.
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(fd, 0o666 & ~mask)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temp, target)
        except BaseException:
            os.unlink(temp)
            raise
    except OSError as exc:
        raise SimilarityError(f"cannot write {label} {path}: {exc.strerror}") from exc
    return target


def run(argv) -> dict:
    args = parser().parse_args(argv)
    if not 0 <= args.threshold <= MAX_THRESHOLD:
        raise UsageError(f"threshold must be between 0 and {MAX_THRESHOLD}")
    inputs = [args.inventory] + ([args.baseline] if args.baseline else [])
    if args.gallery and os.path.abspath(args.gallery) == os.path.abspath(args.output):
        raise UsageError("gallery and output must be different files")
    inventory = load_inventory(args.inventory)
    baseline = load_inventory(args.baseline) if args.baseline else None
    doc = analyse(inventory, args.threshold, baseline)
    page = gallery.render(doc).encode("utf-8") if args.gallery else None
    result = {"kind": "similarity_analysis_created", "summary": doc["summary"],
              "output": _publish(args.output, document_bytes(doc), "output", inputs), "gallery": None}
    if page is not None:
        result["gallery"] = _publish(args.gallery, page, "gallery", inputs)
    return result


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if any(a in ("-h", "--help") for a in argv):
        parser().print_help()
        return 0
    try:
        result = run(argv)
    except UsageError as exc:
        code, message = "INVALID_ARGUMENT", str(exc)
    except SimilarityError as exc:
        code, message = "SIMILARITY_FAILED", str(exc)
    else:
        sys.stdout.write(json.dumps(result, sort_keys=True, separators=(",", ":")) + "\n")
        return 0
    sys.stderr.write(json.dumps({"error": {"code": code, "message": message}}, sort_keys=True,
                                separators=(",", ":")) + "\n")
    return 2


if __name__ == "__main__":
    sys.exit(main())
