"""The DuckDB transform provider, run as the core runs it: an isolated
interpreter, an empty environment, one request in, one answer out."""

import json
import os
import platform
import signal
import subprocess
import time

import duckdb
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from blake3 import blake3

pytestmark = pytest.mark.python_side

PROTOCOL = "vostrel.transform-provider.v1"
LIMITS = {
    "inputs": 16, "source_bytes": 536870912, "source_rows": 2000000, "sql_bytes": 65536, "parameters": 256,
    "parameter_bytes": 65536, "output_rows": 2000000, "output_bytes": 536870912, "output_fields": 256,
    "fetch_batch_rows": 2, "duckdb_memory_bytes": 268435456, "provider_stdout_bytes": 1048576,
    "provider_stderr_bytes": 1048576, "wall_time_seconds": 900,
}


def content_id(prefix: str, tag: str, payload: bytes) -> str:
    return f"{prefix}_" + blake3(tag.encode() + b"\0" + payload).hexdigest()


def run_provider(python, request: dict):
    done = subprocess.run([str(python), "-I", "-m", "vostrel.providers.duckdb"], input=json.dumps(request).encode(),
                          capture_output=True, env={}, timeout=120)
    return done.returncode, json.loads(done.stdout)


def probe(python) -> dict:
    code, answer = run_provider(python, {"correlation_id": "probe", "limits": LIMITS, "operation": "probe",
                                         "protocol": PROTOCOL, "protocol_version": 1})
    assert code == 0, answer
    return answer


class Sandbox:
    def __init__(self, root, python):
        self.root = root
        (root / "temp").mkdir()
        self.python = python
        self.provider = probe(python)["provider"]
        self.sources = []

    def stage(self, alias: str, fmt: str, data: bytes, rows: int):
        path = self.root / f"{len(self.sources):02d}-{alias}.{fmt}"
        path.write_bytes(data)
        self.sources.append({"alias": alias, "path": str(path), "format": fmt,
                             "content_id": content_id("source", "vostrel-transform-source-v1", data),
                             "bytes": len(data), "rows": rows})

    def execute(self, sql: str, parameters=(), limits=None, **overrides):
        return run_provider(self.python, self.request(sql, parameters, limits, **overrides))

    def request(self, sql: str, parameters=(), limits=None, **overrides):
        request = {
            "protocol": PROTOCOL, "protocol_version": 1, "correlation_id": "correlation_test", "operation": "execute",
            "expected_provider": self.provider, "sources": self.sources, "sql": sql, "parameters": list(parameters),
            "id_field": "id", "candidate_path": str(self.root / "provider-candidate.jsonl"),
            "temp_directory": str(self.root / "temp"), "limits": dict(LIMITS, **(limits or {})),
            "ast_policy_digest": content_id("sql", "vostrel-transform-sql-v1", sql.encode()),
        }
        request.update(overrides)
        return request

    @property
    def candidate(self):
        return self.root / "provider-candidate.jsonl"


@pytest.fixture
def sandbox(tmp_path, provider_python):
    return Sandbox(tmp_path, provider_python)


def test_probe_reports_a_verifiable_identity_and_its_lockdown(provider_python):
    answer = probe(provider_python)
    assert answer["status"] == "ok" and answer["correlation_id"] == "probe" and answer["lockdown_supported"] is True
    identity = dict(answer["provider"])
    provider_id = identity.pop("provider_id")
    assert identity == {
        "protocol": PROTOCOL, "protocol_version": 1, "implementation": "vostrel-duckdb-python",
        "implementation_version": "0.9.0", "duckdb_version": duckdb.__version__,
        "python_implementation": platform.python_implementation(), "python_version": platform.python_version(),
        "serializer_version": 1, "source_loader_policy_version": 2, "sql_policy_version": 1,
    }
    payload = json.dumps(identity, separators=(",", ":"), ensure_ascii=False).encode()
    assert provider_id == content_id("provider", "vostrel-transform-provider-v1", payload)


