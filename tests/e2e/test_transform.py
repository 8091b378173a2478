import json
import os
import platform
import signal
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import blake3
import pytest

from test_workspace import err, ok_doc

REPO = Path(__file__).resolve().parents[2]
ENV = "_VOSTREL_PROVIDER_PYTHON"

CSV = b"id,name,score\n3,c,30\n1,a,10\n2,b,20\n4,d,40\n"
# CSV cells load as text.
SQL = ("SELECT CAST(id AS BIGINT) AS id, name, CAST(score AS BIGINT) AS score FROM events "
       "WHERE CAST(score AS BIGINT) > ? ORDER BY id")


@pytest.fixture(scope="session")
def provider_python(tmp_path_factory):
    """An interpreter that imports the provider and DuckDB even when isolated (-I)."""
    root = tmp_path_factory.mktemp("provider-venv")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True)
    site = Path(subprocess.run([str(root / "bin" / "python"), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                               check=True, capture_output=True, text=True).stdout.strip())
    # .pth lines are honoured in isolated mode, unlike PYTHONPATH.
    (site / "vostrel-test.pth").write_text(f"{sysconfig.get_paths()['purelib']}\n{REPO / 'python'}\n")
    return root / "bin" / "python"


def env_with(python=None):
    env = {k: v for k, v in os.environ.items() if k != ENV}
    if python is not None:
        env[ENV] = str(python)
    return env


def prepared_id(data):
    return "prepared_" + blake3.blake3(b"vostrel-prepared-jsonl-v1\0" + data).hexdigest()


def plan(run_core, python, tmp_path, *inputs, sql=SQL, params="[15]", output="out.jsonl", plan_name="plan.json"):
    args = ["transform-plan"]
    for i in inputs:
        args += ["--input", i]
    args += ["--sql", sql, "--id-field", "id", "--output", tmp_path / output, "--plan", tmp_path / plan_name]
    if params is not None:
        args += ["--params", params]
    return run_core(*args, env=env_with(python))


def apply(run_core, python, plan_doc, env=None):
    art = plan_doc["artifact"]
    return run_core("transform-apply", art["plan"], "--accept-plan", art["plan_id"], env=env or env_with(python))


@pytest.fixture
def csv_input(tmp_path):
    (tmp_path / "events.csv").write_bytes(CSV)
    return f"events={tmp_path / 'events.csv'}"


EXPECTED = (b'{"id":2,"name":"b","score":20}\n{"id":3,"name":"c","score":30}\n'
            b'{"id":4,"name":"d","score":40}\n')


def test_plan_apply_recover_confirm_and_info(run_core, provider_python, tmp_path, csv_input):
    planned = ok_doc(plan(run_core, provider_python, tmp_path, csv_input))
    art = planned["artifact"]
    assert (planned["kind"], planned["decision"]) == ("transform_planned", "apply")
    assert planned["next_actions"] == [{"command": "transform-apply",
                                        "args": [art["plan"], "--accept-plan", art["plan_id"]]}]
    assert (art["rows"], art["unique_ids"], art["bytes"]) == (3, 3, len(EXPECTED))
    assert art["output_content_id"] == prepared_id(EXPECTED)
    # Planning writes the plan and nothing else.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["events.csv", "plan.json"]
    assert (tmp_path / "plan.json").read_bytes().endswith(b"}")

    again = ok_doc(plan(run_core, provider_python, tmp_path, csv_input, plan_name="plan2.json"))
    assert again["artifact"]["plan_id"] == art["plan_id"]
    other = ok_doc(plan(run_core, provider_python, tmp_path, csv_input, output="o2.jsonl", plan_name="plan3.json"))
    assert other["artifact"]["plan_id"] != art["plan_id"]

    applied = ok_doc(apply(run_core, provider_python, planned))
    a = applied["artifact"]
    assert (applied["kind"], applied["decision"]) == ("transform_applied", "ready")
    assert (a["recovered"], a["already_applied"]) == (False, False)
    output = tmp_path / "out.jsonl"
    receipt = Path(a["receipt"])
    assert output.read_bytes() == EXPECTED and receipt == Path(str(output) + ".vostrel.transform.json")
    assert applied["next_actions"] == [{"command": "init", "args": [a["output"], "--id-field", "id",
                                                                    "--source-receipt", a["receipt"]]}]
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".vostrel-transform-")]

    # Applying again needs no provider and writes nothing.
    receipt_bytes = receipt.read_bytes()
    confirmed = ok_doc(apply(run_core, None, planned, env=env_with()))["artifact"]
    assert (confirmed["recovered"], confirmed["already_applied"]) == (False, True)
    receipt.unlink()
    recovered = ok_doc(apply(run_core, None, planned, env=env_with()))["artifact"]
    assert (recovered["recovered"], recovered["already_applied"]) == (True, False)
    assert receipt.read_bytes() == receipt_bytes

    for path, kind in ((art["plan"], "transform_plan"), (a["receipt"], "transform_receipt")):
        for flag in ([], ["--verify"]):
            info = ok_doc(run_core("transform-info", path, *flag))
            assert (info["kind"], info["decision"], info["next_actions"]) == ("transform_info", "inspect", [])
            assert info["artifact"]["artifact_kind"] == kind and info["artifact"]["verified"] == bool(flag)
            assert info["artifact"]["plan_id"] == art["plan_id"] and info["artifact"]["rows"] == 3

    # Output verification reads the canonical form: spacing alone still verifies ...
    output.chmod(0o644)
    output.write_bytes(EXPECTED.replace(b",", b", "))
    ok_doc(run_core("transform-info", a["receipt"], "--verify"))
    # ... but apply never certifies bytes other than the canonical ones.
    e = err(apply(run_core, None, planned, env=env_with()))
    assert e["code"] == "OUTPUT_EXISTS"
    receipt.unlink()
    assert err(apply(run_core, None, planned, env=env_with()))["code"] == "OUTPUT_EXISTS"
    assert not receipt.exists()
    # The same size is not enough either: members in another order.
    reordered = EXPECTED.replace(b'"name":"b","score":20', b'"score":20,"name":"b"')
    assert len(reordered) == len(EXPECTED) and reordered != EXPECTED
    output.write_bytes(reordered)
    assert err(apply(run_core, None, planned, env=env_with()))["code"] == "OUTPUT_EXISTS"
    assert not receipt.exists()

    # Another valid output with the same schema no longer matches the receipt.
    receipt.write_bytes(receipt_bytes)
    output.write_bytes(EXPECTED.replace(b'"b"', b'"x"'))
    e = err(run_core("transform-info", a["receipt"], "--verify"))
    assert (e["code"], e["message"]) == ("TRANSFORM_DRIFT", "published transform output no longer matches its receipt")
    assert err(apply(run_core, None, planned, env=env_with()))["code"] == "OUTPUT_EXISTS"


