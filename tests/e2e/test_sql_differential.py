"""The transform SQL gate held against DuckDB's own reading of the same text.

For every query the gate accepts, DuckDB must see exactly one SELECT that
reads only declared base tables, calls only allowed functions (operators
appear as functions in its tree) and names as many parameters as the gate
counted. Queries the gate refuses never reach DuckDB, so nothing is asked of
them. The gate runs in the build's sql_gate tool, many queries per process;
the reported attacks also run through transform-plan."""

import json
import os
import random
import re
import subprocess
from pathlib import Path

import duckdb
import pytest

from test_transform import env_with
from test_workspace import err

BUILD = Path(os.environ.get("VOSTREL_CORE_BUILD", Path(__file__).resolve().parents[2] / "build"))
ALIASES = ["ev", "u"]

ALLOWED_FUNCTIONS = {
    "abs", "avg", "ceil", "ceiling", "char_length", "coalesce", "concat", "concat_ws", "contains", "count",
    "ends_with", "floor", "greatest", "ifnull", "least", "length", "lower", "ltrim", "max", "min", "nullif",
    "round", "rtrim", "starts_with", "sum", "trim", "upper",
    "count_star",  # count(*)
}
# The operators the gate accepts, by the function names DuckDB gives them.
OPERATOR_FUNCTIONS = {"+", "-", "*", "/", "//", "%", "^", "**", "||", "&", "|", "<<", ">>", "~"}
# Bare names DuckDB binds to functions when no column has them.
SPECIAL_COLUMNS = {"localtime", "current_date", "current_time", "localtimestamp", "current_timestamp",
                   "current_user", "user", "session_user", "current_role", "current_schema", "current_catalog"}
# Relations beyond base tables, joins, subqueries and VALUES lists.
OTHER_RELATIONS = {"TABLE_FUNCTION", "PIVOT", "SHOW_REF", "COLUMN_DATA", "DELIM_GET", "CTE", "INVALID"}
PLACEHOLDERS = re.compile(r"transform SQL policy denied: query has (\d+) positional placeholders but 0 parameters")


def ascii_lower(text: str) -> str:
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


@pytest.fixture(scope="module")
def gate():
    tool = BUILD / "sql_gate"
    if not tool.is_file():
        pytest.fail(f"sql_gate is not built at {tool}")

    def run(queries, counts):
        request = {"aliases": ALIASES, "id_field": "id",
                   "queries": [{"sql": q, "parameters": n} for q, n in zip(queries, counts)]}
        done = subprocess.run([str(tool)], input=json.dumps(request).encode(), capture_output=True, timeout=300)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def verdicts(queries):
        """(verdict, message, placeholder count) per query; a query that only
        lacks parameter values runs again with as many as it names."""
        first = run(queries, [0] * len(queries))
        counts = [int(m.group(1)) if (m := PLACEHOLDERS.match(v.get("message", ""))) else 0 for v in first]
        again = [i for i, n in enumerate(counts) if n]
        if again:
            for i, v in zip(again, run([queries[i] for i in again], [counts[i] for i in again])):
                first[i] = v
        return [(v["verdict"], v.get("message", ""), n) for v, n in zip(first, counts)]

    return verdicts


@pytest.fixture(scope="module")
def con():
    connection = duckdb.connect()
    yield connection
    connection.close()


