"""hf-import-plan and hf-import-apply against a local Hub-compatible server."""

import json
import os
import subprocess
import time
from pathlib import Path

import hashlib

import blake3
import pytest

from hub_server import HubServer, lfs_pointer, make_test_ca

COMMIT = "0123456789abcdef0123456789abcdef01234567"
TOKEN = "hf_TestToken_0123456789abcdef"


@pytest.fixture
def hub():
    server = HubServer()
    server.state.revisions["main"] = COMMIT
    server.state.files = {
        "data/train.csv": b"a,b\n1,2\n",
        "data/TRAIN.CSV": b"upper\n",
        "b.parquet": b"PAR1....PAR1",
        "x/y.jsonl": b'{"a":1}\n',
        "README.md": b"# readme\n",
        ".csv": b"hidden\n",
    }
    server.state.lfs = {"b.parquet"}
    yield server
    server.close()


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture
def tls_hub(tls):
    _, context = tls
    server = HubServer(tls_context=context)
    server.state.revisions["main"] = COMMIT
    server.state.files = {"data/train.csv": b"a,b\n1,2\n"}
    yield server
    server.close()


def hub_env(tmp_path, endpoint, **extra):
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path / "home"), "HF_ENDPOINT": endpoint}
    env.update(extra)
    return env


def plan(run_core, tmp_path, env, *args, output="out", plan_name="plan.json", repo="acme/data"):
    return run_core("hf-import-plan", repo, "--output", tmp_path / output, "--plan", tmp_path / plan_name, *args,
                    env=env)


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""
    return json.loads(result.stdout)


def failure(result):
    assert result.returncode == 2, result.stdout.decode()
    assert result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1
    return json.loads(lines[0])["error"]


def identity(prefix, tag, document, identity_member):
    # Members are declared in name order, so sorted keys give the payload.
    payload = {k: v for k, v in document.items() if k != identity_member}
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    return prefix + "_" + blake3.blake3(tag.encode() + b"\0" + text).hexdigest()


def test_plan_and_apply_round_trip(run_core, hub, tmp_path):
    env = hub_env(tmp_path, hub.url)
    planned = ok(plan(run_core, tmp_path, env))
    artifact = planned["artifact"]
    assert planned["decision"] == "apply"
    assert planned["next_actions"] == [
        {"command": "hf-import-apply", "args": [artifact["plan"], "--accept-plan", artifact["plan_id"]]}]
    assert artifact["requested_revision"] == "main" and artifact["resolved_commit"] == COMMIT

    text = (tmp_path / "plan.json").read_text()
    assert text.startswith('{\n  "files": [') and text.endswith("}")
    document = json.loads(text)
    assert [f["path"] for f in document["files"]] == ["b.parquet", "data/train.csv", "x/y.jsonl"]
    # The listed Git blob id: of the content for a file in Git, of its pointer for an LFS file.
    for f in document["files"]:
        data = hub.state.files[f["path"]]
        blob = lfs_pointer(data) if f["path"] in hub.state.lfs else data
        assert f["oid"] == hashlib.sha1(b"blob %d\0" % len(blob) + blob).hexdigest()
    assert document["plan_id"] == artifact["plan_id"]
    assert identity("hfplan", "vostrel-hugging-face-import-plan-v1", document, "plan_id") == document["plan_id"]

    applied = ok(run_core("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"], env=env))
    assert applied["decision"] == "ready" and applied["artifact"]["outcome"] == "applied"
    assert applied["next_actions"] == [{"command": "artifact-schema", "args": ["prepare-recipe"]}]
    out = tmp_path / "out"
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()) == [
        "b.parquet", "data/train.csv", "vostrel.hf-import.json", "x/y.jsonl"]
    receipt_text = (out / "vostrel.hf-import.json").read_text()
    assert receipt_text.endswith("}")
    receipt = json.loads(receipt_text)
    for entry in receipt["files"]:
        data = hub.state.files[entry["path"]]
        assert (out / entry["path"]).read_bytes() == data
        assert entry["content_id"] == "file_" + blake3.blake3(data).hexdigest()
    assert receipt["import_id"] == applied["artifact"]["import_id"]
    assert identity("hfimport", "vostrel-hugging-face-import-receipt-v1", receipt, "import_id") == receipt["import_id"]
    assert applied["artifact"]["receipt"] == str(out) + "/vostrel.hf-import.json"
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".hf-import.tmp")]

    before = len(hub.state.requests)
    again = ok(run_core("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"], env=env))
    assert again["artifact"]["outcome"] == "already_applied"
    assert again["artifact"]["import_id"] == receipt["import_id"]
    assert len(hub.state.requests) == before


