"""The DuckDB transform provider.

Reads one request from standard input, writes one answer to standard output
and exits: 0 with a success answer, 1 with an error answer. The query runs
only when DuckDB itself reads it as exactly one SELECT statement, in an
in-memory DuckDB that cannot reach outside the sandbox, load extensions,
change its configuration or spill without bound, and its rows are written as
canonical JSONL (members in byte order, compact, shortest doubles), by DuckDB
itself where SQL renders every value exactly. The provider never outlives the
process that started it, nor its own wall-time limit: then it exits at once
without an answer.
"""

from __future__ import annotations

import json
import math
import os
import platform
import re
import stat
import sys
import threading
import time
from decimal import Decimal

# Run sandboxed (-I, an empty environment), the provider loads nothing of the
# package but _identities, _errors and _version: so its few file operations
# are plain os calls, not vostrel._files and all that one loads.
from vostrel._errors import cut_message
from vostrel._identities import TRANSFORM_PROVIDER, TRANSFORM_SOURCE, TRANSFORM_SQL, Kind, canonical_json_as_given

PROTOCOL = "vostrel.transform-provider.v1"
PROTOCOL_VERSION = 1
IMPLEMENTATION = "vostrel-duckdb-python"
SERIALIZER_VERSION = 1
SOURCE_LOADER_POLICY_VERSION = 2
SQL_POLICY_VERSION = 1
# The SQL gate of the core mirrors this DuckDB release's dialect.
SUPPORTED_DUCKDB = (1, 5)
# The oldest Python that release has wheels for.
MIN_PYTHON = (3, 10)

REQUEST_LIMIT = 4 * 1024 * 1024
# Spilling is bounded by the data a query may read and write: a few copies
# of both cover sorts, joins and aggregates that honour those limits.
TEMP_SPACE_FACTOR = 4
TEMP_SPACE_CAP = 8 << 30
LIFELINE_SECONDS = 0.1
EXIT_PARENT_GONE = 3
EXIT_WALL_TIME = 4
HASH_CHUNK = 1 << 20
WRITE_BUFFER = 1 << 20
ALIAS = re.compile(r"[a-z][a-z0-9_]{0,63}\Z")
FORMATS = ("csv", "parquet", "jsonl")
LIMIT_NAMES = (
    "inputs", "source_bytes", "source_rows", "sql_bytes", "parameters", "parameter_bytes", "output_rows",
    "output_bytes", "output_fields", "fetch_batch_rows", "duckdb_memory_bytes", "provider_stdout_bytes",
    "provider_stderr_bytes", "wall_time_seconds",
)


