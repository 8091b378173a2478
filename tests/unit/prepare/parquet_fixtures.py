"""Writes Parquet fixtures and, beside each, what reading it must give.

pyarrow writes the files and reads them back as the reference; a few files
are put together by hand (a small Thrift compact encoder below) where pyarrow
cannot write what is needed: crafted budgets, legacy LZ4 framing, gzip pages
of several members, values out of range, broken metadata. Level sections that
pyarrow leaves out are put into its pages by the end-to-end tests' page
rewriter.

Each X.parquet gets X.expected: line 1 the header list as JSON (or null when
the file fails before it), one JSON line per row, and a last line
"!<message>" when reading must fail with that message.
"""
import datetime
import decimal
import gzip
import json
import math
import struct
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
import parquet_pages  # noqa: E402

OUT = Path(sys.argv[1])
N = 700


# ------------------------------------------------------------ rendering

def fmt_float(x):
    x = float(x)
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    sign, digits, exp = decimal.Decimal(repr(x)).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    e = len(digits) - 1 + exp
    s = "".join(map(str, digits))
    if -5 <= e <= 15:
        if e >= 0:
            whole = s[: e + 1].ljust(e + 1, "0")
            text = whole + "." + (s[e + 1:] or "0")
        else:
            text = "0." + "0" * (-e - 1) + s
    else:
        text = s[0] + ("." + s[1:] if len(s) > 1 else "") + ("e+" if e >= 0 else "e-") + str(abs(e))
    return ("-" if sign else "") + text


def civil(days):
    d = datetime.date(1970, 1, 1) + datetime.timedelta(days=days)
    return f"{d.year:04d}-{d.month:02d}-{d.day:02d}"


def ts_text(value, per_second, digits):
    seconds, fraction = divmod(value, per_second)
    day, sod = divmod(seconds, 86400)
    return f"{civil(day)} {sod // 3600:02d}:{sod // 60 % 60:02d}:{sod % 60:02d}.{fraction:0{digits}d} +00:00"