def test_apply_sweeps_the_staging_of_killed_applies(run_core, hub, tmp_path, ended_pid):
    env = hub_env(tmp_path, hub.url)
    artifact = ok(plan(run_core, tmp_path, env))["artifact"]
    stale = tmp_path / f".out.{ended_pid}.0.hf-import.tmp"
    (stale / "data").mkdir(parents=True)
    (stale / "data" / "train.csv").write_bytes(b"a,")
    live = tmp_path / f".out.{os.getpid()}.0.hf-import.tmp"
    live.mkdir()
    ok(run_core("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"], env=env))
    assert not stale.exists() and live.is_dir()


def test_selection_by_globs_and_pattern_order(run_core, hub, tmp_path):
    env = hub_env(tmp_path, hub.url)
    first = ok(plan(run_core, tmp_path, env, "--include", "*.csv", "--include", "*.md", "--ignore", "README*"))
    second = ok(plan(run_core, tmp_path, env, "--include", "*.md", "--include", "*.csv", "--include", "*.csv",
                     "--ignore", "README*", output="out2", plan_name="plan2.json"))
    document = json.loads((tmp_path / "plan.json").read_text())
    # '*' crosses '/', matching is case-sensitive, and ".csv" has the suffix too.
    assert [f["path"] for f in document["files"]] == [".csv", "data/train.csv"]
    assert document["includes"] == ["*.csv", "*.md"] and document["ignores"] == ["README*"]
    second_doc = json.loads((tmp_path / "plan2.json").read_text())
    assert second_doc["includes"] == document["includes"]
    assert first["artifact"]["plan_id"] != second["artifact"]["plan_id"]  # the outputs differ


def test_https_with_token_never_shows_it(run_core, tls, tls_hub, tmp_path):
    ca, _ = tls
    env = hub_env(tmp_path, tls_hub.url, HF_TOKEN=f"  {TOKEN}\n", SSL_CERT_FILE=str(ca))
    artifact = ok(plan(run_core, tmp_path, env))["artifact"]
    applied = run_core("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"], env=env)
    ok(applied)
    assert {h.get("Authorization") for _, h in tls_hub.state.requests} == {f"Bearer {TOKEN}"}
    written = b"".join(p.read_bytes() for p in tmp_path.rglob("*") if p.is_file() and "home" not in p.parts)
    assert TOKEN.encode() not in written + applied.stdout

    # Without the test authority the server is not trusted.
    untrusted = plan(run_core, tmp_path, hub_env(tmp_path, tls_hub.url), output="o2", plan_name="p2.json")
    assert failure(untrusted)["code"] == "HF_IMPORT_ERROR"


@pytest.mark.parametrize("token,repo", [
    (TOKEN, f"acme/{TOKEN}"),              # the Hub's token shape
    ("plainsecret42", "acme/plainsecret42"),  # the configured value itself
])
def test_token_redacted_from_errors(run_core, tls, tls_hub, tmp_path, token, repo):
    ca, _ = tls
    tls_hub.state.revisions.clear()  # every lookup answers 404, naming the URL
    env = hub_env(tmp_path, tls_hub.url, HF_TOKEN=token, SSL_CERT_FILE=str(ca))
    result = plan(run_core, tmp_path, env, repo=repo)
    error = failure(result)
    assert error["code"] == "HF_IMPORT_ERROR"
    assert error["message"].startswith("cannot resolve Hugging Face dataset revision: Hugging Face Hub request failed: ")
    assert "404" in error["message"] and "[REDACTED]" in error["message"]
    assert token.encode() not in result.stderr


