"""The agent contract pinned to its bytes: the capabilities document, the
command catalogue and each command's descriptor, the artifact schema listing
and each schema, as the core prints them. Each document is kept in contract/,
in the file named after its command line (`describe status` in
contract/describe/status.json), so a drift shows as a diff of one document.

These tests only read the pinned files. A contract change is meant only when
they change with it: rewrite them from a build, review the diff and set
CONTRACT_ID below by hand,

    python tests/e2e/test_contract_pins.py build/vostrel-core
"""
import difflib
import json
import shutil
import subprocess
import sys
from itertools import islice
from pathlib import Path

import pytest

CONTRACT_ID = "contract_0c24a07dd773cb8c9a5886429161321bce8746328cfeb7d37fa901e8639c688c"
PINNED = Path(__file__).resolve().parent / "contract"
REWRITE = "python tests/e2e/test_contract_pins.py build/vostrel-core"


def pinned_file(args):
    return PINNED.joinpath(*args[:-1], args[-1] + ".json")


def pinned_documents():
    return sorted(path.relative_to(PINNED).with_suffix("").parts for path in PINNED.rglob("*.json"))


def served_documents(printed):
    """The command line of every document of the contract, the names read from the served listings."""
    commands = json.loads(printed("describe"))["commands"]
    schemas = json.loads(printed("artifact-schema"))["artifact"]["names"]
    return sorted([("capabilities",), ("describe",), *(("describe", c["name"]) for c in commands),
                   ("artifact-schema",), *(("artifact-schema", name) for name in schemas)])


@pytest.fixture
def printed(run_core):
    def run(*args):
        out = run_core(*args)
        assert (out.returncode, out.stderr) == (0, b""), args
        return out.stdout

    return run


def readable(*documents):
    """The documents one member a line, or as their lines of text when one is no JSON."""
    try:
        return [json.dumps(json.loads(d), indent=1, ensure_ascii=False).splitlines() for d in documents]
    except ValueError:
        return [d.decode(errors="replace").splitlines() for d in documents]


def drift(args, pinned, served):
    first = next((i for i, (a, b) in enumerate(zip(pinned, served)) if a != b), min(len(pinned), len(served)))
    diff = difflib.unified_diff(*readable(pinned, served), "pinned", "served", lineterm="", n=2)
    return (f"`{' '.join(args)}` no longer prints its pinned bytes ({pinned_file(args).relative_to(PINNED.parent)}, "
            f"first difference at byte {first}). Contract data changes only on purpose: if this change is meant, "
            f"change the pinned bytes deliberately with `{REWRITE}` and commit them with it.\n"
            + "\n".join(islice(diff, 80)))


def test_served_contract_identity_is_pinned(printed):
    assert json.loads(printed("capabilities"))["agent_contract_id"] == CONTRACT_ID, (
        f"the agent contract identity changed; change the pinned identity and documents deliberately (`{REWRITE}`)")


@pytest.mark.parametrize("args", pinned_documents(), ids="/".join)
def test_document_prints_its_pinned_bytes(printed, args):
    pinned = pinned_file(args).read_bytes()
    served = printed(*args)
    if served != pinned:
        pytest.fail(drift(args, pinned, served), pytrace=False)


def test_every_document_of_the_contract_is_pinned(printed):
    served, pinned = served_documents(printed), pinned_documents()
    assert served == pinned, (
        f"documents served but not pinned: {sorted(set(served) - set(pinned))}; pinned but no longer served: "
        f"{sorted(set(pinned) - set(served))}; change the pinned documents deliberately (`{REWRITE}`)")


def rewrite(core):
    def printed(*args):
        return subprocess.run([core, *args], capture_output=True, check=True).stdout

    documents = served_documents(printed)
    shutil.rmtree(PINNED, ignore_errors=True)
    for args in documents:
        path = pinned_file(args)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(printed(*args))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {REWRITE.replace('build/vostrel-core', '<vostrel-core>')}")
    rewrite(sys.argv[1])