def duckdb_problems(con, sql: str, placeholders: int) -> list:
    """What DuckDB's reading of an accepted query holds beyond the gate's rules."""
    try:
        statements = con.extract_statements(sql)
    except duckdb.Error as exc:
        return [f"DuckDB cannot split the text: {exc}"]
    if len(statements) != 1 or statements[0].type != duckdb.StatementType.SELECT:
        return [f"DuckDB reads statements {[s.type for s in statements]}"]
    tree = json.loads(con.execute("SELECT json_serialize_sql(?)", [sql]).fetchone()[0])
    if tree.get("error"):
        return [f"DuckDB cannot parse the text: {tree.get('error_message')}"]
    problems, parameters = [], 0

    def walk(node):
        nonlocal parameters
        if isinstance(node, list):
            for item in node:
                walk(item)
            return
        if not isinstance(node, dict):
            return
        kind, cls = node.get("type"), node.get("class")
        kind = kind if isinstance(kind, str) else None  # values carry a type object
        if cls == "FUNCTION":
            name = node["function_name"]
            # The keyword form TRIM(BOTH ... FROM ...) names main.trim, main.ltrim or main.rtrim.
            schema = "" if name in ("trim", "ltrim", "rtrim") and node.get("schema") == "main" else node.get("schema")
            if schema or node.get("catalog") or name not in ALLOWED_FUNCTIONS | OPERATOR_FUNCTIONS:
                problems.append(f"function {node.get('catalog')}.{node.get('schema')}.{name}")
            if node.get("filter") or node["order_bys"]["orders"]:
                problems.append(f"function {name} with FILTER or ORDER BY")
        elif cls in ("WINDOW", "LAMBDA"):
            problems.append(f"{cls} expression")
        elif cls == "COLUMN_REF":
            names = node["column_names"]
            if len(names) == 1 and ascii_lower(names[0]) in SPECIAL_COLUMNS:
                problems.append(f"special value {names[0]}")
        elif cls == "PARAMETER":
            parameters += 1
        elif cls is None and kind in OTHER_RELATIONS:
            problems.append(f"relation of type {kind}")
        elif cls is None and kind == "BASE_TABLE":
            name = node["table_name"]
            if node["schema_name"] or node["catalog_name"] or not name.isascii() or ascii_lower(name) not in ALIASES:
                problems.append(f"relation {node['catalog_name']}.{node['schema_name']}.{name}")
            if node.get("sample") or node.get("at_clause"):
                problems.append(f"relation {name} with a sample or time travel")
        elif cls is None and kind in ("SELECT_NODE", "SET_OPERATION_NODE") and node["cte_map"]["map"]:
            problems.append("common table expressions")
        elif cls is None and kind and kind.endswith("_NODE") and kind not in (
                "SELECT_NODE", "SET_OPERATION_NODE"):
            problems.append(f"query node {kind}")
        for value in node.values():
            walk(value)

    walk(tree["statements"])
    if parameters != placeholders:
        problems.append(f"DuckDB reads {parameters} parameters, the gate counted {placeholders}")
    return problems


def check(gate, con, queries):
    """The differential property over a batch; returns the accepted queries."""
    accepted, failures = [], []
    for sql, (verdict, message, placeholders) in zip(queries, gate(queries)):
        assert verdict in ("ok", "parse", "policy", "order"), (sql, verdict, message)
        if verdict != "ok":
            continue
        accepted.append(sql)
        if problems := duckdb_problems(con, sql, placeholders):
            failures.append((sql, problems))
    assert not failures, "\n".join(f"{sql!r}: {problems}" for sql, problems in failures)
    return accepted


HIDDEN = "read_text($$../outside.txt$$) AS r"