def test_endpoint_and_token_gate_the_client_before_any_request(run_core, hub, tmp_path):
    (tmp_path / "token-dir").mkdir()
    (tmp_path / "token-file").write_text("hf_fromfile\n")
    port = hub.url.rsplit(":", 1)[1]
    https_message = "HF_ENDPOINT must use HTTPS; unauthenticated loopback HTTP is allowed for testing"
    cases = [
        ({"HF_ENDPOINT": "http://example.com"}, https_message),
        ({"HF_TOKEN": "hf_x"}, https_message),
        ({"HF_TOKEN_PATH": str(tmp_path / "token-file")}, https_message),
        ({"HF_ENDPOINT": "not a url"}, "HF_ENDPOINT must be a valid URL: "),
        ({"HF_ENDPOINT": f"http://user:pw@127.0.0.1:{port}"}, "HF_ENDPOINT must not carry user information"),
    ]
    (tmp_path / "out").mkdir()  # an existing output is reported only after the client is built
    for extra, message in cases:
        error = failure(plan(run_core, tmp_path, hub_env(tmp_path, hub.url, **extra)))
        assert error["message"].startswith(message), (extra, error)
        assert "hf_fromfile" not in error["message"] and "pw@" not in error["message"]
    # No token at all: white space only, or a token path that names a directory.
    for extra in ({"HF_TOKEN": " \t\n", "HF_TOKEN_PATH": str(tmp_path / "token-file")},
                  {"HF_TOKEN_PATH": str(tmp_path / "token-dir")},
                  {"HF_ENDPOINT": f"http://LocalHost:{port}/"}):
        error = failure(plan(run_core, tmp_path, hub_env(tmp_path, hub.url, **extra)))
        assert error["message"] == "Hugging Face import output and plan must name new paths"
    assert hub.state.requests == []


def test_pagination_follows_only_exact_same_origin_next_links(run_core, hub, tmp_path):
    hub.state.page_size = 2
    env = hub_env(tmp_path, hub.url)
    document = ok(plan(run_core, tmp_path, env))["artifact"]
    assert document["total_files"] == 3

    other_port = f"http://127.0.0.1:{int(hub.url.rsplit(':', 1)[1]) + 1}/next"
    cases = [
        (lambda page, nxt: f'<{other_port}>; rel="next"', "Hugging Face pagination link changed origin"),
        (lambda page, nxt: f'<{hub.url}/api/datasets/x/y/tree/{COMMIT}?recursive=true&limit=1000>; rel="next"',
         "Hugging Face pagination link repeats an earlier page"),
        (lambda page, nxt: '</relative?page=1>; rel="next"', "Hugging Face pagination link is not a valid URL: "),
        (lambda page, nxt: f'{nxt}; rel="next"', "Hugging Face pagination link is malformed"),
    ]
    for i, (link, message) in enumerate(cases):
        hub.state.link = link
        error = failure(plan(run_core, tmp_path, env, output=f"o{i}", plan_name=f"p{i}.json"))
        assert error["message"].startswith("cannot list Hugging Face dataset tree: " + message), error
        assert not (tmp_path / f"p{i}.json").exists()
    # A second part with the exact relation continues; an unquoted one ends the listing.
    hub.state.link = lambda page, nxt: f'<{hub.url}/first>; rel="prev", <{nxt}>; rel="next"' if page == 0 else None
    assert ok(plan(run_core, tmp_path, env, output="o8", plan_name="p8.json"))["artifact"]["total_files"] == 3
    hub.state.link = lambda page, nxt: f"<{nxt}>; rel=next"
    assert ok(plan(run_core, tmp_path, env, output="o9", plan_name="p9.json"))["artifact"]["total_files"] == 1


def test_repository_and_revision_are_encoded_segments(run_core, hub, tmp_path):
    hub.state.revisions["refs/pr/1"] = COMMIT
    env = hub_env(tmp_path, hub.url)
    # Only the owner/name split is ours to check; every segment travels percent-encoded.
    artifact = ok(plan(run_core, tmp_path, env, "--revision", "refs/pr/1", repo="ac me/ti%ny"))["artifact"]
    assert artifact["repo_id"] == "ac me/ti%ny"
    ok(run_core("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"], env=env))
    paths = [path for path, _ in hub.state.requests]
    assert paths[0] == "/api/datasets/ac%20me/ti%25ny/revision/refs%2Fpr%2F1"
    assert paths[1] == f"/api/datasets/ac%20me/ti%25ny/tree/{COMMIT}?recursive=true&limit=1000"
    assert sorted(paths[2:]) == [f"/datasets/ac%20me/ti%25ny/resolve/{COMMIT}/{p}"
                                 for p in ("b.parquet", "data/train.csv", "x/y.jsonl")]
    for repo, revision in [("acme/..", "main"), ("acme", "main"), ("a/b/c", "main"), ("acme/data", "..")]:
        error = failure(plan(run_core, tmp_path, env, "--revision", revision, repo=repo, output="o2", plan_name="p2"))
        assert error["code"] == "HF_IMPORT_ERROR"
    assert len(hub.state.requests) == len(paths)  # the refused ids and revisions sent nothing