def test_execute_over_csv_jsonl_and_parquet_writes_canonical_jsonl(sandbox):
    sandbox.stage("people", "csv", b"id,name\n3,c\n1,a\n2,b\n", 3)
    sandbox.stage("scores", "jsonl", b'{"id":1,"score":2.5,"ok":true}\n{"id":2,"score":100,"ok":false}\n'
                                     b'{"id":3,"score":1e-7,"ok":null}\n', 3)
    table = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "tag": ["x\u00e9", "q\"\n", "z"],
                      "big": pa.array([1, 2, 18446744073709551615], pa.uint64())})
    buffer = pa.BufferOutputStream()
    pq.write_table(table, buffer)
    sandbox.stage("tags", "parquet", buffer.getvalue().to_pybytes(), 3)
    sql = ("SELECT CAST(p.id AS BIGINT) AS id, p.name, s.score, s.ok, t.tag, t.big FROM people p "
           "JOIN scores s ON CAST(p.id AS BIGINT) = s.id JOIN tags t ON t.id = s.id "
           "WHERE s.id >= ? AND p.name <> ? ORDER BY id")
    code, answer = sandbox.execute(sql, [1, "nobody"])
    assert code == 0, answer
    expected = (
        '{"big":1,"id":1,"name":"a","ok":true,"score":2.5,"tag":"x\u00e9"}\n'
        '{"big":2,"id":2,"name":"b","ok":false,"score":100.0,"tag":"q\\"\\n"}\n'
        '{"big":18446744073709551615,"id":3,"name":"c","ok":null,"score":1e-7,"tag":"z"}\n'
    ).encode()
    assert sandbox.candidate.read_bytes() == expected
    assert answer["rows"] == 3 and answer["bytes"] == len(expected) and answer["candidate_complete"] is True
    assert answer["correlation_id"] == "correlation_test" and answer["provider"] == sandbox.provider
    types = {f["name"]: f["value_type"] for f in answer["schema"]}
    assert types == {"id": "integer", "name": "string", "score": "double", "ok": "boolean", "tag": "string",
                     "big": "unsigned_integer"}
    assert sorted(p.name for p in sandbox.root.iterdir()) == ["00-people.csv", "01-scores.jsonl", "02-tags.parquet",
                                                             "provider-candidate.jsonl", "temp"]


@pytest.mark.parametrize("sql", [
    "SELECT * FROM read_csv('/etc/passwd')",
    "SELECT * FROM read_text('/etc/hostname')",
    "COPY (SELECT 1 AS id) TO '/tmp/vostrel-provider-escape.csv'",
    "SET enable_external_access = true",
    "SET memory_limit = '64GB'",
    "INSTALL httpfs",
    "LOAD httpfs",
    "ATTACH '/tmp/vostrel-provider-escape.db'",
])
def test_locked_down_duckdb_refuses_outside_access(sandbox, sql):
    sandbox.stage("a", "csv", b"id\n1\n", 1)
    code, answer = sandbox.execute(sql)
    assert code == 1
    assert answer["status"] == "error" and answer["error"]["code"] == "QUERY_EXECUTION_FAILED", answer
    assert not sandbox.candidate.exists()


@pytest.mark.parametrize("sql", [
    "UPDATE a SET id = 9; SELECT id FROM a ORDER BY id",
    "SELECT id FROM a; SELECT id FROM a",
    "SELECT id FROM a ORDER BY id; DELETE FROM a",
    "INSERT INTO a VALUES (9)",
    "DELETE FROM a",
    "CREATE TABLE b AS SELECT 1 AS id",
    "ALTER TABLE a RENAME TO b",
    "PRAGMA enable_profiling",
    "CALL pragma_version()",
    "EXPLAIN ANALYZE SELECT id FROM a",
    "PREPARE p AS SELECT id FROM a",
    "COPY a TO 'out.csv'",
    "-- nothing at all",
])
def test_only_one_select_statement_runs(sandbox, sql):
    sandbox.stage("a", "csv", b"id\n1\n", 1)
    code, answer = sandbox.execute(sql)
    assert code == 1
    error = answer["error"]
    assert (error["code"], error["message"]) == ("QUERY_EXECUTION_FAILED",
                                                 "transform SQL must be exactly one SELECT statement"), answer
    assert not sandbox.candidate.exists()
    assert sorted(p.name for p in sandbox.root.iterdir()) == ["00-a.csv", "temp"]