def test_inputs_of_every_format_with_parameters(run_core, provider_python, tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    (tmp_path / "a.jsonl").write_bytes(b'{"id":1,"v":"x"}\n{"id":2,"v":"y"}\n')
    pq.write_table(pa.table({"id": [1, 2], "w": [1.5, 2.5]}), tmp_path / "b.parquet")
    (tmp_path / "c.csv").write_bytes(b"id,flag\n1,true\n2,false\n")
    sql = ("SELECT a.id, a.v, b.w, c.flag FROM a JOIN b ON a.id = b.id JOIN c ON a.id = CAST(c.id AS BIGINT) "
           "WHERE a.v <> ? ORDER BY id")
    planned = ok_doc(plan(run_core, provider_python, tmp_path, f"a={tmp_path / 'a.jsonl'}",
                          f"b={tmp_path / 'b.parquet'}", f"c={tmp_path / 'c.csv'}", sql=sql, params='["y"]'))
    assert planned["artifact"]["rows"] == 1
    applied = ok_doc(apply(run_core, provider_python, planned))["artifact"]
    row = json.loads((tmp_path / "out.jsonl").read_text())
    assert (row["id"], row["v"], row["w"]) == (1, "x", 1.5)
    stored = json.loads(Path(planned["artifact"]["plan"]).read_text())
    assert [s["format"] for s in stored["sources"]] == ["jsonl", "parquet", "csv"]
    assert stored["parameters"] == ["y"] and applied["id_field"] == "id"


def test_drift_and_refusals_of_apply(run_core, provider_python, tmp_path, csv_input):
    planned = ok_doc(plan(run_core, provider_python, tmp_path, csv_input))
    art = planned["artifact"]
    wrong = art["plan_id"][:-1] + ("0" if art["plan_id"][-1] != "0" else "1")
    e = err(run_core("transform-apply", art["plan"], "--accept-plan", wrong, env=env_with(provider_python)))
    assert (e["code"], e["message"]) == ("TRANSFORM_NOT_AUTHORIZED", "accepted transform plan identity does not match")
    e = err(apply(run_core, None, planned, env=env_with()))
    assert e["code"] == "PROVIDER_UNAVAILABLE" and e["message"].startswith("the DuckDB provider is required")

    (tmp_path / "events.csv").write_bytes(CSV + b"5,e,50\n")
    e = err(apply(run_core, provider_python, planned))
    assert (e["code"], e["message"]) == ("TRANSFORM_DRIFT", "transform sources changed after planning")
    assert not (tmp_path / "out.jsonl").exists()

    Path(str(tmp_path / "out.jsonl") + ".vostrel.transform.json").write_text("{}")
    assert err(apply(run_core, provider_python, planned))["code"] == "OUTPUT_EXISTS"


# The real provider behind a state file: it reports the Python version the
# file names, proves the lockdown or not, and answers an execution either
# with the identity the request expects or with its own (without refusing
# the other). Every operation it is asked for is logged.
STATEFUL_PROVIDER = """#!{python}
import json, platform, sys
from vostrel.providers import duckdb as provider

STATE = {state!r}
with open(STATE) as f:
    state = json.load(f)
platform.python_version = lambda: state["python_version"]
read_request, probe = provider.read_request, provider.probe


def logged_request():
    request = read_request()
    with open(STATE + ".log", "a") as log:
        log.write(request["operation"] + "\\n")
    if request["operation"] == "execute":
        if state["answer"] == "expected":
            provider.provider_identity = lambda: request["expected_provider"]
        else:
            request["expected_provider"] = provider.provider_identity()
    return request


provider.read_request = logged_request
provider.probe = lambda request: dict(probe(request), lockdown_supported=state["lockdown"])
sys.modules.setdefault("pandas", None)
sys.exit(provider.main())
"""


def stateful_provider(provider_python, root, **state):
    root.mkdir()
    script, state_file = root / "python", root / "state.json"
    state_file.write_text(json.dumps(state))
    script.write_text(STATEFUL_PROVIDER.format(python=provider_python, state=str(state_file)))
    script.chmod(0o755)

    def change(**changes):
        state_file.write_text(json.dumps(dict(json.loads(state_file.read_text()), **changes)))

    def asked():
        return (root / "state.json.log").read_text().split()

    return script, change, asked


def test_apply_probes_the_provider_again(run_core, provider_python, tmp_path):
    python = platform.python_version()
    # A plain plan and apply: the provider is probed before each execution.
    script, _, asked = stateful_provider(provider_python, tmp_path / "same", python_version=python,
                                         lockdown=True, answer="own")
    (tmp_path / "events.csv").write_bytes(CSV)
    csv_input = f"events={tmp_path / 'events.csv'}"
    ok_doc(apply(run_core, script, ok_doc(plan(run_core, script, tmp_path, csv_input))))
    assert (tmp_path / "out.jsonl").read_bytes() == EXPECTED
    assert asked() == ["probe", "execute", "probe", "execute"]

    cases = [
        # Another version runs at apply, answering as if it were the planned one ...
        ("expected", dict(python_version=python + "1"), "TRANSFORM_DRIFT", "transform provider changed after planning"),
        # ... or reporting its own identity.
        ("own", dict(python_version=python + "1"), "TRANSFORM_DRIFT", "transform provider changed after planning"),
        # The same provider, but its probe at apply no longer proves the lockdown.
        ("own", dict(lockdown=False), "PROVIDER_PROTOCOL_ERROR",
         "transform provider protocol failed: provider probe did not prove the required lockdown"),
    ]
    for n, (answer, change_to, code, message) in enumerate(cases):
        work = tmp_path / f"case{n}"
        script, change, asked = stateful_provider(provider_python, work, python_version=python, lockdown=True,
                                                  answer=answer)
        planned = ok_doc(plan(run_core, script, work, csv_input))
        change(**change_to)
        e = err(apply(run_core, script, planned))
        assert (e["code"], e["message"]) == (code, message), (answer, change_to)
        assert asked()[:3] == ["probe", "execute", "probe"]
        assert sorted(p.name for p in work.iterdir()) == ["plan.json", "python", "state.json", "state.json.log"]


def test_apply_reproduces_a_large_plan_byte_for_byte(run_core, provider_python, tmp_path):
    # Some MiB of output, so that apply verifies the provider's writing over many batches.
    rows = 60000
    (tmp_path / "big.csv").write_text("id,score\n" + "".join(f"{(i * 7919) % rows},{i % 1000}\n" for i in range(rows)))
    sql = ("SELECT CAST(id AS BIGINT) AS id, 'n' || score || '\t\"\u00e9\\' AS name, "
           "CAST(score AS DOUBLE) / 7 AS ratio, CASE WHEN CAST(score AS BIGINT) % 3 = 0 THEN NULL "
           "ELSE CAST(score AS BIGINT) END AS maybe FROM big ORDER BY id")
    planned = ok_doc(plan(run_core, provider_python, tmp_path, f"big={tmp_path / 'big.csv'}", sql=sql, params=None))
    art = planned["artifact"]
    assert art["rows"] == rows and art["bytes"] > 4 << 20
    applied = ok_doc(apply(run_core, provider_python, planned))["artifact"]
    data = (tmp_path / "out.jsonl").read_bytes()
    assert applied["output_content_id"] == art["output_content_id"] == prepared_id(data)
    first = json.loads(data.split(b"\n")[0])
    assert first == {"id": 0, "maybe": None, "name": 'n0\t"\u00e9\\', "ratio": 0.0}
    ok_doc(run_core("transform-info", applied["receipt"], "--verify"))


def providers_run_by(python):
    """The live provider processes started with this interpreter."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0") if entry.name.isdigit() else []
        except OSError:
            continue
        if argv[:4] == [str(python).encode(), b"-I", b"-m", b"vostrel.providers.duckdb"]:
            found.append(int(entry.name))
    return found


def test_a_stopped_apply_ends_its_provider_and_removes_its_sandbox(run_core, core_exe, provider_python, tmp_path):
    (tmp_path / "ev.csv").write_bytes(b"id\n" + b"".join(b"%d\n" % i for i in range(1200)))
    slow = ("SELECT CAST(ev.id AS BIGINT) AS id, count(*) AS n FROM ev JOIN ev AS j1 ON true JOIN ev AS j2 ON true "
            "GROUP BY ev.id ORDER BY id")
    art = ok_doc(plan(run_core, provider_python, tmp_path, f"ev={tmp_path / 'ev.csv'}", sql=slow, params=None))["artifact"]
    for stop in (signal.SIGTERM, signal.SIGINT):
        proc = subprocess.Popen([str(core_exe), "transform-apply", art["plan"], "--accept-plan", art["plan_id"]],
                                env=env_with(provider_python), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The sandbox gets its temp directory just before the query starts.
        deadline = time.monotonic() + 30
        while not list(tmp_path.glob(".vostrel-transform-*/temp")) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.3)
        assert providers_run_by(provider_python), "the query should still be running"
        proc.send_signal(stop)
        out, errors = proc.communicate(timeout=30)
        assert proc.returncode == 128 + stop
        assert (out, errors) == (b"", b"")
        assert providers_run_by(provider_python) == []
        assert list(tmp_path.glob(".vostrel-*")) == []
        assert not (tmp_path / "out.jsonl").exists()


def test_another_duckdb_release_is_incompatible(run_core, tmp_path, csv_input):
    # A DuckDB of another major.minor, found first on the provider's path.
    fake = tmp_path / "fake-site"
    (fake / "duckdb").mkdir(parents=True)
    (fake / "duckdb" / "__init__.py").write_text('__version__ = "2.0.1"\n')
    root = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True)
    site = Path(subprocess.run([str(root / "bin" / "python"), "-c",
                                "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                               check=True, capture_output=True, text=True).stdout.strip())
    (site / "vostrel-test.pth").write_text(f"{fake}\n{sysconfig.get_paths()['purelib']}\n{REPO / 'python'}\n")
    e = err(plan(run_core, root / "bin" / "python", tmp_path, csv_input))
    assert e["code"] == "PROVIDER_INCOMPATIBLE"
    assert "the installed DuckDB 2.0.1 is not DuckDB 1.5" in e["message"]
    assert not list(tmp_path.glob(".vostrel-transform-*"))


def test_plan_path_refusals(run_core, provider_python, tmp_path, csv_input):
    (tmp_path / "taken.json").write_text("{}")
    cases = [
        (dict(plan_name="taken.json"), "OUTPUT_EXISTS", None),
        (dict(output="taken.json"), "OUTPUT_EXISTS", None),
        (dict(output="same.json", plan_name="./same.json"), "INVALID_ARGUMENT",
         "transform plan and output paths must be different"),
        (dict(output="o.jsonl", plan_name="o.jsonl.vostrel.transform.json"), "INVALID_ARGUMENT",
         "transform plan path cannot occupy the output receipt path"),
        (dict(sql="SELECT id FROM events; DROP TABLE events"), "TRANSFORM_FAILED", None),
        (dict(sql="SELECT CAST(name AS INTEGER) AS id FROM events WHERE CAST(score AS BIGINT) > ? ORDER BY id"),
         "TRANSFORM_QUERY_FAILED", None),
    ]
    for kwargs, code, message in cases:
        e = err(plan(run_core, provider_python, tmp_path, csv_input, **kwargs))
        assert e["code"] == code, (kwargs, e)
        if message:
            assert e["message"] == message
    Path(str(tmp_path / "r.jsonl") + ".vostrel.transform.json").write_text("{}")
    e = err(plan(run_core, provider_python, tmp_path, csv_input, output="r.jsonl"))
    assert e["message"] == "transform plan path cannot occupy the output receipt path"
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".vostrel-transform-")]


def test_plan_argument_loaders(run_core, tmp_path):
    query = tmp_path / "q.sql"
    query.write_text("SELECT * FROM t")
    os.symlink(query, tmp_path / "link.sql")
    os.symlink(tmp_path / "p.json", tmp_path / "link.json")
    (tmp_path / "bad.sql").write_bytes(b"SELECT \xff")
    (tmp_path / "p.json").write_text("[1]" + " " * (65536 - 3))
    (tmp_path / "big.json").write_text("[1]" + " " * (65537 - 3))
    os.mkfifo(tmp_path / "fifo.sql")
    os.mkfifo(tmp_path / "fifo.json")
    base = ["--id-field", "id", "--output", tmp_path / "o.jsonl", "--plan", tmp_path / "p.plan"]
    ok_input = ["--input", "t=x.csv"]
    cases = [
        # The provider is looked up before anything else.
        (["--input", "BAD", "--params", "{", "--sql", " "], None, "PROVIDER_UNAVAILABLE",
         "the DuckDB provider interpreter is not bound"),
        (["--input", "BAD"], "", "PROVIDER_UNAVAILABLE", "the DuckDB provider interpreter is not bound"),
        (["--input", "t"], "py", "INVALID_ARGUMENT", "--input must use ALIAS=PATH"),
        (["--input", "t=a.csv", "--input", "t=x.json"], "py", "INVALID_ARGUMENT", "transform input paths must end in"),
        (["--input", "t=data/.csv"], "py", "INVALID_ARGUMENT", "transform input paths must end in"),
        (["--input", "t=data/x"], "py", "INVALID_ARGUMENT", "transform input paths must end in"),
        (["--input", "t="], "py", "INVALID_ARGUMENT", "transform input paths must end in"),
        (["--input", "BAD=x.txt"], "py", "INVALID_ARGUMENT", "transform input paths must end in"),
        (["--input", "Events=data/x.csv"], "py", "INVALID_ARGUMENT",
         "transform input alias must match [a-z][a-z0-9_]{0,63}"),
        (["--input", "=data/x.csv"], "py", "INVALID_ARGUMENT", "transform input alias must match"),
        (["--input", "a" * 65 + "=x.csv"], "py", "INVALID_ARGUMENT", "transform input alias must match"),
        (ok_input + ["--params", "{}"], "py", "INVALID_ARGUMENT", "transform parameters must be a JSON array: "),
        (ok_input + ["--params", "[1] x"], "py", "INVALID_ARGUMENT", "transform parameters must be a JSON array: "),
        (ok_input + ["--params", "[[1]]"], "py", "INVALID_ARGUMENT",
         "transform parameters must contain at most 256 JSON scalars"),
        (ok_input + ["--params", json.dumps(list(range(257)))], "py", "INVALID_ARGUMENT",
         "transform parameters must contain at most 256 JSON scalars"),
        (ok_input + ["--params-file", tmp_path / "big.json"], "py", "INVALID_ARGUMENT",
         "transform parameter JSON exceeds 65536 bytes"),
        (ok_input + ["--params-file", tmp_path], "py", "INVALID_ARGUMENT", "cannot read transform parameter file: "),
        (ok_input + ["--params-file", tmp_path / "fifo.json"], "py", "INVALID_ARGUMENT",
         "cannot read transform parameter file: "),
        (ok_input + ["--params-file", tmp_path / "link.json"], "py", "INVALID_ARGUMENT",
         "cannot read transform parameter file: "),
        (ok_input + ["--sql", "   "], "py", "INVALID_ARGUMENT",
         "SQL must not be empty; example: --sql 'SELECT * FROM source'"),
        (ok_input + ["--sql", " " * 70000], "py", "INVALID_ARGUMENT", "SQL must not be empty"),
        (ok_input + ["--sql", "x" * 65537], "py", "INVALID_ARGUMENT", "SQL exceeds the 65536 byte limit"),
        (ok_input + ["--sql-file", tmp_path / "link.sql"], "py", "INVALID_ARGUMENT", "cannot open SQL file "),
        (ok_input + ["--sql-file", tmp_path], "py", "INVALID_ARGUMENT", "SQL file must be a regular file: "),
        (ok_input + ["--sql-file", tmp_path / "fifo.sql"], "py", "INVALID_ARGUMENT",
         "SQL file must be a regular file: "),
        (ok_input + ["--sql-file", tmp_path / "bad.sql"], "py", "INVALID_ARGUMENT", "SQL file must contain UTF-8 text: "),
    ]
    # A parameter file that holds a valid array at exactly the limit passes the loaders.
    cases.append((ok_input + ["--params-file", tmp_path / "p.json", "--sql", " "], "py", "INVALID_ARGUMENT",
                  "SQL must not be empty"))
    for args, python, code, message in cases:
        if "--sql" not in args and "--sql-file" not in args:
            args = args + ["--sql", "SELECT * FROM t"]
        out = run_core("transform-plan", *args, *base, env=env_with(python), cwd=tmp_path)
        e = err(out)
        assert (e["code"], e["message"][:len(message)]) == (code, message), (args, e)
    assert not (tmp_path / "p.plan").exists()


def test_info_refusals(run_core, tmp_path):
    os.mkfifo(tmp_path / "fifo")
    cases = [
        (b"[1]", "INVALID_ARGUMENT", "unsupported transform artifact kind"),
        (b'{"a":1}', "INVALID_ARGUMENT", "unsupported transform artifact kind"),
        (b'{"kind":"prepare_plan"}', "INVALID_ARGUMENT", "unsupported transform artifact kind"),
        (b'{"kind":"transform_plan"}', "INVALID_ARGUMENT", "transform plan is invalid"),
        (b'{"kind":"transform_receipt"}', "INVALID_ARGUMENT", "transform receipt is invalid"),
        (b"", "INVALID_ARGUMENT", "transform artifact is invalid"),
        (b" " * 1048577, "INVALID_ARGUMENT", "transform artifact exceeds its size limit"),
    ]
    for data, code, message in cases:
        (tmp_path / "a.json").write_bytes(data)
        e = err(run_core("transform-info", tmp_path / "a.json"))
        assert (e["code"], e["message"]) == (code, message), data[:40]
    # A FIFO is refused without blocking on it.
    e = err(run_core("transform-info", tmp_path / "fifo"))
    assert e["code"] == "TRANSFORM_FAILED" and e["message"].startswith("cannot read transform artifact")


def test_workspace_from_a_receipt_and_a_detached_seal_with_one(run_core, provider_python, tmp_path, csv_input):
    planned = ok_doc(plan(run_core, provider_python, tmp_path, csv_input, output="data.jsonl"))
    applied = ok_doc(apply(run_core, provider_python, planned))["artifact"]
    data, receipt = Path(applied["output"]), Path(applied["receipt"])
    state = tmp_path / "state"

    # The receipt must bind this path and ID field.
    e = err(run_core("init", data, "--id-field", "name", "--source-receipt", receipt, "--state", state))
    assert e["message"] == "transform receipt does not bind this output path and ID field"
    assert not state.exists()
    init = ok_doc(run_core(*applied_init_args(applied), "--state", state))
    root = init["artifact"]["head_revision_id"]
    lineage = revision_lineage(state, root)
    assert lineage["receipt_id"] == json.loads(receipt.read_text())["receipt_id"]
    assert lineage["receipt_path"] == str(receipt.resolve()) and lineage["verified"] is True

    # A second transform writes the next version of the dataset, sealed with its receipt.
    ok_doc(run_core("changeset-begin", "--state", state, "--intent", "raise threshold", "--task-id", "t-1"))
    data.unlink()
    receipt.unlink()
    planned2 = ok_doc(plan(run_core, provider_python, tmp_path, csv_input, output="data.jsonl",
                           plan_name="plan2.json", params="[25]"))
    applied2 = ok_doc(apply(run_core, provider_python, planned2))["artifact"]
    ok_doc(run_core("changeset-stage", "--state", state, "--change", "@active"))
    check = ok_doc(run_core("check", "--state", state, "--change", "@active", "--changeset", "@latest"))["artifact"]
    accept = ["--accept-report", check["report_content_id"]] if check["findings"] else []
    sealed = ok_doc(run_core("seal", "--state", state, "--change", "@active", "--changeset", "@latest",
                             "--detached", "--message", "raise threshold", "--source-receipt", receipt, *accept))
    child = sealed["artifact"]["revision_id"]
    assert revision_lineage(state, child)["receipt_id"] == applied2["receipt_id"]


def test_later_runs_sweep_what_killed_runs_left(run_core, provider_python, tmp_path, csv_input, ended_pid):
    planned = ok_doc(plan(run_core, provider_python, tmp_path, csv_input, output="data.jsonl"))
    live = tmp_path / f".vostrel-transform-{os.getpid()}-0"
    live.mkdir()
    # A fresh apply, and one that finds the output a killed apply published.
    for outcome in ("applied", "already_applied"):
        stale = tmp_path / f".vostrel-transform-{ended_pid}-0"
        (stale / "temp").mkdir(parents=True)
        (stale / "00-events.csv").write_bytes(CSV)
        applied = ok_doc(apply(run_core, provider_python, planned))["artifact"]
        assert applied["already_applied"] == (outcome == "already_applied")
        assert not stale.exists() and live.is_dir()

    stale = tmp_path / f".vostrel-snapshot-{ended_pid}-1700000000000000000-0"
    stale.mkdir()
    (stale / "00-dataset.jsonl").write_bytes(b"{}\n")
    ok_doc(run_core(*applied_init_args(applied), "--state", tmp_path / "state"))
    assert not stale.exists()


def applied_init_args(applied):
    return ["init", applied["output"], "--id-field", applied["id_field"], "--source-receipt", applied["receipt"]]


def revision_lineage(state, revision_id):
    (path,) = [p for p in (state / "objects").rglob(f"{revision_id}*") if p.is_file()]
    return json.loads(path.read_text())["transform_lineage"]


def test_deep_expressions_are_refused_on_a_small_stack(core_exe, provider_python, tmp_path, csv_input):
    """64 KiB chains end in the parser's nesting error, not in a crash that
    leaves the sandbox behind, with the process stack at 1 MiB (a sanitizer
    build, whose frames are an order of magnitude larger, gets 64 MiB)."""
    import resource

    sanitized = "libasan" in subprocess.run(["ldd", str(core_exe)], capture_output=True, text=True).stdout
    stack = (64 if sanitized else 1) << 20

    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))

    def chain(head, piece, tail):
        return head + piece * ((65536 - len(head) - len(tail)) // len(piece)) + tail

    for sql in (chain("SELECT 1", "+1", " AS id FROM events"), chain("SELECT id", "::VARCHAR", " FROM events"),
                chain("SELECT id FROM events WHERE ", "NOT ", "true"),
                chain("SELECT ", "CASE WHEN true THEN ", "1 AS id FROM events")):
        query = tmp_path / "deep.sql"
        query.write_text(sql)
        out = subprocess.run([str(core_exe), "transform-plan", "--input", csv_input, "--sql-file", str(query),
                              "--id-field", "id", "--output", str(tmp_path / "o.jsonl"), "--plan",
                              str(tmp_path / "p.json")], capture_output=True, env=env_with(provider_python),
                             preexec_fn=small_stack, timeout=60)
        e = err(out)
        assert e["code"] == "TRANSFORM_FAILED", e
        assert e["message"].startswith("transform SQL could not be parsed: SQL nesting exceeds the parser limit of 256")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["deep.sql", "events.csv"]


LF_THEN_CRLF = b"id,n\n" + b"".join(b"%d,%d\n" % (i, i) for i in range(100000)) + b"100000,7\r\n"
MIXED = "transform source 'm' could not be loaded: its line endings are mixed "


# The file's bytes and what the refusal says of them: read at the view's
# creation (DuckDB sniffs the first lines) or only as the query reads on.
@pytest.mark.parametrize("data,mixed", [
    (b"id,n\r\n1,2\r\n2,3\n3,4\n", "(line 1 ends in CRLF, line 3 in LF)"),
    (b"id,n\n1,2\r2,3\n", "(line 1 ends in LF, line 2 in CR)"),
    (LF_THEN_CRLF, "(line 1 ends in LF, line 100002 in CRLF)"),
    (b'id,n\n1,"two\r\nlines"\n2,3\n', None),  # a line break inside quotes ends no record
])
def test_a_csv_whose_lines_end_in_two_ways_is_refused_saying_so(run_core, provider_python, tmp_path, data, mixed):
    (tmp_path / "m.csv").write_bytes(data)
    out = plan(run_core, provider_python, tmp_path, f"m={tmp_path / 'm.csv'}", sql="SELECT * FROM m ORDER BY id",
               params=None)
    if mixed is None:
        assert out.returncode == 0, out.stderr
        return
    error = json.loads(out.stderr)["error"]
    assert (error["code"], error["message"], error["remediation"]["summary"]) == (
        "SOURCE_LOAD_FAILED", MIXED + mixed,
        "Give every line of the file the same ending (all LF or all CRLF), then plan the transform again.")