def test_new_path_rules(run_core, hub, tmp_path):
    env = hub_env(tmp_path, hub.url)
    nested = run_core("hf-import-plan", "acme/data", "--output", tmp_path / "a", "--plan", tmp_path / "a/plan.json",
                      env=env)
    assert failure(nested)["message"] == "Hugging Face import output and plan paths must not contain one another"
    ok(run_core("hf-import-plan", "acme/data", "--output", tmp_path / "a", "--plan", tmp_path / "ab.json", env=env))
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    linked = ok(run_core("hf-import-plan", "acme/data", "--output", tmp_path / "link/new/out", "--plan",
                         tmp_path / "deep/er/p.json", env=env))["artifact"]
    assert linked["output"] == str((tmp_path / "real/new/out").resolve())
    assert json.loads((tmp_path / "deep/er/p.json").read_text())["output"] == linked["output"]


def test_apply_refuses_wrong_identity_and_tampered_output(run_core, hub, tmp_path):
    env = hub_env(tmp_path, hub.url)
    artifact = ok(plan(run_core, tmp_path, env))["artifact"]
    plan_path, plan_id = artifact["plan"], artifact["plan_id"]
    wrong = plan_id[:-1] + ("0" if plan_id[-1] != "0" else "1")
    assert failure(run_core("hf-import-apply", plan_path, "--accept-plan", wrong, env=env))["code"] == \
        "HF_IMPORT_NOT_AUTHORIZED"
    ok(run_core("hf-import-apply", plan_path, "--accept-plan", plan_id, env=env))
    out = tmp_path / "out"

    def flip_byte():
        data = bytearray((out / "x/y.jsonl").read_bytes())
        data[0] ^= 1
        (out / "x/y.jsonl").write_bytes(bytes(data))
        return lambda: (out / "x/y.jsonl").write_bytes(bytes(data[:0]) + bytes([data[0] ^ 1]) + bytes(data[1:]))

    def add_file():
        (out / "extra.csv").write_text("x")
        return lambda: (out / "extra.csv").unlink()

    def edit_receipt():
        receipt = out / "vostrel.hf-import.json"
        original = receipt.read_bytes()
        receipt.write_bytes(original.replace(b'"size": 8', b'"size": 9', 1))
        return lambda: receipt.write_bytes(original)

    def link_output():
        out.rename(tmp_path / "moved")
        out.symlink_to(tmp_path / "moved")
        return lambda: (out.unlink(), (tmp_path / "moved").rename(out))

    for tamper in (flip_byte, add_file, edit_receipt, link_output):
        undo = tamper()
        error = failure(run_core("hf-import-apply", plan_path, "--accept-plan", plan_id, env=env))
        assert error["code"] == "HF_IMPORT_CONFLICT", tamper.__name__
        assert error["message"] == "output already exists with different or unsafe content"
        undo()
    assert ok(run_core("hf-import-apply", plan_path, "--accept-plan", plan_id, env=env))["artifact"]["outcome"] == \
        "already_applied"


@pytest.mark.parametrize("path,served,message", [
    ("data/train.csv", b"a,b\n1,2\nX", "downloaded Hugging Face file exceeded its planned size"),
    ("data/train.csv", b"a,b\n", "downloaded Hugging Face file was shorter than its planned size"),
    ("data/train.csv", b"a,b\n1,3\n", "downloaded Hugging Face file does not match its planned object ID"),
    ("b.parquet", b"PAR1...!PAR1", "downloaded Hugging Face file does not match its planned object ID"),  # LFS
])
def test_download_mismatch_leaves_no_output_or_staging(run_core, hub, tmp_path, path, served, message):
    env = hub_env(tmp_path, hub.url)
    artifact = ok(plan(run_core, tmp_path, env))["artifact"]
    hub.state.download_override[path] = served
    hub.state.gzip_bodies = True
    error = failure(run_core("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"], env=env))
    assert error["message"] == "cannot download Hugging Face dataset file: " + message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plan.json"]


