"""The executable's entry: exit statuses, the two streams, error documents."""

import fcntl
import json
import os
import subprocess

import pytest

ERROR_KEYS = {"agent_api_version", "error", "next_actions"}


def sorted_pairs(pairs):
    keys = [k for k, _ in pairs]
    assert keys == sorted(keys, key=lambda k: k.encode()), keys
    return dict(pairs)


def error_document(out):
    """The one error line on stderr, with keys checked to be in byte order."""
    assert out.stdout == b""
    assert out.stderr.endswith(b"\n") and out.stderr.count(b"\n") == 1
    line = out.stderr[:-1]
    doc = json.loads(line.decode("utf-8"), object_pairs_hook=sorted_pairs)
    # Compact form: nothing between tokens.
    assert json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode() == line
    assert set(doc) == ERROR_KEYS
    assert doc["agent_api_version"] == 1
    assert {"code", "message", "retryable"} <= set(doc["error"]) <= {
        "code", "details", "message", "remediation", "retryable"}
    return doc


@pytest.mark.parametrize(
    "args, code",
    [
        ((), "ARGUMENT_ERROR"),
        (("check", "--no-such-option"), "INVALID_ARGUMENT"),
        (("snapshot", "--no-such-option"), "ARGUMENT_ERROR"),
        (("Check",), "ARGUMENT_ERROR"),
        (("chec",), "ARGUMENT_ERROR"),
        (("no-such-command",), "ARGUMENT_ERROR"),
        (("--no-such-option", "check"), "ARGUMENT_ERROR"),
        (("",), "ARGUMENT_ERROR"),
    ],
)
def test_parse_failures_choose_code_by_first_word(run_core, args, code):
    out = run_core(*args)
    assert out.returncode == 2
    doc = error_document(out)
    error = doc["error"]
    assert error["code"] == code
    assert error["retryable"] is False
    assert "details" not in error
    if code == "INVALID_ARGUMENT":
        assert set(error) == {"code", "message", "remediation", "retryable"}
        assert error["remediation"] == {"summary": f"Inspect the {args[0]} argument contract and retry."}
        assert doc["next_actions"] == [{"args": ["--help"], "command": args[0]}]
    else:
        assert set(error) == {"code", "message", "retryable"}
        assert doc["next_actions"] == []


def test_every_listed_command_gets_the_fallback(run_core):
    listed = [
        "repository-install", "repository-check", "artifact-schema", "run", "init", "export",
        "export-info", "view-check", "check", "changeset-begin", "changeset-stage", "review-plan",
        "log", "locate", "patch-draft", "patch-preview", "patch-apply", "patch-undo",
        "hf-import-apply", "hf-import-plan", "prepare-apply", "prepare-plan", "transform-plan",
        "transform-apply", "transform-info", "seal", "status", "inventory", "review", "findings",
        "finding", "explain",
    ]
    unlisted = [
        "agent-skill", "capabilities", "describe", "tutorial", "consume-plan", "consume-info",
        "materialize", "inspect", "record-diff", "snapshot", "snapshot-info", "snapshot-diff",
    ]
    for name in listed + unlisted:
        out = run_core(name, "--no-such-option-anywhere")
        assert out.returncode == 2, name
        doc = error_document(out)
        expected = "INVALID_ARGUMENT" if name in listed else "ARGUMENT_ERROR"
        assert doc["error"]["code"] == expected, name
        assert len(doc["next_actions"]) == (1 if name in listed else 0), name


def test_non_utf8_first_word_is_an_argument_error(core_exe):
    out = subprocess.run([str(core_exe), b"\xffcheck"], capture_output=True)
    assert out.returncode == 2
    assert error_document(out)["error"]["code"] == "ARGUMENT_ERROR"


def test_long_parse_message_is_cut_on_a_character_boundary(run_core):
    out = run_core("check", "--" + "\u00e9" * 1500)
    error = error_document(out)["error"]
    message = error["message"].encode("utf-8")
    assert error["code"] == "INVALID_ARGUMENT"
    assert len(message) <= 1024
    assert message.endswith("\u2026".encode())


@pytest.mark.parametrize("args", [("--help",), ("check", "--help"), ("--version",)])
def test_help_and_version_are_text_on_stdout(run_core, args):
    out = run_core(*args)
    assert out.returncode == 0
    assert out.stderr == b""
    assert out.stdout.strip()
    assert not out.stdout.lstrip().startswith(b"{")
    if args == ("--version",):
        assert b"0.9.0" in out.stdout


def hold_lock(state, mode):
    state.mkdir(exist_ok=True)
    fd = os.open(state / ".workspace.lock", os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, mode | fcntl.LOCK_NB)
    return fd


@pytest.mark.parametrize("held", [fcntl.LOCK_EX, fcntl.LOCK_SH])
def test_exclusive_command_meets_a_busy_workspace(run_core, tmp_path, held):
    state = tmp_path / "state"
    fd = hold_lock(state, held)
    try:
        out = run_core("check", "--state", state)
    finally:
        os.close(fd)
    assert out.returncode == 2
    error = error_document(out)["error"]
    assert error["code"] == "WORKSPACE_BUSY"
    assert error["retryable"] is True
    assert error["message"] == "workspace is busy with another dataset transaction"


def test_shared_command_coexists_with_a_shared_holder(run_core, tmp_path):
    state = tmp_path / "state"
    fd = hold_lock(state, fcntl.LOCK_SH)
    try:
        out = run_core("status", "--state", state)
    finally:
        os.close(fd)
    assert b"WORKSPACE_BUSY" not in out.stderr


def test_missing_state_directory_is_a_workspace_error(run_core, tmp_path):
    out = run_core("log", "--state", tmp_path / "absent")
    assert out.returncode == 2
    error = error_document(out)["error"]
    assert error["code"] == "WORKSPACE_ERROR"
    assert error["message"].startswith("cannot resolve workspace store")