def test_the_one_statement_runs_with_its_parameters(sandbox):
    sandbox.stage("a", "csv", b"id\n1\n2\n3\n", 3)
    code, answer = sandbox.execute("SELECT CAST(id AS BIGINT) AS id FROM a WHERE CAST(id AS BIGINT) >= ? ORDER BY id;",
                                   [2])
    assert code == 0, answer
    assert sandbox.candidate.read_bytes() == b'{"id":2}\n{"id":3}\n'


def test_error_answers(sandbox):
    sandbox.stage("a", "csv", b"id\n1\n2\n3\n", 3)
    cases = [
        (dict(sql="SELECT nope FROM a"), "QUERY_EXECUTION_FAILED", None),
        (dict(sql="SELECT id FROM a ORDER BY id", limits={"output_rows": 2}), "OUTPUT_LIMIT_EXCEEDED",
         {"metric": "output_rows", "observed": 3, "observed_is_lower_bound": True, "limit": 2, "unit": "rows"}),
        (dict(sql="SELECT id, [1] AS l FROM a ORDER BY id"), "OUTPUT_SCHEMA_INVALID", None),
        (dict(sql="SELECT id FROM a", protocol_version=2), "PROTOCOL_MISMATCH", None),
        (dict(sql="SELECT id FROM a", ast_policy_digest="sql_" + "0" * 64), "INVALID_REQUEST", None),
        (dict(sql="SELECT id FROM a", expected_provider=dict(sandbox.provider, python_version="0")),
         "PROVIDER_DRIFT", None),
    ]
    for overrides, code_expected, details in cases:
        overrides = dict(overrides)
        sql = overrides.pop("sql")
        code, answer = sandbox.execute(sql, **overrides)
        assert code == 1, answer
        error = answer["error"]
        assert error["code"] == code_expected, answer
        assert error["message"] and error["remediation"]
        assert error["details"] == details
        assert not sandbox.candidate.exists()


# Values at the edges of every output type the provider renders in SQL.
TRICKY_SQL = """
SELECT CAST(i AS BIGINT) AS id, d, f, dec, wide, big, h, uh, t, b, day, ts, tsms, u, n1 AS "Name", n2 AS "name"
FROM (VALUES
  (1, 0.1::DOUBLE, 0.1::FLOAT, 0.1::DECIMAL(18,3), 123456789.123456789012345678::DECIMAL(38,18),
   9007199254740993::BIGINT, 9223372036854775807::HUGEINT, 18446744073709551615::UHUGEINT,
   'plain', true, DATE '2024-02-29', TIMESTAMP '2024-01-02 03:04:05', TIMESTAMP_MS '1999-12-31 23:59:59.5',
   UUID '1b4e28ba-2fa1-11d2-883f-0016d3cca427', 'A', 'a'),
  (2, 1e300, 3.4e38::FLOAT, -0.5::DECIMAL(18,3), -0.000001::DECIMAL(38,18), (-9223372036854775808)::BIGINT,
   (-9223372036854775808)::HUGEINT, 0::UHUGEINT, 'q"\\' || chr(10) || chr(9) || chr(0) || chr(31) || chr(127),
   false, DATE '0001-01-01', TIMESTAMP '2024-01-02 03:04:05.000123', NULL, NULL, '\u00e9', '\u00c9'),
  (3, -0.0, 1e-45::FLOAT, 0::DECIMAL(18,3), 79228162514264337593.543950335::DECIMAL(38,18), 0, 0, 1,
   '\u00e9\u2028\U0001F600 /<>', NULL, DATE '9999-12-31', TIMESTAMP '1970-01-01 00:00:00', NULL, NULL, '', ''),
  (4, 1e16, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (5, 1e-5, 1.5e-7::FLOAT, 1e-5::DECIMAL(18,6), NULL, 1, 1, 1, '\\u000B', true, NULL, NULL, NULL, NULL, 'x', 'y'),
  (6, 123456789012345.6, 16777216::FLOAT, 99.995::DECIMAL(18,3), NULL, 2, 2, 2, 'e-05', false, NULL, NULL, NULL,
   NULL, 'z', 'z'),
  (7, 2.5e-308, -1e15, NULL, NULL, 3, 3, 3, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (8, 5e-324, (-3.4e38)::FLOAT, NULL, NULL, 4, 4, 4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)
) AS v(i, d, f, dec, wide, big, h, uh, t, b, day, ts, tsms, u, n1, n2)
ORDER BY id
"""