def render_value(v, arrow_type):
    if v is None:
        return "null"
    if pa.types.is_boolean(arrow_type):
        return "true" if v else "false"
    if pa.types.is_integer(arrow_type):
        return str(v)
    if pa.types.is_floating(arrow_type):
        return fmt_float(v)
    if pa.types.is_decimal(arrow_type):
        return json.dumps(format(v, "f"))
    if pa.types.is_date32(arrow_type):
        return json.dumps(civil(v))
    if pa.types.is_time(arrow_type):
        per, digits = (1000, 3) if arrow_type.unit == "ms" else (1000000, 6)
        return json.dumps(f"{v // per // 3600:02d}:{v // per // 60 % 60:02d}:{v // per % 60:02d}.{v % per:0{digits}d}")
    if pa.types.is_timestamp(arrow_type):
        if arrow_type.unit == "ns":  # written as INT96: milliseconds
            return json.dumps(ts_text(v // 1000000, 1000, 3))
        per, digits = (1000, 3) if arrow_type.unit == "ms" else (1000000, 6)
        return json.dumps(ts_text(v, per, digits))
    if pa.types.is_string(arrow_type):
        return json.dumps(v, ensure_ascii=False)
    if pa.types.is_null(arrow_type):
        return "null"
    raise TypeError(arrow_type)


def raw_values(column):
    """Python values with temporal types as their integers."""
    t = column.type
    if pa.types.is_date32(t):
        return column.cast(pa.int32()).to_pylist()
    if pa.types.is_time32(t):
        return column.cast(pa.int32()).to_pylist()
    if pa.types.is_time64(t) or pa.types.is_timestamp(t):
        return column.cast(pa.int64()).to_pylist()
    if pa.types.is_float16(t):
        return [None if v is None else float(v) for v in column.to_pylist()]
    return column.to_pylist()


def expect_from_pyarrow(path):
    table = pq.read_table(path)
    names = table.column_names
    columns = [raw_values(table.column(i).combine_chunks()) for i in range(len(names))]
    types = [f.type for f in table.schema]
    lines = [json.dumps(names, ensure_ascii=False)]
    for r in range(table.num_rows):
        members = sorted(range(len(names)), key=lambda i: names[i].encode())
        lines.append("{" + ",".join(json.dumps(names[i], ensure_ascii=False) + ":" +
                                     render_value(columns[i][r], types[i]) for i in members) + "}")
    write_expected(path, lines)


def write_expected(path, lines, error=None):
    if error is not None:
        lines = lines + ["!" + error]
    Path(str(path)[: -len(".parquet")] + ".expected").write_text("\n".join(lines) + "\n", encoding="utf-8")


# ------------------------------------------------------------ pyarrow files

def types_table(n=N):
    def nth(values, i):
        return values[i % len(values)]

    def col(values, arrow_type, nulls=True):
        return pa.array([None if nulls and i % 7 == 3 else nth(values, i) for i in range(n)], arrow_type)

    D = decimal.Decimal
    return pa.table({
        # Not in name order: the header list keeps the schema's order.
        "z_str": col(["", "plain", "é ü 漢字", 'quote " back \\ tab\t', "x" * 300, "\x01ctl"], pa.string()),
        "a_bool": col([True, False, False], pa.bool_()),
        "i8": col([-128, 127, 0, -1], pa.int8(), nulls=False),
        "i16": col([-32768, 32767, 5], pa.int16()),
        "i32": col([-2147483648, 2147483647, 0, 7, -7], pa.int32()),
        "i64": col([-(2 ** 63), 2 ** 63 - 1, 0, 123456789012], pa.int64()),
        "u8": col([0, 255, 1], pa.uint8()),
        "u16": col([0, 65535], pa.uint16()),
        "u32": col([0, 4294967295, 17], pa.uint32()),
        "u64": col([0, 2 ** 64 - 1, 2 ** 63], pa.uint64()),
        "f32": col([0.1, 1.5, -2.5e-8, 3.4e38, 0.0, 1e20], pa.float32()),
        "f64": col([0.5, 1.0, 1e21, 2.5e-8, 1e16, 123456.789, -0.0, 1e15, 0.00001, 0.000001], pa.float64()),
        "f16": col([1.5, -0.0, 65504.0, 5.96e-08, 0.1], pa.float16()),
        "date": col([-1, 0, 2932896, -719162, 19000], pa.date32()),
        "t_ms": col([0, 86399999, 25503009], pa.time32("ms")),
        "t_us": col([0, 86399999999, 25503009120], pa.time64("us")),
        "ts_ms": col([0, -1, 1700000000123, -62135596800000], pa.timestamp("ms")),
        "ts_us": col([0, -1, 1700000000123456, 253402300799999999], pa.timestamp("us", tz="UTC")),
        "dec": col([D("123.45"), D("-0.05"), D("0.00"), D("999.99"), D("-999.99")], pa.decimal128(5, 2)),
        "dec0": col([D("7"), D("-12345678901234567")], pa.decimal128(18, 0)),
        "dec_big": col([D("1" * 50 + ".0000000001"), D("-" + "9" * 50 + ".9999999999"), D("0E-10")],
                       pa.decimal256(60, 10)),
        "nothing": pa.array([None] * n, pa.null()),
    })


CODECS = ["none", "snappy", "gzip", "brotli", "zstd", "lz4"]


def write_pyarrow_files():
    table = types_table()
    for codec in CODECS:
        for page_version in ["1.0", "2.0"]:
            for dictionary in [True, False]:
                path = OUT / f"types_{codec}_v{page_version[0]}_{'dict' if dictionary else 'plain'}.parquet"
                pq.write_table(table, path, compression=codec, data_page_version=page_version,
                               use_dictionary=dictionary, data_page_size=2048, row_group_size=300,
                               write_statistics=dictionary)
                expect_from_pyarrow(path)
    # Decimals as plain integers.
    path = OUT / "decimal_as_integer.parquet"
    pq.write_table(table.select(["dec", "dec0"]), path, store_decimal_as_integer=True)
    expect_from_pyarrow(path)
    # The non-dictionary encodings.
    encodings = {
        "delta": {"i32": "DELTA_BINARY_PACKED", "i64": "DELTA_BINARY_PACKED", "u64": "DELTA_BINARY_PACKED",
                  "date": "DELTA_BINARY_PACKED", "ts_us": "DELTA_BINARY_PACKED",
                  "z_str": "DELTA_LENGTH_BYTE_ARRAY", "s2": "DELTA_BYTE_ARRAY"},
        "split": {"f32": "BYTE_STREAM_SPLIT", "f64": "BYTE_STREAM_SPLIT", "i32": "BYTE_STREAM_SPLIT",
                  "i64": "BYTE_STREAM_SPLIT", "dec": "BYTE_STREAM_SPLIT", "f16": "BYTE_STREAM_SPLIT"},
        "prefix": {"dec": "DELTA_BYTE_ARRAY", "z_str": "DELTA_BYTE_ARRAY"},
    }
    sorted_strings = pa.array([f"key-{i:06d}-{'y' * (i % 5)}" if i % 9 else None for i in range(N)], pa.string())
    wide = table.append_column("s2", sorted_strings)
    for name, mapping in encodings.items():
        for page_version in ["1.0", "2.0"]:
            path = OUT / f"enc_{name}_v{page_version[0]}.parquet"
            cols = list(mapping)
            pq.write_table(wide.select(cols), path, use_dictionary=False, column_encoding=mapping,
                           data_page_version=page_version, data_page_size=1024, compression="snappy")
            expect_from_pyarrow(path)
    # RLE booleans: bit-packed runs from mixed values, RLE runs from long
    # stretches, constant and all-null columns, several small pages.
    flags = pa.table({
        "mixed": pa.array([None if i % 7 == 3 else (i * 7919) % 11 < 5 for i in range(N)], pa.bool_()),
        "runs": pa.array([None if i % 97 == 5 else i // 150 % 2 == 0 for i in range(N)], pa.bool_()),
        "all_true": pa.array([True] * N, pa.bool_()),
        "all_false": pa.array([False if i % 50 else None for i in range(N)], pa.bool_()),
        "all_null": pa.array([None] * N, pa.bool_()),
    })
    flags = flags.cast(flags.schema.set(2, pa.field("all_true", pa.bool_(), nullable=False)))
    short = pa.table({"flag": pa.array([True, False, True], pa.bool_()),
                      "optional": pa.array([None, True, False], pa.bool_())})
    for page_version in ["1.0", "2.0"]:
        for name, written, codec in [("flags", flags, "gzip"), ("short", short, "none")]:
            path = OUT / f"bool_rle_{name}_v{page_version[0]}.parquet"
            pq.write_table(written, path, use_dictionary=False, column_encoding={c: "RLE" for c in written.column_names},
                           data_page_version=page_version, data_page_size=64, write_batch_size=40,
                           compression=codec)
            for column in range(written.num_columns):
                encodings = pq.ParquetFile(path).metadata.row_group(0).column(column).encodings
                assert encodings == ("RLE",), (path, encodings)
            expect_from_pyarrow(path)
    # INT96 timestamps.
    path = OUT / "int96.parquet"
    ns = pa.array([0, -1, 1700000000123456789, None, -86400000000001], pa.timestamp("ns"))
    pq.write_table(pa.table({"ts": ns}), path, use_deprecated_int96_timestamps=True)
    expect_from_pyarrow(path)
    # A schema without rows.
    path = OUT / "empty.parquet"
    pq.write_table(table.schema.empty_table(), path)
    expect_from_pyarrow(path)
    # Values the conversion refuses.
    nan = OUT / "nan.parquet"
    pq.write_table(pa.table({"x": pa.array([1.0, float("nan")], pa.float64())}), nan)
    write_expected(nan, ['["x"]', '{"x":1.0}'], "Parquet row 2 contains a non-finite floating-point value")
    inf = OUT / "inf16.parquet"
    pq.write_table(pa.table({"h": pa.array([float("inf")], pa.float16())}), inf)
    write_expected(inf, ['["h"]'], "Parquet row 1 contains a non-finite floating-point value")
    # Admission.
    refused = {
        "list": (pa.array([[1, 2]], pa.list_(pa.int32())), "uses an unsupported nested type"),
        "struct": (pa.array([{"a": 1}], pa.struct([("a", pa.int32())])), "uses an unsupported nested type"),
        "binary": (pa.array([b"\x00"], pa.binary()), "uses unsupported binary data"),
        "fixed": (pa.array([b"ab"], pa.binary(2)), "uses unsupported binary data"),
        "nanos": (pa.array([1], pa.timestamp("ns")), "uses unsupported nanosecond time precision"),
        "tnanos": (pa.array([1], pa.time64("ns")), "uses unsupported nanosecond time precision"),
    }
    for name, (array, message) in refused.items():
        path = OUT / f"refused_{name}.parquet"
        pq.write_table(pa.table({"ok": pa.array([1] * len(array), pa.int32()), f"c\"{name}": array}), path)
        write_expected(path, ["null"], f'Parquet field "c\\"{name}" {message}')


# ------------------------------------------------------------ level sections

def write_level_section_files():
    """v2 pages that store the levels of a maximum level 0 as runs of zeros
    at bit width 0: repetition levels on every column, definition levels on
    the required ones; several pages per chunk and two row groups."""
    table = pa.table({
        "flag": pa.array([None if i % 7 == 3 else (i * 7919) % 11 < 5 for i in range(N)], pa.bool_()),
        "i64": pa.array([None if i % 5 == 1 else (i - 350) * 123456789 for i in range(N)], pa.int64()),
        "s": pa.array([f"s{i % 13}-" + "x" * (i % 4) for i in range(N)], pa.string()),
        "n": pa.array([i * 3 for i in range(N)], pa.int64()),
    })
    table = table.cast(pa.schema([table.schema.field(0), table.schema.field(1),
                                  pa.field("s", pa.string(), nullable=False), pa.field("n", pa.int64(), nullable=False)]))
    zeros = parquet_pages.zero_run
    cases = {
        "rle": (zeros, zeros, "none", None),
        "packed": (parquet_pages.zero_groups, parquet_pages.zero_groups, "zstd", None),
        "repeated": (parquet_pages.one_at_width_1, None, "snappy", "invalid Parquet row 1"),
        "required_def": (zeros, parquet_pages.one_at_width_1, "snappy", "invalid Parquet row 1"),
    }
    for name, (repetition, definition, codec, error) in cases.items():
        path = OUT / f"levels_v2_{name}.parquet"
        parquet_pages.write_flat_v2(path, table, repetition, definition, use_dictionary=["s"], compression=codec,
                                    column_encoding={"flag": "RLE", "i64": "PLAIN", "n": "DELTA_BINARY_PACKED"},
                                    row_group_size=400)
        if error is None:
            expect_from_pyarrow(path)
        else:
            write_expected(path, [json.dumps(table.column_names)], error)
    # A repetition section that claims more than its page holds; pyarrow
    # refuses it too.
    path = OUT / "levels_v2_past_page.parquet"
    parquet_pages.write_flat_v2(path, table, zeros, zeros, compression="none", column_encoding={"flag": "RLE"},
                                use_dictionary=False)
    data = bytearray(path.read_bytes())
    reader = parquet_pages.Reader(data, 4)
    header = reader.struct()
    parquet_pages.put(parquet_pages.get(header, 8), 6, parquet_pages.I32, parquet_pages.get(header, 3) + 1)
    encoded = parquet_pages.encode_struct(header)
    assert len(encoded) == reader.at - 4
    data[4:reader.at] = encoded
    path.write_bytes(bytes(data))
    try:
        pq.read_table(path)
        raise AssertionError("pyarrow read a page whose levels exceed it")
    except OSError:
        pass
    write_expected(path, [json.dumps(table.column_names)], "invalid Parquet row 1")


# ------------------------------------------------------------ crafted files

def uvarint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zz(n):
    return uvarint((n << 1) ^ (n >> 63))


def i32(fid, v): return (fid, 5, zz(v))
def i64(fid, v): return (fid, 6, zz(v))
def binary(fid, b): return (fid, 8, uvarint(len(b)) + b)
def sub(fid, fields): return (fid, 12, encode_struct(fields))
def boolean(fid, v): return (fid, 1 if v else 2, b"")


def lst(fid, element_type, items):
    n = len(items)
    head = bytes([(n << 4) | element_type]) if n < 15 else bytes([0xF0 | element_type]) + uvarint(n)
    return (fid, 9, head + b"".join(items))


def encode_struct(fields):
    out, last = bytearray(), 0
    for fid, t, payload in fields:
        delta = fid - last
        out += bytes([(delta << 4) | t]) if 0 < delta <= 15 else bytes([t]) + zz(fid)
        out += payload
        last = fid
    return bytes(out + b"\x00")


def lz4_literals(data):
    """A raw LZ4 block made of one literal run."""
    n = len(data)
    token = min(n, 15) << 4
    extra = b""
    if n >= 15:
        rest = n - 15
        extra = b"\xff" * (rest // 255) + bytes([rest % 255])
    return bytes([token]) + extra + data


def gzip_members(*cuts, trailing=b""):
    """The page bytes cut at `cuts`, one gzip member per part, as writers that
    concatenate members produce; `trailing` follows the last member."""
    def compress(body):
        bounds = [0, *cuts, len(body)]
        return b"".join(gzip.compress(body[a:b], mtime=0) for a, b in zip(bounds, bounds[1:])) + trailing
    return compress


def crafted(path, values, *, converted=None, logical=None, scale=None, precision=None, codec=0,
            total_byte_size=None, declared_page_size=None, type_code=1, value_format="<i", mutate=None,
            data_page_offset=4, compress=None, null_levels=None):
    """One INT32 column of `values` in one v1 data page; with `null_levels`
    it is optional and its definition levels, one RLE run, make that many
    nulls after the values."""
    body = b"".join(struct.pack(value_format, v) for v in values)
    rows = len(values)
    if null_levels is not None:
        levels = (uvarint(len(values) << 1) + b"\x01" if values else b"") + uvarint(null_levels << 1) + b"\x00"
        body = struct.pack("<I", len(levels)) + levels + body
        rows += null_levels
    if compress is not None:
        stored = compress(body)
    elif codec == 7:
        stored = lz4_literals(body)
    elif codec == 5:
        block = lz4_literals(body)
        stored = struct.pack(">II", len(body), len(block)) + block
    else:
        stored = body
    page_header = encode_struct([
        i32(1, 0), i32(2, len(body) if declared_page_size is None else declared_page_size), i32(3, len(stored)),
        sub(5, [i32(1, rows), i32(2, 0), i32(3, 3), i32(4, 3)]),
    ])
    chunk = page_header + stored
    leaf = [i32(1, type_code), i32(3, 0 if null_levels is None else 1), binary(4, b"v")]
    if converted is not None:
        leaf.append(i32(6, converted))
    if scale is not None:
        leaf += [i32(7, scale), i32(8, precision)]
    if logical is not None:
        leaf.append(sub(10, logical))
    meta = encode_struct([
        i32(1, 1),
        lst(2, 12, [encode_struct([binary(4, b"schema"), i32(5, 1)]), encode_struct(leaf)]),
        i64(3, rows),
        lst(4, 12, [encode_struct([
            lst(1, 12, [encode_struct([i64(2, 4), sub(3, [
                i32(1, type_code), lst(2, 5, [zz(0)]), lst(3, 8, [uvarint(1) + b"v"]), i32(4, codec),
                i64(5, rows), i64(6, len(chunk)), i64(7, len(chunk)), i64(9, data_page_offset)])])]),
            i64(2, len(chunk) if total_byte_size is None else total_byte_size),
            i64(3, rows),
        ])]),
    ])
    data = b"PAR1" + chunk + meta + struct.pack("<I", len(meta)) + b"PAR1"
    if mutate:
        data = mutate(data, len(chunk), len(meta))
    Path(path).write_bytes(data)


def write_crafted_files():
    def c(name, values, lines, error=None, **kw):
        path = OUT / f"crafted_{name}.parquet"
        crafted(path, values, **kw)
        write_expected(path, lines, error)
        return path

    rows = ['["v"]', '{"v":1}', '{"v":-2}', '{"v":3}']
    # Hand-made files pyarrow agrees with.
    for name, kw in {"plain": {}, "lz4_raw": {"codec": 7}, "lz4_hadoop": {"codec": 5}}.items():
        path = c(name, [1, -2, 3], rows, **kw)
        assert pq.read_table(path).column("v").to_pylist() == [1, -2, 3], name
    # Gzip pages of several members, and members that pyarrow refuses too:
    # bytes after the last member, output past or short of the page's size.
    gzip_cases = {
        "two": ({"compress": gzip_members(5)}, None),
        "empty_member": ({"compress": gzip_members(4, 4, 8)}, None),
        "garbage_after": ({"compress": gzip_members(5, trailing=b"\x00junk")}, "invalid Parquet row 1"),
        "member_past_size": ({"compress": gzip_members(5, trailing=gzip.compress(bytes(4), mtime=0))},
                             "invalid Parquet row 1"),
        "size_above": ({"compress": gzip_members(5), "declared_page_size": 16}, "invalid Parquet row 1"),
        "size_below": ({"compress": gzip_members(5), "declared_page_size": 8}, "invalid Parquet row 1"),
    }
    for name, (kw, error) in gzip_cases.items():
        path = c(f"gzip_{name}", [1, -2, 3], rows if error is None else ['["v"]'], error, codec=2, **kw)
        try:
            read = pq.read_table(path).column("v").to_pylist()
        except OSError:
            read = None
        assert read == (None if error else [1, -2, 3]), (name, read)
    # The row-group budget is tested on the metadata alone.
    c("budget_exact", [1, -2, 3], rows, total_byte_size=268435456)
    c("budget_over", [1, -2, 3], ["null"], "Parquet row group exceeds the 268435456-byte decode budget",
      total_byte_size=268435457)
    c("budget_negative", [1, -2, 3], ["null"], "Parquet row group exceeds the 268435456-byte decode budget",
      total_byte_size=-1)
    # Pages that declare more than the metadata admits fail before allocating.
    c("understated", [1, -2, 3], ['["v"]'], "invalid Parquet row 1", codec=1, declared_page_size=300000000)
    c("page_size_lies", [1, -2, 3], ['["v"]'], "invalid Parquet row 1", declared_page_size=11)
    # Definition levels count against the budget before they are decoded:
    # a few bytes of one RLE run can declare a null for every row.
    path = c("nulls", [7], ['["v"]', '{"v":7}', '{"v":null}', '{"v":null}'], null_levels=2)
    assert pq.read_table(path).column("v").to_pylist() == [7, None, None]
    c("nulls_over_budget", [], ['["v"]'], "invalid Parquet row 1", null_levels=268435457)
    # Logical values out of range.
    date = [sub(6, [])]
    c("date", [-1, 0], ['["v"]', '{"v":"1969-12-31"}', '{"v":"1970-01-01"}'], logical=date)
    c("date_far", [2146764485], ['["v"]'], "Parquet row 1 contains an invalid logical value", logical=date)
    c("time_ms", [86399999, 86400000], ['["v"]', '{"v":"23:59:59.999"}'],
      "Parquet row 2 contains an invalid logical value", converted=7)
    c("time_ms_negative", [-1], ['["v"]'], "Parquet row 1 contains an invalid logical value", converted=7)
    c("uint32", [-1], ['["v"]', '{"v":4294967295}'], converted=13)
    c("uint8_bits", [-1], ['["v"]', '{"v":255}'], converted=11)
    c("decimal_scale3", [5, -5], ['["v"]', '{"v":"0.005"}', '{"v":"-0.005"}'], converted=5, scale=3, precision=5)
    c("decimal_negative_scale", [5], ['["v"]'], "Parquet row 1 contains an invalid logical value",
      logical=[sub(5, [i32(1, -1), i32(2, 5)])])
    c("string_on_int", [5], ['["v"]'], "invalid Parquet row 1", converted=0)
    # Column chunks that cannot be read fail once the header list is out.
    c("chunk_outside", [1], ['["v"]'], "cannot decode Parquet rows", data_page_offset=1 << 40)
    c("codec_lzo", [1], ['["v"]'], "cannot decode Parquet rows", codec=3)
    # Broken files.
    c("truncated", [1, -2, 3], ["null"], "cannot read Parquet source", mutate=lambda d, ch, m: d[:-3])
    c("footer_past_end", [1], ["null"], "cannot read Parquet source",
      mutate=lambda d, ch, m: d[:-8] + struct.pack("<I", len(d)) + b"PAR1")
    c("bad_thrift", [1], ["null"], "cannot read Parquet source",
      mutate=lambda d, ch, m: d[: 4 + ch] + b"\x1f" * m + d[4 + ch + m:])
    c("bad_page_header", [1, 2], ['["v"]'], "invalid Parquet row 1", mutate=lambda d, ch, m: d[:4] + b"\xff" * 6 + d[10:])
    c("not_parquet", [1], ["null"], "cannot read Parquet source", mutate=lambda d, ch, m: b"PAR0" + d[4:])


OUT.mkdir(parents=True, exist_ok=True)
write_pyarrow_files()
write_level_section_files()
write_crafted_files()