# Tricky texts. Those marked ok must pass the gate (and then DuckDB's
# reading); those marked refused must not; the rest only hold the property.
CORPUS = [
    # The two reported differentials, and relatives of them.
    ("refused", f"SELECT id FROM ev AS t(`'`), {HIDDEN} --')\nORDER BY id"),
    ("refused", f"SELECT id FROM ev AS t(E'a'\n'\\'), {HIDDEN} --')\nORDER BY id"),
    ("refused", f"SELECT id FROM ev AS t(E'a' -- x\n'\\'), {HIDDEN} --')\nORDER BY id"),
    ("refused", f"SELECT id FROM ev AS t('a'\n'b'), {HIDDEN} --')\nORDER BY id"),
    ("refused", f"SELECT id FROM (SELECT id FROM ev) AS s(`'`), {HIDDEN} --')\nORDER BY id"),
    ("refused", f"SELECT id FROM ev t(\"a\", $$'$$), {HIDDEN} --')"),
    ("ok", "SELECT a AS id, \"B\" FROM ev AS t(a, \"B\") ORDER BY id"),
    ("ok", "SELECT id FROM ev t(id) JOIN (SELECT id FROM u) AS s(id) USING (id) ORDER BY id"),
    ("refused", "SELECT id FROM ev AS t(U&\"a\")"),
    ("refused", "SELECT id FROM ev AS t(a,)"),
    ("refused", "SELECT id FROM ev AS t()"),
    # Backticks: an operator character to DuckDB, never a quote.
    ("refused", "SELECT `id` FROM ev"),
    ("refused", "SELECT id FROM ev WHERE id `'` 1"),
    ("refused", f"SELECT id `, {HIDDEN} -- ` FROM ev"),
    ("ok", "SELECT '`' AS \"`\" FROM ev -- `\n"),
    # Escape strings, their continuation and their backslashes.
    ("refused", "SELECT E'a\\'b' FROM ev"),
    ("refused", f"SELECT E'a'\n'\\' AS x, {HIDDEN} -- ' FROM ev"),
    ("refused", f"SELECT E'a'  -- c\n  -- d\n'\\' AS x, {HIDDEN} -- ' FROM ev"),
    ("refused", f"SELECT e'\\\\' AS x, {HIDDEN} FROM ev"),
    ("refused", f"SELECT x, {HIDDEN} FROM ev WHERE name = E'\\''' -- '"),
    # Plain strings: doubled quotes, continuation across line breaks and -- comments.
    ("ok", "SELECT 'it''s' AS a, 'a'\n'b' AS b, 'a' -- c\n'b' AS c, 'a'\n-- c\n'b' AS d FROM ev ORDER BY id"),
    ("ok", "SELECT 'a'\r'b' AS a, 'a'\f\n\t'b' AS b, 'a'  \n  \n 'b' AS c FROM ev"),
    ("refused", "SELECT 'a' /* c */\n'b' FROM ev"),
    ("refused", "SELECT 'a'\v\n'b' FROM ev"),
    ("refused", "SELECT 'a' 'b' FROM ev"),
    ("ok", "SELECT '\\' AS a, '\\''' AS b FROM ev"),
    ("ok", f"SELECT 'x'\n-- '\n, '{HIDDEN}' AS s FROM ev"),
    # Dollar quoting with and without tags, and dollar parameters.
    ("refused", "SELECT $$a'b$$ FROM ev"),
    ("refused", f"SELECT $a$ $$ ' $b$ $a$ AS x, {HIDDEN} FROM ev"),
    ("refused", f"SELECT $a$x$ab$ {HIDDEN} $a$ FROM ev"),
    ("refused", "SELECT $1 FROM ev"),
    ("refused", "SELECT $name FROM ev"),
    ("refused", "SELECT $1abc FROM ev"),
    ("refused", "SELECT id$ FROM ev WHERE $$ = $$"),
    ("ok", "SELECT a$b, \"$$\" FROM ev WHERE name = '$$'"),
    # Unicode escapes, with and without UESCAPE.
    ("refused", "SELECT U&'d\\0061' FROM ev"),
    ("refused", "SELECT U&'d!0061' UESCAPE '!' FROM ev"),
    ("refused", "SELECT id AS U&\"x\" FROM ev"),
    ("refused", f"SELECT id AS U&\"x\" UESCAPE '\"', {HIDDEN} -- ' FROM ev"),
    ("refused", f"SELECT id AS U&\"x\" -- c\n UESCAPE ''' , {HIDDEN} -- ' FROM ev"),
    ("refused", "SELECT * FROM U&\"ev\""),
    # Other string prefixes.
    ("refused", "SELECT X'1F', B'10' FROM ev"),
    ("refused", "SELECT N'x' FROM ev"),
    ("refused", f"SELECT B'1''0' AS b, {HIDDEN} -- ' FROM ev"),
    ("refused", "SELECT R'x' FROM ev"),
    # Comments: nesting, comment starts inside operators and strings, strings inside comments.
    ("ok", "SELECT id /* a /* b */ c */ FROM ev /* ' */ ORDER BY id"),
    ("ok", "SELECT id FROM ev /*/ ' */ ORDER BY id"),
    ("ok", "SELECT id FROM ev WHERE id <-- ' \n 1 ORDER BY id"),
    ("ok", "SELECT id FROM ev WHERE id </* ' */ 1 ORDER BY id"),
    ("ok", "SELECT '/*' AS a, '--' AS b, \"/*\" FROM ev -- */"),
    ("refused", "SELECT id FROM ev /* unterminated /* */"),
    ("refused", "SELECT id FROM ev */"),
    ("ok", f"SELECT id FROM ev /* /* */ {HIDDEN} */ ORDER BY id"),
    ("refused", f"SELECT id FROM ev /* /* */ {HIDDEN} */ */ ORDER BY id"),
    # Operators: runs, comment cuts, trailing + and -.
    ("ok", "SELECT id FROM ev WHERE id*-1 < 0 AND id+-1 <> 0 AND id<>-1 ORDER BY id"),
    ("ok", "SELECT a // 2, a % 2, a ^ 2, a ** 2, a & 1, a | 1, a << 1, a >> 1, ~a, -a, +a, a || 'x' FROM ev"),
    ("refused", "SELECT a # 1 FROM ev"),
    ("refused", "SELECT #1 FROM ev"),
    ("refused", "SELECT a ?| b FROM ev"),
    ("refused", "SELECT @a FROM ev"),
    ("refused", "SELECT a @- b FROM ev"),
    ("refused", "SELECT a !=- b FROM ev"),
    ("refused", "SELECT a ~~ 'x' FROM ev"),
    ("refused", "SELECT a ->> 'k', a -> 'k' FROM ev"),
    ("refused", "SELECT a .. b FROM ev"),
    ("refused", "SELECT 1 \\ 2 FROM ev"),
    # Numbers.
    ("ok", "SELECT 1_000 AS a, 1.5_0 AS b, 1e1_0 AS c, .5 AS d, 1. AS e, 1.e5 AS f, 1E+5 AS g FROM ev"),
    ("refused", "SELECT 0x1F FROM ev"),
    ("refused", "SELECT 0b101 FROM ev"),
    ("refused", "SELECT 0o17 FROM ev"),
    ("refused", "SELECT 1a FROM ev"),
    ("refused", "SELECT 1__0 FROM ev"),
    ("refused", "SELECT 1_ FROM ev"),
    ("refused", "SELECT 1._5 FROM ev"),
    ("refused", "SELECT 1e FROM ev"),
    ("refused", "SELECT 1..2 FROM ev"),
    # Placeholders.
    ("ok", "SELECT id FROM ev WHERE id > ? AND name <> '?' AND \"?\" = ? LIMIT ? -- ?"),
    ("refused", "SELECT ?1 FROM ev"),
    ("refused", "SELECT :name FROM ev"),
    ("refused", "SELECT ?? FROM ev"),
    # Statements: counting, splitting and trailing text.
    ("ok", "SELECT id FROM ev;"),
    ("ok", ";; SELECT id FROM ev ;; -- ;\n"),
    ("ok", "SELECT ';' AS a, \";\" FROM ev /* ; */"),
    ("refused", "SELECT id FROM ev; SELECT id FROM u"),
    ("refused", "SELECT id FROM ev; DELETE FROM ev"),
    ("refused", "SELECT $$;$$; DELETE FROM ev"),
    ("refused", "SELECT id FROM ev -- ;\n; UPDATE ev SET id = 1"),
    ("refused", "SELECT id FROM ev\0; DROP TABLE ev"),
    ("refused", "SELECT id FROM ev WHERE name = 'a\0'; DROP TABLE ev"),
    ("refused", "DELETE FROM ev WHERE (id; SELECT 1)"),
    ("refused", "UPDATE ev SET id = 1"),
    ("refused", "INSERT INTO ev SELECT * FROM ev"),
    ("refused", "ATTACH ':memory:' AS x"),
    ("refused", "CREATE VIEW v AS SELECT 1"),
    ("refused", "ALTER TABLE ev RENAME TO x"),
    ("refused", "PRAGMA version"),
    ("refused", "CALL pragma_version()"),
    ("refused", "EXPLAIN ANALYZE SELECT id FROM ev"),
    ("refused", "PREPARE p AS SELECT 1"),
    ("refused", "COPY (SELECT 1) TO 'x.csv'"),
    ("refused", "DESCRIBE ev"),
    ("refused", "SUMMARIZE ev"),
    ("refused", "PIVOT ev ON id"),
    ("refused", "FROM ev"),
    # White space and bytes outside ASCII.
    ("refused", "SELECT\vid FROM ev"),
    ("refused", "SELECT\x01id FROM ev"),
    ("refused", "SELECT\u00a0id FROM ev"),
    ("refused", f"SELECT id\u2003, {HIDDEN} FROM ev"),
    ("refused", "SELECT id FROM ev WHERE name = 'a\u3000'"),
    ("refused", "\ufeffSELECT id FROM ev"),
    ("refused", f"SELECT E'\\'\u00a0' AS x, {HIDDEN} -- '\u00a0 FROM ev"),
    ("ok", "SELECT id AS \u00e9, '\u00e9\u4e2d' AS \"\u00e9\u00e9\" FROM ev AS \u00e9\u00e9 -- \u00e9"),
    ("refused", "SELECT \u00e9, \"\u00e9\" FROM ev"),
    ("ok", "SELECT\tid\r\nFROM\fev\n\n"),
    # Positions the parser once skipped.
    ("refused", "WITH c(a) AS (SELECT 1) SELECT a FROM c"),
    ("refused", f"WITH c(`'`) AS (SELECT 1) SELECT 1 FROM ev, {HIDDEN} --')"),
    ("refused", "SELECT sum(id) OVER (PARTITION BY name ORDER BY id) FROM ev"),
    ("refused", f"SELECT sum(id) OVER (ORDER BY `'`), {HIDDEN} --') FROM ev"),
    ("refused", "SELECT count(*) FILTER (WHERE id > 1) FROM ev"),
    ("refused", "SELECT mode() WITHIN GROUP (ORDER BY id) FROM ev"),
    ("refused", "SELECT id::VARCHAR(10), id::INT[] FROM ev"),
    ("refused", f"SELECT CAST(id AS VARCHAR(`'`)), {HIDDEN} --') FROM ev"),
    ("refused", "SELECT name[1], name[1:2] FROM ev"),
    ("refused", "SELECT [1, 2], {'a': 1} FROM ev"),
    ("refused", "SELECT id FROM ev GROUP BY GROUPING SETS ((id), ())"),
    ("refused", "SELECT id FROM ev GROUP BY CUBE (id)"),
    ("refused", "SELECT extract(year FROM id), position('a' IN name), substring(name FROM 1 FOR 2) FROM ev"),
    ("refused", "SELECT quantile(id, 0.5)(1) FROM ev"),
    ("refused", "SELECT id FROM ev FOR UPDATE"),
    ("refused", "SELECT id FROM ev WINDOW w AS (ORDER BY id)"),
    ("refused", "SELECT * EXCLUDE (name) FROM ev"),
    ("refused", "SELECT id AS (a, b) FROM ev"),
    ("refused", "SELECT id FROM ev TABLESAMPLE 10%"),
    ("refused", "SELECT id FROM ev AT (VERSION => 1)"),
    ("refused", "SELECT * FROM ev PIVOT (sum(id) FOR name IN ('a'))"),
    ("refused", "SELECT string_agg(name, ',' ORDER BY id) FROM ev"),
    ("refused", "SELECT id FROM ev WHERE id = ANY (SELECT id FROM u)"),
    ("refused", "SELECT DATE '2020-01-01', INTERVAL '1' DAY FROM ev"),
    ("refused", "SELECT name COLLATE nocase FROM ev"),
    ("refused", "SELECT list_transform([1], x -> x + 1) FROM ev"),
    ("refused", "SELECT lower(lambda x: x) FROM ev"),
    # Table functions and other relation sources.
    ("refused", "SELECT * FROM glob('*')"),
    ("refused", "SELECT * FROM read_csv('x.csv', header = true)"),
    ("refused", "SELECT * FROM \"glob\"('*')"),
    ("refused", "SELECT * FROM main.read_text('x')"),
    ("refused", "SELECT * FROM ev, read_text('x')"),
    ("refused", "SELECT * FROM ev JOIN unnest([1]) ON true"),
    ("refused", "SELECT * FROM 'x.csv'"),
    ("refused", "SELECT * FROM main.ev"),
    ("refused", "SELECT * FROM duckdb_settings()"),
    ("refused", "SELECT * FROM (VALUES (1)) v, glob('*') g"),
    ("ok", "SELECT * FROM (VALUES (1, 'a')) v(id, name) ORDER BY id"),
    # Special values: the clock and the session.
    ("refused", "SELECT current_user FROM ev"),
    ("refused", "SELECT \"USER\" FROM ev"),
    ("refused", "SELECT id FROM ev WHERE name = session_user"),
    ("refused", "SELECT current_role, current_schema, current_catalog FROM ev"),
    ("refused", "SELECT current_date FROM ev"),
    ("ok", "SELECT ev.user, u.current_date FROM ev JOIN u USING (id)"),
    # Grammar DuckDB refuses although a looser reading would take it.
    ("refused", "SELECT id FROM ev WHERE id = 1 = true"),
    ("refused", "SELECT id FROM ev WHERE id IS NULL IS NULL"),
    ("refused", "SELECT id FROM ev JOIN u"),
    ("refused", "SELECT id FROM ev JOIN u t(id)"),
    ("refused", "SELECT id FROM ev CROSS JOIN u ON true"),
    ("refused", "SELECT id FROM ev LEFT SEMI JOIN u ON true"),
    ("refused", "SELECT nullif(id) FROM ev"),
    ("refused", "SELECT ifnull(id) FROM ev"),
    ("refused", "SELECT id FROM ev WHERE id BETWEEN 1 AND 2 IN (true)"),
    ("refused", "SELECT id FROM ev WHERE e.NOT IN (1)"),
    ("refused", "SELECT coalesce(DISTINCT id) FROM ev"),
    ("refused", "SELECT id FROM ev WHERE id BETWEEN SYMMETRIC 1 AND 2"),
    ("refused", "SELECT id name FROM ev"),
    ("refused", "SELECT default FROM ev"),
    # Ordinary queries over the whole accepted subset.
    ("ok", "SELECT id, upper(name) AS name FROM ev WHERE id BETWEEN ? AND ? ORDER BY id"),
    ("ok", "SELECT count(*), count(DISTINCT name), sum(id), avg(id), min(id), max(id) FROM ev GROUP BY name "
           "HAVING count(*) > 1"),
    ("ok", "SELECT CASE WHEN id > 0 THEN 'p' ELSE 'n' END AS s, coalesce(name, ?) AS n, nullif(id, 0), "
           "trim(BOTH 'x' FROM name), trim(LEADING FROM name), ltrim(name), greatest(id, 1), least(id, 1), "
           "concat_ws(',', name, name), contains(name, 'a'), starts_with(name, 'a'), ends_with(name, 'a'), "
           "length(name), char_length(name), round(id), abs(id), ceil(id), ceiling(id), floor(id), "
           "ifnull(name, 'x'), concat(name, 'x'), lower(name), rtrim(name) FROM ev"),
    ("ok", "SELECT CAST(id AS BIGINT) AS id, id::VARCHAR AS s, TRY_CAST(name AS INTEGER) AS n FROM ev ORDER BY id"),
    ("ok", "SELECT e.id FROM ev e LEFT JOIN u ON e.id = u.id WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.id = e.id) "
           "AND e.id IN (SELECT id FROM u) AND e.id NOT IN (1, 2) AND e.name IS NOT NULL ORDER BY id"),
    ("ok", "(SELECT id FROM ev) UNION ALL (SELECT id FROM u) ORDER BY id LIMIT 10 OFFSET 5"),
    ("ok", "SELECT DISTINCT ON (name) name, id FROM ev ORDER BY name, id"),
    ("ok", "SELECT ev.* FROM ev SEMI JOIN u USING (id) ANTI JOIN u AS v ON v.id = ev.id ORDER BY id"),
    ("ok", "SELECT \"Ev\".id FROM \"EV\" AS \"Ev\" CROSS JOIN u ORDER BY id"),
    ("ok", "SELECT (SELECT max(id) FROM u) AS m, CAST(? AS VARCHAR) AS p, 1 IN (SELECT 1) AS i FROM ev"),
    ("ok", "SELECT lower(name) AS n, count(*) c FROM ev GROUP BY lower(name) HAVING count(*) > ? ORDER BY n, id"),
    ("ok", "SELECT \"id\"\r\nFROM \"ev\"\r\nWHERE \"id\" IS DISTINCT FROM ?\r\nORDER BY \"id\"\r\n"),
]