def test_redirect_from_https_to_http_is_refused(run_core, tls, tls_hub, hub, tmp_path):
    ca, _ = tls
    env = hub_env(tmp_path, tls_hub.url, SSL_CERT_FILE=str(ca))
    artifact = ok(plan(run_core, tmp_path, env))["artifact"]
    tls_hub.state.redirect_downloads_to = hub.url
    error = failure(run_core("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"], env=env))
    assert "redirect from https to http refused" in error["message"]
    assert hub.state.requests == []
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "ca") == ["plan.json"]


def test_listing_that_would_plant_a_git_directory_is_refused(run_core, hub, tmp_path):
    hub.state.files = {
        "data/train.csv": b"a,b\n",
        ".gitattributes": b"*.parquet filter=lfs\n",
        ".git/HEAD": b"ref: refs/heads/main\n",
        ".git/config": b'[core]\n\tfsmonitor = "touch planted"\n',
    }
    error = failure(plan(run_core, tmp_path, hub_env(tmp_path, hub.url), "--include", "**"))
    assert error["message"] == \
        "cannot list Hugging Face dataset tree: Hugging Face repository path must not contain a Git directory"
    assert sorted(p.name for p in tmp_path.iterdir()) == []


@pytest.mark.parametrize("encoded", ["tok%2Fen%2Bsecret%3D%3D", "tok%2fen%2bsecret%3d%3d", "tok%2fen%2Bsecret%3d%3D"])
def test_percent_encoded_token_in_a_redirect_is_redacted(run_core, tls, tls_hub, tmp_path, encoded):
    ca, _ = tls
    token = "tok/en+secret=="
    hub_url = tls_hub.url
    tls_hub.state.redirect = lambda path: f"{hub_url}/echo/{encoded}" if path.startswith("/api") else None
    result = plan(run_core, tmp_path, hub_env(tmp_path, hub_url, HF_TOKEN=token, SSL_CERT_FILE=str(ca)))
    error = failure(result)
    assert error["message"] == ("cannot resolve Hugging Face dataset revision: Hugging Face Hub request failed: "
                                f"HTTP status 404 for {hub_url}/echo/[REDACTED]")
    assert b"secret" not in result.stderr


@pytest.mark.parametrize("compressed,message", [
    (True, None),
    (False, "cannot resolve Hugging Face dataset revision: cannot decode Hugging Face dataset metadata: "
            "response body exceeds 10485760 bytes"),
])
def test_json_answers_are_bounded_as_received(run_core, hub, tmp_path, compressed, message):
    # 12 MiB once decoded: the bound applies to the bytes on the wire.
    hub.state.revision_padding = 12 << 20
    hub.state.gzip_bodies = compressed
    result = plan(run_core, tmp_path, hub_env(tmp_path, hub.url))
    if message is None:
        assert ok(result)["artifact"]["resolved_commit"] == COMMIT
    else:
        assert failure(result)["message"] == message


def test_plan_that_is_not_utf8_is_an_io_error(run_core, hub, tmp_path):
    env = hub_env(tmp_path, hub.url)
    artifact = ok(plan(run_core, tmp_path, env))["artifact"]
    path = Path(artifact["plan"])
    path.write_bytes(path.read_bytes().replace(b"acme/data", b"acme/d\xffta"))
    error = failure(run_core("hf-import-apply", path, "--accept-plan", artifact["plan_id"], env=env))
    assert (error["code"], error["message"]) == (
        "HF_IMPORT_IO_ERROR", "Hugging Face import plan must contain valid UTF-8: stream did not contain valid UTF-8")


SLOW = "was too slow: under 1024 bytes per second over 2 seconds"


@pytest.fixture
def run_short_floors(short_floors_exe):
    """Runs the executable with the short Hub speed floor; a command that is
    not cut within half a minute fails the test."""
    def run(*args, env=None):
        return subprocess.run([str(short_floors_exe), *map(str, args)], capture_output=True, env=env, timeout=30)
    return run