class Failure(Exception):
    def __init__(self, code: str, message: str, remediation: str, details: dict | None = None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.remediation = remediation
        self.details = details


def limit_details(metric: str, observed: int, lower_bound: bool, limit: int, unit: str) -> dict:
    return {"metric": metric, "observed": observed, "observed_is_lower_bound": lower_bound, "limit": limit,
            "unit": unit}


# ------------------------------------------------------------------ identity

def unsupported_python():
    """Why this interpreter cannot run the provider (DuckDB 1.5 publishes no
    wheels before Python 3.10), or None when it can."""
    version = tuple(sys.version_info[:3])
    if version[:2] >= MIN_PYTHON:
        return None
    return (f"DuckDB {'.'.join(map(str, SUPPORTED_DUCKDB))} needs Python {'.'.join(map(str, MIN_PYTHON))} "
            f"or later, and this interpreter is Python {'.'.join(map(str, version))}")


def _install_remediation(what: str) -> str:
    if unsupported_python() is None:
        return f"Install {what} with pip install 'vostrel[duckdb]'."
    return (f"Install {what} under Python {'.'.join(map(str, MIN_PYTHON))} or later, with "
            "pip install 'vostrel[duckdb]': DuckDB 1.5 has no release for this Python.")


def _package(name: str):
    import importlib

    try:
        return importlib.import_module(name)
    except ImportError as exc:
        raise Failure("PROVIDER_UNAVAILABLE", f"the {name} package is not installed",
                      _install_remediation("the provider")) from exc


def _hasher(kind: Kind):
    try:
        return kind.hasher()
    except ImportError as exc:
        raise Failure("PROVIDER_UNAVAILABLE", "the blake3 package is not installed",
                      _install_remediation("the provider")) from exc


def _duckdb():
    duckdb = _package("duckdb")
    version = str(getattr(duckdb, "__version__", ""))
    if tuple(_version_numbers(version)[:2]) != SUPPORTED_DUCKDB:
        wanted = ".".join(map(str, SUPPORTED_DUCKDB))
        raise Failure("PROVIDER_INCOMPATIBLE",
                      f"the installed DuckDB {version or 'of unknown version'} is not DuckDB {wanted}",
                      _install_remediation("the supported DuckDB"))
    return duckdb


def _version_numbers(version: str) -> list:
    numbers = []
    for part in version.split(".")[:2]:
        if not part.isdigit():
            break
        numbers.append(int(part))
    return numbers


def provider_identity() -> dict:
    from vostrel._version import __version__

    duckdb = _duckdb()
    identity = {
        "protocol": PROTOCOL,
        "protocol_version": PROTOCOL_VERSION,
        "implementation": IMPLEMENTATION,
        "implementation_version": __version__,
        "duckdb_version": duckdb.__version__,
        "python_implementation": platform.python_implementation(),
        "python_version": platform.python_version(),
        "serializer_version": SERIALIZER_VERSION,
        "source_loader_policy_version": SOURCE_LOADER_POLICY_VERSION,
        "sql_policy_version": SQL_POLICY_VERSION,
    }
    h = _hasher(TRANSFORM_PROVIDER)
    h.update(canonical_json_as_given(identity))
    identity["provider_id"] = TRANSFORM_PROVIDER.identity(h)
    return identity


# ------------------------------------------------------------------ request

def _reject_duplicates(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError(f"duplicate JSON object member {key!r}")
        out[key] = value
    return out


def _no_constants(name):
    raise ValueError(f"{name} is not JSON")


def read_request() -> dict:
    raw = sys.stdin.buffer.read(REQUEST_LIMIT + 1)
    if len(raw) > REQUEST_LIMIT:
        raise Failure("INVALID_REQUEST", "transform provider request is too large",
                      "Send one request of at most 4 MiB.")
    try:
        request = json.loads(raw.decode("utf-8"), object_pairs_hook=_reject_duplicates,
                             parse_constant=_no_constants)
    except (UnicodeDecodeError, ValueError) as exc:
        raise Failure("INVALID_REQUEST", "transform provider request is not strict JSON",
                      "Send one UTF-8 JSON request object.") from exc
    if not isinstance(request, dict):
        raise Failure("INVALID_REQUEST", "transform provider request must be a JSON object",
                      "Send one UTF-8 JSON request object.")
    return request


def _require(obj: dict, key: str, kind):
    value = obj.get(key)
    if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
        raise Failure("INVALID_REQUEST", f"transform provider request member {key} is missing or invalid",
                      "Send a request that follows the provider protocol.")
    return value


def check_protocol(request: dict) -> None:
    if request.get("protocol") != PROTOCOL or request.get("protocol_version") != PROTOCOL_VERSION \
            or isinstance(request.get("protocol_version"), bool):
        raise Failure("PROTOCOL_MISMATCH", "transform provider request names another protocol",
                      f"Send a request of protocol {PROTOCOL} version {PROTOCOL_VERSION}.")


def read_limits(request: dict) -> dict:
    limits = _require(request, "limits", dict)
    out = {}
    for name in LIMIT_NAMES:
        value = _require(limits, name, int)
        if value < 0:
            raise Failure("INVALID_REQUEST", f"transform limit {name} is negative",
                          "Send the transform limits in force.")
        out[name] = value
    return out


# ------------------------------------------------------------------ sources

def _inside(directory: str, path: str) -> bool:
    return os.path.dirname(path) == directory


def verify_source(source: dict, sandbox: str) -> tuple[str, str, str]:
    alias = _require(source, "alias", str)
    path = _require(source, "path", str)
    fmt = _require(source, "format", str)
    content_id = _require(source, "content_id", str)
    size = _require(source, "bytes", int)
    if not ALIAS.match(alias) or fmt not in FORMATS or not os.path.isabs(path) or not _inside(sandbox, path):
        raise Failure("INVALID_REQUEST", f"transform source {alias!r} is not a staged sandbox input",
                      "Stage every input inside the transform sandbox.")
    drift = Failure("SOURCE_DRIFT", f"staged transform source {alias!r} does not match its identity",
                    "Stage the inputs again and rerun the transform.")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as exc:
        raise drift from exc
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise drift
        h = _hasher(TRANSFORM_SOURCE)
        total = 0
        while chunk := os.read(fd, HASH_CHUNK):
            total += len(chunk)
            h.update(chunk)
    finally:
        os.close(fd)
    if total != size or TRANSFORM_SOURCE.identity(h) != content_id:
        raise drift
    return alias, path, fmt


def sql_literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


_LINE_PARTS = re.compile(rb'"|\r\n|\r|\n')
_ENDINGS = {b"\r\n": "CRLF", b"\r": "CR", b"\n": "LF"}


def mixed_line_endings(path: str):
    """(line, ending, later line, other ending) where a CSV file's records
    first end in two ways (line breaks inside quoted fields aside), or None."""
    first = None
    line = 1
    quoted = False
    carry = b""
    with open(path, "rb") as f:
        while True:
            chunk = f.read(HASH_CHUNK)
            data = carry + chunk
            # A CR at the end may be the first half of a CRLF.
            carry = data[-1:] if chunk and data.endswith(b"\r") else b""
            for found in _LINE_PARTS.finditer(data, 0, len(data) - len(carry)):
                part = found.group()
                if part == b'"':
                    quoted = not quoted
                    continue
                if not quoted:
                    ending = _ENDINGS[part]
                    if first is None:
                        first = (line, ending)
                    elif ending != first[1]:
                        return first + (line, ending)
                line += 1
            if not chunk:
                return None


def mixed_endings_failure(alias: str, path: str):
    mixed = mixed_line_endings(path)
    if mixed is None:
        return None
    return Failure("SOURCE_LOAD_FAILED", f"transform source {alias!r} could not be loaded: its line endings are "
                   f"mixed (line {mixed[0]} ends in {mixed[1]}, line {mixed[2]} in {mixed[3]})",
                   "Give every line of the file the same ending (all LF or all CRLF), then plan the transform again.")


def load_failure(alias: str, path: str, fmt: str, exc: BaseException) -> Failure:
    """Why a source did not load, in the user's terms: a CSV file whose lines
    end in two ways says so; otherwise DuckDB's reason without the options it
    suggests (the provider sets them, not the user), the statement the
    provider wrote, or the path of the staged copy."""
    if fmt == "csv":
        mixed = mixed_endings_failure(alias, path)
        if mixed is not None:
            return mixed
    reason = str(exc).split("\nPossible fixes:", 1)[0].split("\n\nLINE ", 1)[0].strip()
    reason = reason.replace(f'file "{path}"', "the file").replace(path, "the file")
    return Failure("SOURCE_LOAD_FAILED", f"transform source {alias!r} could not be loaded: {reason}",
                   "Check that the input matches its declared format.")


def load_source(con, alias: str, path: str, fmt: str) -> None:
    if fmt == "csv":
        reader = f"read_csv({sql_literal(path)}, header = true, delim = ',', quote = '\"', escape = '\"', " \
                 f"all_varchar = true)"
    elif fmt == "jsonl":
        reader = f"read_json({sql_literal(path)}, format = 'newline_delimited', records = true)"
    else:
        reader = f"read_parquet({sql_literal(path)})"
    # CSV and Parquet are views: the query streams the staged file (verified
    # just before) instead of a copy held in DuckDB. JSON scans do not spill
    # under a join within the memory bound, so JSONL is still loaded.
    kind = "TABLE" if fmt == "jsonl" else "VIEW"
    con.execute(f'CREATE {kind} "{alias}" AS SELECT * FROM {reader}')


# ------------------------------------------------------------------ lifetime

class Lifeline:
    """Ends the provider from a daemon thread, even while DuckDB runs a
    query, once its parent is gone (the parent-death signal is lost when an
    interpreter wrapper stands between them) or its wall-time limit passed."""

    def __init__(self):
        self.parent = os.getppid()
        self.started = time.monotonic()
        self.deadline = None
        self.connection = None
        self.partial = None  # a candidate DuckDB is writing, removed on exit
        threading.Thread(target=self._watch, name="vostrel-provider-lifeline", daemon=True).start()

    def limit_wall_time(self, request: dict) -> None:
        limits = request.get("limits")
        seconds = limits.get("wall_time_seconds") if isinstance(limits, dict) else None
        if isinstance(seconds, int) and not isinstance(seconds, bool) and seconds >= 0:
            self.deadline = self.started + seconds

    def _watch(self) -> None:
        while True:
            time.sleep(LIFELINE_SECONDS)
            if os.getppid() != self.parent:
                if self.partial is not None:
                    _unlink(self.partial)
                os._exit(EXIT_PARENT_GONE)
            if self.deadline is not None and time.monotonic() >= self.deadline:
                connection = self.connection
                if connection is not None:
                    try:
                        connection.interrupt()
                    except Exception:
                        pass
                if self.partial is not None:
                    _unlink(self.partial)
                os._exit(EXIT_WALL_TIME)


LIFELINE: Lifeline | None = None


def temp_space_bytes(limits: dict) -> int:
    return min(TEMP_SPACE_FACTOR * (limits["source_bytes"] + limits["output_bytes"]), TEMP_SPACE_CAP)


def resource_failure(exc: BaseException) -> Failure | None:
    """A query that ran out of memory or temp space, wherever it was raised."""
    duckdb = sys.modules.get("duckdb")
    if duckdb is None or not isinstance(exc, duckdb.OutOfMemoryException):
        return None
    return query_failure(exc)


def query_failure(exc: BaseException) -> Failure:
    return Failure("QUERY_EXECUTION_FAILED", f"transform query failed: {exc}",
                   "Fix the query and plan the transform again.")


# ------------------------------------------------------------------ lockdown

def locked_connection(limits: dict, sandbox: str | None, temp_directory: str | None):
    duckdb = _duckdb()
    config = {
        "autoinstall_known_extensions": False,
        "autoload_known_extensions": False,
        "allow_unsigned_extensions": False,
        "allow_community_extensions": False,
        # One thread: the same query over the same inputs gives the same
        # floating-point results at plan and at apply.
        "threads": 1,
        "memory_limit": f"{limits['duckdb_memory_bytes']}B",
    }
    if temp_directory is not None:
        config["temp_directory"] = temp_directory
    con = duckdb.connect(":memory:", config=config)
    if LIFELINE is not None:
        LIFELINE.connection = con
    # Set after the connection opened: given with temp_directory at connect,
    # the bound is reported but not enforced.
    con.execute("SET max_temp_directory_size = ?", [f"{temp_space_bytes(limits)}B"])
    con.execute("SET enable_progress_bar = false")
    con.execute("SET allowed_directories = ?", [[sandbox + os.sep] if sandbox else []])
    con.execute("SET enable_external_access = false")
    return con


def single_select(con, sql: str):
    """The one SELECT statement of the text, read by DuckDB's own parser: the
    core's gate read the same text, and anything else is never run."""
    try:
        statements = con.extract_statements(sql)
    except Exception as exc:
        raise query_failure(exc) from exc
    if len(statements) != 1 or statements[0].type != _duckdb().StatementType.SELECT:
        raise Failure("QUERY_EXECUTION_FAILED", "transform SQL must be exactly one SELECT statement",
                      "Validate the SQL with transform-plan before executing it.")
    return statements[0]


def lock(con) -> None:
    con.execute("SET lock_configuration = true")


def lockdown_holds(con) -> bool:
    settings = con.execute(
        "SELECT current_setting('enable_external_access'), current_setting('lock_configuration'), "
        "current_setting('autoload_known_extensions'), current_setting('autoinstall_known_extensions'), "
        "current_setting('allow_unsigned_extensions'), current_setting('allow_community_extensions')"
    ).fetchone()
    if tuple(settings) != (False, True, False, False, False, False):
        return False
    try:
        con.execute("SET enable_external_access = true")
    except Exception:
        return True
    return False


# ------------------------------------------------------------------ output

def format_double(value: float) -> str:
    if value == 0:
        return "0"
    text = repr(value)
    if "e" not in text and "n" not in text:
        return text  # positional for 1e-4 <= |value| < 1e16, as wanted
    if not math.isfinite(value):
        raise Failure("QUERY_EXECUTION_FAILED", "transform output holds a non-finite double",
                      "Filter or replace NaN and infinite values in the query.")
    sign, digits, exponent = Decimal(text).as_tuple()
    ds = "".join(map(str, digits)).rstrip("0")
    exponent += len(digits) - len(ds)
    e = len(ds) - 1 + exponent
    minus = "-" if sign else ""
    if -5 <= e <= 15:
        if e >= 0:
            whole = ds[: e + 1].ljust(e + 1, "0")
            frac = ds[e + 1:] or "0"
        else:
            whole, frac = "0", "0" * (-e - 1) + ds
        return f"{minus}{whole}.{frac}"
    mantissa = ds[0] + ("." + ds[1:] if len(ds) > 1 else "")
    return f"{minus}{mantissa}e{'+' if e > 0 else '-'}{abs(e)}"


_encode_string = json.encoder.encode_basestring  # raw UTF-8, short escapes, \u00xx below 0x20


def _integer_encoder(low: int, high: int):
    def encode(value) -> str:
        if not low <= value <= high:
            raise Failure("QUERY_EXECUTION_FAILED", "transform output holds an integer out of range",
                          "Cast wide integers to a 64-bit type in the query.")
        return str(value)
    return encode


def _double(value) -> str:
    return format_double(float(value))


def _text(value) -> str:
    return _encode_string(value.isoformat() if hasattr(value, "isoformat") else str(value))


I64 = (-(1 << 63), (1 << 63) - 1)
U64 = (0, (1 << 64) - 1)
TYPES = {
    "BOOLEAN": ("boolean", lambda v: "true" if v else "false"),
    "TINYINT": ("integer", str), "SMALLINT": ("integer", str), "INTEGER": ("integer", str),
    "BIGINT": ("integer", str), "HUGEINT": ("integer", _integer_encoder(*I64)),
    "UTINYINT": ("unsigned_integer", str), "USMALLINT": ("unsigned_integer", str),
    "UINTEGER": ("unsigned_integer", str), "UBIGINT": ("unsigned_integer", str),
    "UHUGEINT": ("unsigned_integer", _integer_encoder(*U64)),
    "FLOAT": ("double", _double), "DOUBLE": ("double", _double), "DECIMAL": ("double", _double),
    "VARCHAR": ("string", _encode_string),
    "DATE": ("string", _text), "TIME": ("string", _text), "TIMESTAMP": ("string", _text),
    "TIMESTAMP WITH TIME ZONE": ("string", _text), "TIMESTAMP_S": ("string", _text),
    "TIMESTAMP_MS": ("string", _text), "TIMESTAMP_NS": ("string", _text), "UUID": ("string", _text),
}


def output_columns(description, limits: dict, id_field: str):
    if len(description) > limits["output_fields"]:
        raise Failure("OUTPUT_LIMIT_EXCEEDED",
                      f"transform output has {len(description)} fields > limit {limits['output_fields']} fields",
                      "Select fewer columns.",
                      limit_details("output_fields", len(description), False, limits["output_fields"], "fields"))
    schema, encoders, names = [], [], set()
    for column in description:
        name, type_name = column[0], str(column[1]).split("(")[0]
        if name in names:
            raise Failure("OUTPUT_SCHEMA_INVALID", f"transform output repeats the column {name!r}",
                          "Give every output column its own name.")
        names.add(name)
        if type_name not in TYPES:
            raise Failure("OUTPUT_SCHEMA_INVALID", f"transform output column {name!r} has unsupported type "
                          f"{str(column[1])}", "Cast the column to a boolean, integer, double or text type.")
        value_type, encoder = TYPES[type_name]
        schema.append({"name": name, "value_type": value_type, "nullable": True})
        encoders.append(encoder)
    if id_field not in names:
        raise Failure("OUTPUT_SCHEMA_INVALID", f"transform output has no column {id_field!r}",
                      "Select the configured ID field.")
    return schema, encoders


# The candidate is scratch: the core reads it while and after it is written
# and syncs its own canonical copy, so neither writer syncs it.
def write_candidate(cursor, schema, encoders, limits: dict, candidate_path: str) -> tuple[int, int]:
    order = sorted(range(len(schema)), key=lambda i: schema[i]["name"].encode("utf-8"))
    keys = [_encode_string(schema[i]["name"]) + ":" for i in order]
    columns = [(i, keys[n], encoders[i]) for n, i in enumerate(order)]
    fd = os.open(candidate_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    rows = size = 0
    batch_rows = max(1, limits["fetch_batch_rows"])
    with open(fd, "wb", buffering=WRITE_BUFFER) as out:
        while batch := cursor.fetchmany(batch_rows):
            lines = []
            for row in batch:
                rows += 1
                if rows > limits["output_rows"]:
                    unit = "row" if limits["output_rows"] == 1 else "rows"
                    raise Failure("OUTPUT_LIMIT_EXCEEDED",
                                  f"transform output contains at least {rows} rows > limit "
                                  f"{limits['output_rows']} {unit}", "Filter the query to fewer rows.",
                                  limit_details("output_rows", rows, True, limits["output_rows"], "rows"))
                lines.append("{" + ",".join(
                    key + ("null" if row[i] is None else encode(row[i])) for i, key, encode in columns) + "}\n")
            try:
                data = "".join(lines).encode("utf-8")
            except UnicodeEncodeError as exc:
                raise Failure("QUERY_EXECUTION_FAILED", "transform output text is not valid UTF-8",
                              "Select only valid text.") from exc
            size += len(data)
            if size > limits["output_bytes"]:
                raise Failure("OUTPUT_LIMIT_EXCEEDED",
                              f"canonical transform output is at least {size} bytes > limit "
                              f"{limits['output_bytes']} bytes", "Select fewer rows or smaller values.",
                              limit_details("output_bytes", size, True, limits["output_bytes"], "bytes"))
            out.write(data)
    return rows, size


# The same canonical rows, written by DuckDB itself: each row becomes one line
# of text in SQL and the CSV writer, with no quoting and a delimiter that
# never occurs in canonical JSON, writes the lines as they are. A value the
# SQL cannot render exactly (non-finite, out of range, a date Python sees
# differently) becomes a control character no canonical line holds; then, and
# whenever a limit is reached, the rows are written again by write_candidate,
# which gives every refusal its exact message.

UNRENDERED = "\x02"
VIEW = "_vostrel_output"  # never a source alias


def _sql_double_text(x: str) -> str:
    """format_double in SQL, for a finite nonzero DOUBLE x: DuckDB's text is
    Python's repr, so only the exponent form needs reshaping."""
    s = f"CAST({x} AS VARCHAR)"
    return (f"CASE WHEN {x} = 0 THEN '0' WHEN NOT contains({s}, 'e') THEN {s} "
            f"WHEN ends_with({s}, 'e-05') THEN CASE WHEN {x} < 0 THEN '-' ELSE '' END || '0.0000' || "
            f"replace(replace(split_part({s}, 'e', 1), '-', ''), '.', '') "
            f"ELSE replace(replace({s}, 'e-0', 'e-'), 'e+0', 'e+') END")


_SHORT_ESCAPES = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t", "\b": "\\b", "\f": "\\f"}


def _sql_string_text(c: str) -> str:
    """_encode_string in SQL: DuckDB's JSON text, unless it escapes something
    (its hex digits are upper case), then replacements in Python's form."""
    j = f"CAST(to_json({c}) AS VARCHAR)"
    exact = c
    for char in ["\\", '"'] + [chr(i) for i in range(0x20)]:
        escaped = _SHORT_ESCAPES.get(char, f"\\u{ord(char):04x}")
        exact = f"replace({exact}, chr({ord(char)}), {sql_literal(escaped)})"
    return f"CASE WHEN contains({j}, '\\') THEN '\"' || {exact} || '\"' ELSE {j} END"


def _sql_timestamp_text(c: str) -> str:
    t = f"CAST({c} AS TIMESTAMP)"
    return (f"'\"' || strftime({t}, '%Y-%m-%dT%H:%M:%S') || CASE WHEN microsecond({t}) % 1000000 = 0 THEN '' "
            f"ELSE '.' || strftime({t}, '%f') END || '\"'")


def _in_python_years(c: str) -> str:
    return f"isfinite({c}) AND year({c}) BETWEEN 1 AND 9999"


# (the condition under which SQL renders the value exactly, its text)
SQL_TEXT = {
    "BOOLEAN": lambda c: ("true", f"CAST({c} AS VARCHAR)"),
    "HUGEINT": lambda c: (f"{c} BETWEEN {I64[0]} AND {I64[1]}", f"CAST({c} AS VARCHAR)"),
    "UHUGEINT": lambda c: (f"{c} <= {U64[1]}", f"CAST({c} AS VARCHAR)"),
    "FLOAT": lambda c: (f"isfinite({c})", _sql_double_text(f"CAST({c} AS DOUBLE)")),
    "DOUBLE": lambda c: (f"isfinite({c})", _sql_double_text(c)),
    # Through its text: Python's float(Decimal) rounds once, a cast may twice.
    "DECIMAL": lambda c: ("true", _sql_double_text(f"CAST(CAST({c} AS VARCHAR) AS DOUBLE)")),
    "VARCHAR": lambda c: ("true", _sql_string_text(c)),
    "DATE": lambda c: (_in_python_years(c), f"'\"' || strftime({c}, '%Y-%m-%d') || '\"'"),
    "TIMESTAMP": lambda c: (_in_python_years(c), _sql_timestamp_text(c)),
    "TIMESTAMP_S": lambda c: (_in_python_years(c), _sql_timestamp_text(c)),
    "TIMESTAMP_MS": lambda c: (_in_python_years(c), _sql_timestamp_text(c)),
    "UUID": lambda c: ("true", f"'\"' || CAST({c} AS VARCHAR) || '\"'"),
}
for _name in ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT"):
    SQL_TEXT[_name] = lambda c: ("true", f"CAST({c} AS VARCHAR)")


def _unlink(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def write_candidate_in_duckdb(con, statement, parameters, limits: dict, id_field: str, candidate_path: str):
    """(schema, rows, bytes) once DuckDB wrote the canonical candidate, or
    None when write_candidate must write it (and give any refusal)."""
    try:
        relation = con.sql(statement, params=parameters)
        description = relation.description or []
        schema, _ = output_columns(description, limits, id_field)
    except Exception:
        return None
    type_names = [str(column[1]).split("(")[0] for column in description]
    if not all(name in SQL_TEXT for name in type_names):
        return None
    order = sorted(range(len(schema)), key=lambda i: schema[i]["name"].encode("utf-8"))
    parts = []
    for n, i in enumerate(order):
        column = f"c{i}"
        renders, text = SQL_TEXT[type_names[i]](column)
        key = ("{" if n == 0 else ",") + _encode_string(schema[i]["name"]) + ":"
        parts.append(f"{sql_literal(key)} || CASE WHEN {column} IS NULL THEN 'null' WHEN {renders} THEN {text} "
                     f"ELSE {sql_literal(UNRENDERED)} END")
    line = " || ".join(parts) + " || '}'"
    columns = ", ".join(f"c{i}" for i in range(len(schema)))
    # One row past the limit is enough to know it is passed.
    limit = f" LIMIT {limits['output_rows'] + 1}" if limits["output_rows"] < (1 << 62) else ""
    copy = (f"COPY (SELECT {line} FROM {VIEW} AS q({columns}){limit}) TO {sql_literal(candidate_path)} "
            f"(FORMAT csv, header false, quote '', delim {sql_literal(chr(1))}, use_tmp_file false)")
    fd = os.open(candidate_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    os.close(fd)
    if LIFELINE is not None:
        LIFELINE.partial = candidate_path
    try:
        relation.create_view(VIEW)
        rows = con.execute(copy).fetchone()[0]
        con.execute(f"DROP VIEW {VIEW}")
        fd = os.open(candidate_path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            size = os.fstat(fd).st_size
            exact = rows <= limits["output_rows"] and size <= limits["output_bytes"]
            while exact and (chunk := os.read(fd, HASH_CHUNK)):
                exact = UNRENDERED.encode() not in chunk
        finally:
            os.close(fd)
    except BaseException as exc:
        _unlink(candidate_path)
        if isinstance(exc, Exception):
            return None
        raise
    finally:
        if LIFELINE is not None:
            LIFELINE.partial = None
    if not exact:
        _unlink(candidate_path)
        return None
    return schema, rows, size


# ------------------------------------------------------------------ operations

def probe(request: dict) -> dict:
    check_protocol(request)
    limits = read_limits(request)
    identity = provider_identity()
    con = locked_connection(limits, None, None)
    try:
        lock(con)
        supported = lockdown_holds(con)
    finally:
        con.close()
    return {"protocol": PROTOCOL, "protocol_version": PROTOCOL_VERSION, "correlation_id": "probe", "status": "ok",
            "provider": identity, "lockdown_supported": supported}


def execute(request: dict) -> dict:
    check_protocol(request)
    correlation_id = _require(request, "correlation_id", str)
    limits = read_limits(request)
    identity = provider_identity()
    if request.get("expected_provider") != identity:
        raise Failure("PROVIDER_DRIFT", "the running provider is not the expected provider",
                      "Plan the transform again with the installed provider.")
    sql = _require(request, "sql", str)
    parameters = _require(request, "parameters", list)
    id_field = _require(request, "id_field", str)
    candidate_path = _require(request, "candidate_path", str)
    temp_directory = _require(request, "temp_directory", str)
    digest = _require(request, "ast_policy_digest", str)
    sources = _require(request, "sources", list)
    sandbox = os.path.dirname(candidate_path)
    if not os.path.isabs(candidate_path) or not os.path.isdir(temp_directory) or not sources:
        raise Failure("INVALID_REQUEST", "transform provider request paths are invalid",
                      "Name a candidate and a temp directory inside the transform sandbox.")
    sql_id = _hasher(TRANSFORM_SQL)
    sql_id.update(sql.encode("utf-8"))
    if TRANSFORM_SQL.identity(sql_id) != digest:
        raise Failure("INVALID_REQUEST", "transform SQL does not match its validated identity",
                      "Validate the SQL again before executing it.")
    staged = [verify_source(s if isinstance(s, dict) else {}, sandbox) for s in sources]

    con = locked_connection(limits, sandbox, temp_directory)
    try:
        statement = single_select(con, sql)
        for alias, path, fmt in staged:
            try:
                load_source(con, alias, path, fmt)
            except Failure:
                raise
            except Exception as exc:
                raise load_failure(alias, path, fmt, exc) from exc
        lock(con)
        if not lockdown_holds(con):
            raise Failure("PROVIDER_INCOMPATIBLE", "DuckDB did not accept the required lockdown",
                          "Install a DuckDB version that supports the lockdown settings.")
        try:
            schema, rows, size = run_query(con, statement, parameters, limits, id_field, candidate_path)
        except Exception as exc:
            # A CSV view is read while the query runs, its rows fetched: one
            # whose lines end in two ways fails either, and the source is
            # what to mend.
            if not isinstance(exc, Failure) or exc.code == "QUERY_EXECUTION_FAILED":
                for alias, path, fmt in staged:
                    mixed = mixed_endings_failure(alias, path) if fmt == "csv" else None
                    if mixed is not None:
                        raise mixed from exc
            raise
    finally:
        con.close()
    return {"protocol": PROTOCOL, "protocol_version": PROTOCOL_VERSION, "correlation_id": correlation_id,
            "status": "ok", "provider": identity, "schema": schema, "rows": rows, "bytes": size,
            "candidate_complete": True}


def run_query(con, statement, parameters, limits: dict, id_field: str, candidate_path: str):
    """(schema, rows, bytes) of the candidate the query wrote."""
    written = write_candidate_in_duckdb(con, statement, parameters, limits, id_field, candidate_path)
    if written is not None:
        return written
    try:
        cursor = con.execute(statement, parameters)
    except Exception as exc:
        raise query_failure(exc) from exc
    schema, encoders = output_columns(cursor.description or [], limits, id_field)
    try:
        rows, size = write_candidate(cursor, schema, encoders, limits, candidate_path)
    except BaseException:
        _unlink(candidate_path)
        raise
    return schema, rows, size


def error_answer(correlation_id: str, failure: Failure) -> dict:
    # The core shows the message as the error document's: cut as every one is.
    return {"protocol": PROTOCOL, "protocol_version": PROTOCOL_VERSION, "correlation_id": correlation_id,
            "status": "error", "error": {"code": failure.code, "message": cut_message(failure.message),
                                         "remediation": failure.remediation, "details": failure.details}}


def preload() -> None:
    """Imports DuckDB and BLAKE3 while the request is still to come: the core
    starts an execution's provider ahead of its request. A package that does
    not import is reported where it is needed, with its code."""
    import importlib

    for name in ("duckdb", "blake3"):
        try:
            importlib.import_module(name)
        except Exception:
            pass


def main() -> int:
    global LIFELINE
    LIFELINE = Lifeline()
    correlation_id = ""
    preload()
    try:
        request = read_request()
        LIFELINE.limit_wall_time(request)
        operation = request.get("operation")
        if isinstance(request.get("correlation_id"), str):
            correlation_id = request["correlation_id"]
        if operation == "probe":
            answer = probe(request)
        elif operation == "execute":
            answer = execute(request)
        else:
            raise Failure("INVALID_REQUEST", "transform provider operation is unknown",
                          "Send a probe or an execute request.")
        status = 0
    except Failure as failure:
        answer, status = error_answer(correlation_id, failure), 1
    except Exception as exc:  # an unexpected fault is still one error answer
        answer = error_answer(correlation_id, resource_failure(exc) or Failure(
            "PROVIDER_INTERNAL_ERROR", f"transform provider failed: {type(exc).__name__}",
            "Report the failure with the provider's diagnostic output."))
        status = 1
    sys.stdout.buffer.write(canonical_json_as_given(answer))
    sys.stdout.buffer.flush()
    return status


if __name__ == "__main__":
    # DuckDB imports pandas, where it is installed, to see whether a query
    # parameter is a data frame, and that import is most of a run's start-up.
    # No parameter this process binds ever is one, so it goes without.
    sys.modules.setdefault("pandas", None)
    exit_status = main()
    # The answer is out and every file closed: tearing down an interpreter
    # that loaded DuckDB would only keep the core waiting.
    sys.stderr.flush()
    os._exit(exit_status)