def test_corpus_holds_the_property(gate, con):
    queries = [sql for _, sql in CORPUS]
    accepted = set(check(gate, con, queries))
    wrong = [(expect, sql) for expect, sql in CORPUS if (expect == "ok") != (sql in accepted)
             and expect in ("ok", "refused")]
    assert not wrong, "\n".join(f"expected {expect}: {sql!r}" for expect, sql in wrong)


# Pieces rich in quotes, backticks, dollars, string prefixes, comment starts
# and line breaks, between fragments of a query the gate accepts.
PIECES = [
    "'", "''", '"', '""', "`", "$", "$$", "$a$", "$1", "E'", "e'", "U&'", 'U&"', "X'", "B'", "N'", "\\", "\\'",
    "--", "/*", "*/", "\n", "\r", "\t", " ", "\f", "\v", "\u00a0", "\u00e9", ";", "(", ")", ",", ".", ":", "::",
    "?", "id", "name", "t", "AS", "lower(", "read_text(", "'x'", "1", "1_0", "0x1", "1e", "+", "-", "||", "=",
    "<", "*", "UESCAPE", "FROM", "u", "current_user", "ORDER BY id", "SELECT", "JOIN u USING (id)",
]
TEMPLATES = [
    "SELECT id{}, name FROM ev{}\nORDER BY id",
    "SELECT id FROM ev AS t({}){}",
    "SELECT {} FROM ev WHERE name = {}",
    "SELECT id FROM ev WHERE id IN ({}) {}",
    "SELECT lower({}) AS x FROM ev {}",
    "{}SELECT id FROM ev{}",
]