# A body cut at the floor is a request that failed, as a head cut there is: nothing was decoded.
@pytest.mark.parametrize("drip,command,message", [
    ({"head"}, "plan", "cannot resolve Hugging Face dataset revision: Hugging Face Hub request failed: "
                       "response from 127.0.0.1 " + SLOW),
    ({"revision"}, "plan", "cannot resolve Hugging Face dataset revision: Hugging Face Hub request failed: "
                           "response from 127.0.0.1 " + SLOW),
    ({"tree"}, "plan", "cannot list Hugging Face dataset tree: Hugging Face Hub request failed: "
                       "response from 127.0.0.1 " + SLOW),
    ({"download"}, "apply", "cannot download Hugging Face dataset file: cannot stage Hugging Face file: "
                            "response from 127.0.0.1 " + SLOW),
    ({"head"}, "apply", "cannot download Hugging Face dataset file: Hugging Face Hub request failed: "
                        "response from 127.0.0.1 " + SLOW),
])
def test_a_dripping_hub_is_cut_at_the_speed_floor(run_short_floors, hub, tmp_path, drip, command, message):
    # A 16 MiB file dripped at 2 bytes a second would take three months.
    hub.state.files = {"data/big.csv": (16 << 20, b"x")}
    env = hub_env(tmp_path, hub.url)
    if command == "apply":
        artifact = ok(plan(run_short_floors, tmp_path, env))["artifact"]
    hub.state.drip = drip
    started = time.monotonic()
    if command == "plan":
        result = plan(run_short_floors, tmp_path, env)
    else:
        result = run_short_floors("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"], env=env)
    error = failure(result)
    assert time.monotonic() - started < 10
    assert (error["code"], error["message"]) == ("HF_IMPORT_ERROR", message)
    assert sorted(p.name for p in tmp_path.iterdir()) == ([] if command == "plan" else ["plan.json"])


def test_a_dripping_download_host_is_named_after_a_redirect(run_short_floors, hub, tmp_path):
    cdn = HubServer(host="localhost")
    try:
        hub.state.files = cdn.state.files = {"data/big.csv": (16 << 20, b"x")}
        env = hub_env(tmp_path, hub.url)
        artifact = ok(plan(run_short_floors, tmp_path, env))["artifact"]
        hub.state.redirect_downloads_to = cdn.url
        cdn.state.drip = {"download"}
        error = failure(run_short_floors("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"],
                                         env=env))
        assert error["message"] == ("cannot download Hugging Face dataset file: cannot stage Hugging Face file: "
                                    "response from localhost " + SLOW)
        assert len(cdn.state.requests) == 1
    finally:
        cdn.close()


def test_the_released_floor_waits_out_a_slow_start(run_core, run_short_floors, hub, tmp_path):
    # Three seconds of white space: past the short floor's window, well
    # inside the released one's.
    hub.state.drip = {"revision"}
    hub.state.drip_padding = 6
    env = hub_env(tmp_path, hub.url)
    assert failure(plan(run_short_floors, tmp_path, env, output="cut", plan_name="cut.json"))["message"].endswith(SLOW)
    assert ok(plan(run_core, tmp_path, env))["artifact"]["resolved_commit"] == COMMIT


@pytest.mark.parametrize("files,message", [
    ({"n" * 251 + ".csv": b"a\n", "d" * 255 + "/x.csv": b"b\n"}, None),
    # Only the selected files must fit: the file data is not selected.
    ({"data": b"a\n", "data/x.csv": b"b\n"}, None),
    ({"d" * 256 + "/x.csv": b"b\n"},
     'Hugging Face repository path component exceeds 255 UTF-8 bytes: "' + "d" * 256 + '/x.csv"'),
    ({"data.csv": b"a\n", "data.csv/x.csv": b"b\n"}, 'Hugging Face repository path is both a file and a directory: '
                                                     '"data.csv"'),
])
def test_plan_refuses_paths_the_import_cannot_create(run_core, hub, tmp_path, files, message):
    hub.state.files = files
    env = hub_env(tmp_path, hub.url)
    result = plan(run_core, tmp_path, env)
    if message is not None:
        assert failure(result)["message"] == message
        assert sorted(p.name for p in tmp_path.iterdir()) == []
        return
    artifact = ok(result)["artifact"]
    ok(run_core("hf-import-apply", artifact["plan"], "--accept-plan", artifact["plan_id"], env=env))
    for path, data in files.items():
        if path.endswith(".csv"):
            assert (tmp_path / "out" / path).read_bytes() == data
