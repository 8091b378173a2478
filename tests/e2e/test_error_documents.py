"""The error documents the Python package writes are the core's: for the
core's code and message the package writes the core's very line, so the
message is cut at the same byte and the same codes are retryable."""

import fcntl
import json
import os
import sys
from pathlib import Path

import pytest

from test_run import provider_identity

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

from vostrel import _errors  # noqa: E402


def package_line(core_line: bytes, message=None) -> bytes:
    """The package's line for the code, remediation and next actions of the
    core's document, and its message unless another (uncut) is given."""
    doc = json.loads(core_line)
    error = doc["error"]
    remediation = error.get("remediation", {}).get("summary")
    return _errors.document_line(_errors.error_document(
        error["code"], error["message"] if message is None else message, remediation, doc["next_actions"]))


def unknown_command(run_core, name):
    out = run_core(name)
    assert out.returncode == 2 and out.stdout == b"", out
    return out.stderr


@pytest.mark.parametrize("prefix, repeated, room", [
    ("a", "a", 0),  # exactly the most a message may have: not cut
    ("a", "a", -1),  # one byte more: cut
    # The cut falls before, inside and after a character of two, three and four bytes.
    *[("a" * n, "é", -300) for n in range(2)],
    *[("a" * n, "€", -300) for n in range(3)],
    *[("a" * n, "\U0001F600", -300) for n in range(4)],
])
def test_a_message_is_cut_where_the_core_cuts_it(run_core, prefix, repeated, room):
    # The core names an unknown command in its message as it was given.
    before, after = json.loads(unknown_command(run_core, "zq"))["error"]["message"].split("zq")
    free = _errors.MAX_MESSAGE_BYTES - len((before + prefix + after).encode()) - room
    name = prefix + repeated * (free // len(repeated.encode()))
    message = before + name + after
    line = unknown_command(run_core, name)
    assert (json.loads(line)["error"]["message"] != message) == (room != 0)
    assert package_line(line, message) == line


def unstaged_changes(run_core, tmp_path, data, state):
    data.write_bytes(b'{"id":1,"t":"a"}\n{"id":2,"t":"c"}\n')
    return run_core("export", "--state", state, "--output", tmp_path / "out", "--split", "train=1")


def workspace_busy(run_core, tmp_path, data, state):
    with open(state / ".workspace.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return run_core("status", "--state", state)


def stale_input(run_core, tmp_path, data, state):
    os.rename(data, tmp_path / "elsewhere.jsonl")
    data.symlink_to(tmp_path / "elsewhere.jsonl")
    return run_core("status", "--state", state)


def source_changed(run_core, tmp_path, data, state):
    (tmp_path / "a.csv").write_bytes(b"x,y\n1,2\n")
    env = {k: v for k, v in os.environ.items() if k != "VOSTREL_STRICT"}
    planned = run_core("run", "from a.csv source-id-field auto export id-field _vostrel_source_id",
                       "--provider-identity", provider_identity(), cwd=tmp_path, env=env)
    plan = json.loads(planned.stdout)["artifact"]
    (tmp_path / "a.csv").write_bytes(b"x,y\n1,3\n")
    return run_core("run", "--resume", plan["attempt_id"], "--accept-plan", plan["plan_id"], cwd=tmp_path)


REFUSALS = {"UNSTAGED_CHANGES": unstaged_changes, "WORKSPACE_BUSY": workspace_busy, "STALE_INPUT": stale_input,
            "SOURCE_CHANGED": source_changed}


def test_the_package_takes_as_retryable_the_codes_the_core_does():
    assert _errors._RETRYABLE == set(REFUSALS)


@pytest.mark.parametrize("code", sorted(REFUSALS))
def test_a_retryable_refusal_of_the_core_is_the_packages_line(run_core, tmp_path, code):
    data, state = tmp_path / "data.jsonl", tmp_path / "state"
    data.write_bytes(b'{"id":1,"t":"a"}\n{"id":2,"t":"b"}\n')
    assert run_core("init", data, "--id-field", "id", "--state", state).returncode == 0
    out = REFUSALS[code](run_core, tmp_path, data, state)
    assert out.returncode == 2 and out.stdout == b"", out
    doc = json.loads(out.stderr)
    assert (doc["error"]["code"], doc["error"]["retryable"]) == (code, True)
    assert package_line(out.stderr) == out.stderr


def test_a_refusal_with_a_remediation_and_an_action_is_the_packages_line(run_core):
    # Not retryable, as every code the core does not list.
    out = run_core("init", "--bogus")
    assert json.loads(out.stderr)["error"]["code"] == "INVALID_ARGUMENT"
    assert package_line(out.stderr) == out.stderr