# The rows as write_candidate encodes them in Python, one value at a time.
PYTHON_ENCODER = """
import json, sys, duckdb
from vostrel.providers import duckdb as provider
sql, path = sys.argv[1], sys.argv[2]
limits = json.loads(sys.argv[3])
cursor = duckdb.connect().execute(sql)
schema, encoders = provider.output_columns(cursor.description, limits, "id")
rows, size = provider.write_candidate(cursor, schema, encoders, limits, path)
print(json.dumps({"schema": schema, "rows": rows, "bytes": size}))
"""


def python_encoded(sandbox, sql: str):
    path = sandbox.root / "python-encoded.jsonl"
    done = subprocess.run([str(sandbox.python), "-I", "-c", PYTHON_ENCODER, sql, str(path), json.dumps(LIMITS)],
                          capture_output=True, env={}, timeout=120, check=True)
    data = path.read_bytes()
    path.unlink()
    return json.loads(done.stdout), data


def test_rows_written_by_duckdb_are_the_python_encoders_bytes(sandbox):
    sandbox.stage("a", "csv", b"id\n1\n", 1)
    code, answer = sandbox.execute(TRICKY_SQL)
    assert code == 0, answer.get("error")
    expected, data = python_encoded(sandbox, TRICKY_SQL)
    assert sandbox.candidate.read_bytes() == data
    assert (answer["schema"], answer["rows"], answer["bytes"]) == (expected["schema"], 8, len(data))


@pytest.mark.parametrize("sql, code_expected, message", [
    ("SELECT 1 AS id, 'nan'::DOUBLE AS d", "QUERY_EXECUTION_FAILED", "transform output holds a non-finite double"),
    ("SELECT i AS id, CASE WHEN i = 2 THEN 'inf'::FLOAT ELSE 1 END AS d FROM range(3) t(i)",
     "QUERY_EXECUTION_FAILED", "transform output holds a non-finite double"),
    ("SELECT 1 AS id, 9223372036854775808::HUGEINT AS h", "QUERY_EXECUTION_FAILED",
     "transform output holds an integer out of range"),
    ("SELECT 1 AS id, 18446744073709551616::UHUGEINT AS h", "QUERY_EXECUTION_FAILED",
     "transform output holds an integer out of range"),
    ("SELECT 1 AS id, {'a': 1} AS s", "OUTPUT_SCHEMA_INVALID",
     "transform output column 's' has unsupported type STRUCT(a INTEGER)"),
    ("SELECT 1 AS id, 2 AS id", "OUTPUT_SCHEMA_INVALID", "transform output repeats the column 'id'"),
    ("SELECT i AS id FROM range(10) t(i)", "OUTPUT_LIMIT_EXCEEDED",
     "transform output contains at least 5 rows > limit 4 rows"),
    ("SELECT i AS id, repeat('x', 100) AS t FROM range(4) t(i)", "OUTPUT_LIMIT_EXCEEDED",
     "canonical transform output is at least 232 bytes > limit 200 bytes"),
])
def test_refusals_of_rows_keep_their_messages(sandbox, sql, code_expected, message):
    sandbox.stage("a", "csv", b"id\n1\n", 1)
    code, answer = sandbox.execute(sql, limits={"output_rows": 4, "output_bytes": 200})
    assert code == 1, answer
    assert (answer["error"]["code"], answer["error"]["message"]) == (code_expected, message)
    assert sorted(p.name for p in sandbox.root.iterdir()) == ["00-a.csv", "temp"]


def test_values_python_renders_otherwise_take_its_encoder(sandbox):
    sandbox.stage("a", "csv", b"id\n1\n", 1)
    sql = "SELECT 1 AS id, TIME '01:02:03.5' AS t, DATE '0999-01-01' AS d, TIMESTAMP_NS '2020-01-02 03:04:05.123' AS n"
    code, answer = sandbox.execute(sql)
    assert code == 0, answer
    assert sandbox.candidate.read_bytes() == python_encoded(sandbox, sql)[1]


