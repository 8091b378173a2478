import json
import os
import subprocess


def doc(result):
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


def error(result):
    assert result.stdout == b""
    return json.loads(result.stderr)["error"]


def git(root, *args, env=None):
    subprocess.run(["git", "-C", str(root), *args], check=True, capture_output=True, env=env)


def test_tutorial_then_its_next_action_verifies_the_bundle(run_core, tmp_path):
    out = doc(run_core("tutorial", tmp_path / "demo"))
    assert (out["kind"], out["decision"]) == ("tutorial_completed", "ready")
    art = out["artifact"]
    assert list(art) == sorted(art)
    assert art["completed"] == ["init", "changeset-begin", "edit", "changeset-stage", "check", "seal", "export"]
    [action] = out["next_actions"]
    assert action["command"] == "export-info"
    assert action["args"] == [art["manifest_path"], "--verify", "--expect-bundle", art["bundle_id"],
                              "--expect-revision", art["revision_id"]]
    verified = doc(run_core(action["command"], *action["args"]))
    assert verified["decision"] == "ready"

    again = run_core("tutorial", tmp_path / "demo")
    assert again.returncode == 2
    assert error(again)["code"] == "INVALID_ARGUMENT"


def test_tutorial_into_a_bare_name_uses_the_working_directory(run_core, tmp_path):
    out = doc(run_core("tutorial", "demo", cwd=tmp_path))
    assert out["artifact"]["output_dir"] == str(tmp_path.resolve() / "demo")
    assert (tmp_path / "demo" / "training-bundle").is_dir()


def test_install_check_and_the_hook(run_core, core_exe, tmp_path):
    root = tmp_path / "repo"
    root.mkdir()
    git(root, "init", "-q")
    git(root, "config", "user.email", "t@example.com")
    git(root, "config", "user.name", "t")
    (root / "data.jsonl").write_text('{"id":"a","v":1}\n')
    doc(run_core("init", root / "data.jsonl", "--state", root / ".vostrel", "--id-field", "id"))

    first = doc(run_core("repository-install", "--root", root, "--state", ".vostrel"))
    assert (first["kind"], first["decision"]) == ("repository_integration_installed", "installed")
    assert first["next_actions"] == [{"command": "repository-check", "args": ["--root", str(root)]}]
    assert first["artifact"]["managed_files"] == 3
    assert (root / ".githooks/pre-commit").stat().st_mode & 0o111
    assert doc(run_core("repository-install", "--root", root, "--state", ".vostrel"))["decision"] == "unchanged"

    # The hook runs the check through the command-line entry point.
    shim = tmp_path / "bin"
    shim.mkdir()
    (shim / "vostrel").symlink_to(core_exe)
    env = dict(os.environ, PATH=f"{shim}:{os.environ['PATH']}")
    git(root, "add", "-A")
    git(root, "commit", "-qm", "integrate", env=env)

    checked = doc(run_core("repository-check", "--root", root))
    assert (checked["kind"], checked["decision"]) == ("repository_integration_checked", "ready")
    assert checked["next_actions"] == []
    assert checked["agent_contract_id"] == first["agent_contract_id"]
    assert [s["state"] for s in checked["artifact"]["states"]] == [".vostrel"]

    # A hand-edited skill file fails the check and blocks the commit.
    skill = root / ".agents/skills/vostrel/SKILL.md"
    skill.write_text(skill.read_text() + "edited\n")
    failed = run_core("repository-check", "--root", root)
    assert failed.returncode == 2
    assert error(failed)["code"] == "REPOSITORY_CONFLICT"
    git(root, "add", "-A")
    commit = subprocess.run(["git", "-C", str(root), "commit", "-qm", "edit"], capture_output=True, env=env)
    assert commit.returncode != 0


def test_install_sweeps_the_temporaries_of_killed_installs(run_core, tmp_path, ended_pid):
    root = tmp_path / "repo"
    (root / ".githooks").mkdir(parents=True)
    git(root, "init", "-q")
    (root / "data.jsonl").write_text('{"id":"a","v":1}\n')
    doc(run_core("init", root / "data.jsonl", "--state", root / ".vostrel", "--id-field", "id"))
    stale = root / ".githooks" / f".pre-commit.{ended_pid}.0.tmp"
    stale.write_text("#!/bin/sh\n")
    doc(run_core("repository-install", "--root", root, "--state", ".vostrel"))
    assert sorted(p.name for p in (root / ".githooks").iterdir()) == ["pre-commit"]


def test_install_outside_a_worktree_is_invalid(run_core, tmp_path):
    result = run_core("repository-install", "--root", tmp_path)
    assert result.returncode == 2
    err = error(result)
    assert err["code"] == "INVALID_REPOSITORY"
    assert err["message"] == "repository root must belong to a non-bare Git worktree"