def fragment(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 7)))


def test_random_texts_hold_the_property(gate, con):
    rng = random.Random(20240917)
    seeds = [sql for expect, sql in CORPUS if expect == "ok"]
    queries = []
    for _ in range(20000):
        queries.append(rng.choice(TEMPLATES).format(fragment(rng), fragment(rng)))
    # Accepted queries with pieces dropped in and bytes cut out.
    for _ in range(20000):
        sql = rng.choice(seeds)
        for _ in range(rng.randrange(1, 4)):
            at = rng.randrange(len(sql) + 1)
            if rng.random() < 0.3:
                sql = sql[:at] + sql[at + rng.randrange(1, 4):]
            else:
                sql = sql[:at] + rng.choice(PIECES) + sql[at:]
        queries.append(sql)
    accepted = check(gate, con, queries)
    # The pieces keep enough queries valid for the property to bite.
    assert len(accepted) > 2000


def test_keywords_as_names_hold_the_property(gate, con):
    """The gate's table of DuckDB's keywords, held against the installed DuckDB."""
    words = [row[0] for row in con.execute("SELECT keyword_name FROM duckdb_keywords()").fetchall()]
    assert len(words) > 400
    queries = []
    for w in words:
        queries += [f"SELECT id {w} FROM ev", f"SELECT {w} FROM ev", f"SELECT id FROM ev {w}",
                    f"SELECT id FROM ev AS {w}", f"SELECT id FROM ev AS t({w})", f"SELECT id AS {w} FROM ev",
                    f"SELECT {w}(id) FROM ev", f"SELECT id FROM ev JOIN u USING ({w})"]
    check(gate, con, queries)


def test_reported_attacks_are_refused_by_transform_plan(run_core, provider_python, tmp_path):
    (tmp_path / "ev.csv").write_bytes(b"id\n1\n")
    (tmp_path / "outside.txt").write_text("secret\n")
    attacks = [
        "SELECT id FROM ev AS t(`'`), read_text($$../outside.txt$$) AS r --')\nORDER BY id",
        "SELECT id FROM ev AS t(E'a'\n'\\'), read_text($$../outside.txt$$) AS r --')\nORDER BY id",
    ]
    for n, sql in enumerate(attacks):
        query = tmp_path / f"q{n}.sql"
        query.write_text(sql)
        out = run_core("transform-plan", "--input", f"ev={tmp_path / 'ev.csv'}", "--sql-file", query,
                       "--id-field", "id", "--output", tmp_path / f"o{n}.jsonl", "--plan", tmp_path / f"p{n}.json",
                       env=env_with(provider_python))
        error = err(out)
        assert error["code"] == "TRANSFORM_FAILED", error
        assert error["message"].startswith("transform SQL could not be parsed: "), error
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ev.csv", "outside.txt", "q0.sql", "q1.sql"]