def test_a_staged_source_that_changed_is_refused(sandbox):
    sandbox.stage("a", "csv", b"id\n1\n", 1)
    (sandbox.root / "00-a.csv").write_bytes(b"id\n2\n")
    code, answer = sandbox.execute("SELECT id FROM a")
    assert code == 1 and answer["error"]["code"] == "SOURCE_DRIFT"


def running(pid: int) -> bool:
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def ended_within(pid: int, seconds: float) -> bool:
    end = time.monotonic() + seconds
    while running(pid) and time.monotonic() < end:
        time.sleep(0.02)
    return not running(pid)


# Four copies of 3000 rows cross-joined: far longer than any test waits.
ENDLESS_SQL = ("SELECT CAST(ev.id AS BIGINT) AS id, count(*) AS n FROM ev JOIN ev AS j1 ON true "
               "JOIN ev AS j2 ON true JOIN ev AS j3 ON true GROUP BY ev.id ORDER BY id")


def stage_endless(sandbox):
    sandbox.stage("ev", "csv", b"id\n" + b"".join(b"%d\n" % i for i in range(3000)), 3000)


def test_spilling_past_the_temp_bound_is_a_query_failure(sandbox):
    # Sorting 4 million joined rows spills about 300 MiB when unbounded.
    rows = b"".join(b'{"id":%d,"s":"%032x"}\n' % (i, i * 2654435761) for i in range(2000))
    sandbox.stage("ev", "jsonl", rows, 2000)
    sql = "SELECT a.id * 10000 + b.id AS id, a.s || b.s AS t FROM ev a JOIN ev b ON true ORDER BY t"
    # The temp bound is 4 x (source_bytes + output_bytes): 16 MiB here.
    limits = {"duckdb_memory_bytes": 64 << 20, "source_bytes": 2 << 20, "output_bytes": 2 << 20}
    code, answer = sandbox.execute(sql, limits=limits)
    assert code == 1, answer
    assert answer["error"]["code"] == "QUERY_EXECUTION_FAILED", answer
    assert answer["error"]["message"].startswith("transform query failed: ")
    assert "max_temp_directory_size" in answer["error"]["message"]
    assert not sandbox.candidate.exists()


def test_the_provider_keeps_its_own_wall_time_limit(sandbox):
    stage_endless(sandbox)
    began = time.monotonic()
    done = subprocess.run([str(sandbox.python), "-I", "-m", "vostrel.providers.duckdb"],
                          input=json.dumps(sandbox.request(ENDLESS_SQL, limits={"wall_time_seconds": 1})).encode(),
                          capture_output=True, env={}, timeout=60)
    assert done.returncode not in (0, 1) and done.stdout == b""
    assert time.monotonic() - began < 10
    assert not sandbox.candidate.exists()


def test_the_provider_ends_when_its_parent_is_gone(sandbox, tmp_path):
    """A wrapper between core and provider loses the parent-death signal; the
    provider notices the lost parent itself."""
    stage_endless(sandbox)
    request = tmp_path / "request.json"
    request.write_text(json.dumps(sandbox.request(ENDLESS_SQL)))
    answer = tmp_path / "answer.json"
    parent = subprocess.Popen(["/bin/sh", "-c", '"$0" -I -m vostrel.providers.duckdb <"$1" >"$2" & echo $!; wait',
                               str(sandbox.python), str(request), str(answer)], stdout=subprocess.PIPE, env={})
    provider = int(parent.stdout.readline())
    try:
        time.sleep(1.0)
        assert running(provider)
        parent.send_signal(signal.SIGKILL)
        parent.wait()
        assert ended_within(provider, 5)
        assert answer.read_bytes() == b""
    finally:
        if running(provider):
            os.kill(provider, signal.SIGKILL)


def test_a_long_message_is_cut_as_error_documents_cut_theirs(sandbox):
    # DuckDB repeats the value it could not convert: 3,000 bytes of it.
    sandbox.stage("a", "csv", b"id\n1\n", 1)
    code, answer = sandbox.execute("SELECT CAST(repeat('\u00e9', 1500) || id AS INTEGER) AS id FROM a")
    assert code == 1
    message = answer["error"]["message"]
    assert (answer["error"]["code"], len(message.encode())) == ("QUERY_EXECUTION_FAILED", 1023)
    assert message.startswith("transform query failed: ") and message.endswith("\u00e9\u2026")
