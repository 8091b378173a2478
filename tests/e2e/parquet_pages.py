"""Rewrites the level sections of a Parquet file's DATA_PAGE_V2 pages.

pyarrow leaves out the repetition levels of flat columns (and the definition
levels of required ones); other writers store them as runs of zeros at bit
width 0. `add_level_sections` puts such sections into every v2 data page of a
pyarrow-written file and fixes the page headers, the column chunk offsets and
sizes and the row group sizes to match. A small Thrift compact codec, enough
for page headers and the footer, does the rewriting. pyarrow reads the
rewritten files, so it stays the reference for their values.
"""
import struct
import zlib

BOOL_TRUE, BOOL_FALSE, BYTE, I16, I32, I64, DOUBLE, BINARY, LIST, SET, MAP, STRUCT = range(1, 13)


def uvarint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if not n:
            out.append(b)
            return bytes(out)
        out.append(b | 0x80)


def zero_run(count):
    """An RLE run of `count` zero levels at bit width 0 (68 gives 88 01)."""
    return uvarint(count << 1)


def zero_groups(count):
    """A bit-packed run at bit width 0: groups of eight zeros and no bytes."""
    return uvarint(((count + 7) // 8) << 1 | 1)


def one_at_width_1(count):
    """A level 1 followed by zeros, bit-packed at width 1, as a writer that
    took the column for a repeated one would store it."""
    groups = (count + 7) // 8
    return uvarint(groups << 1 | 1) + b"\x01" + bytes(groups - 1)


class Reader:
    def __init__(self, data, at=0):
        self.data, self.at = data, at

    def byte(self):
        self.at += 1
        return self.data[self.at - 1]

    def varint(self):
        shift = n = 0
        while True:
            b = self.byte()
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n

    def zigzag(self):
        n = self.varint()
        return (n >> 1) ^ -(n & 1)

    def value(self, kind):
        if kind in (BOOL_TRUE, BOOL_FALSE):  # inside a list: one byte
            return self.byte() == 1
        if kind == BYTE:
            return self.byte()
        if kind in (I16, I32, I64):
            return self.zigzag()
        if kind == DOUBLE:
            self.at += 8
            return self.data[self.at - 8:self.at]
        if kind == BINARY:
            n = self.varint()
            self.at += n
            return self.data[self.at - n:self.at]
        if kind in (LIST, SET):
            head = self.byte()
            n = head >> 4 if head >> 4 != 15 else self.varint()
            return (head & 15, [self.value(head & 15) for _ in range(n)])
        if kind == STRUCT:
            return self.struct()
        raise ValueError(f"Thrift type {kind} is not handled")

    def struct(self):
        """A list of [field id, type, value]."""
        fields, last = [], 0
        while True:
            head = self.byte()
            if head == 0:
                return fields
            kind, delta = head & 15, head >> 4
            fid = last + delta if delta else self.zigzag()
            value = kind == BOOL_TRUE if kind in (BOOL_TRUE, BOOL_FALSE) else self.value(kind)
            fields.append([fid, kind, value])
            last = fid


def encode_value(kind, value):
    if kind in (BOOL_TRUE, BOOL_FALSE):
        return bytes([1 if value else 2])
    if kind == BYTE:
        return bytes([value])
    if kind in (I16, I32, I64):
        return uvarint((value << 1) ^ (value >> 63))
    if kind == DOUBLE:
        return value
    if kind == BINARY:
        return uvarint(len(value)) + value
    if kind in (LIST, SET):
        element, items = value
        head = bytes([len(items) << 4 | element]) if len(items) < 15 else bytes([0xF0 | element]) + uvarint(len(items))
        return head + b"".join(encode_value(element, v) for v in items)
    if kind == STRUCT:
        return encode_struct(value)
    raise ValueError(f"Thrift type {kind} is not handled")


def encode_struct(fields):
    out, last = bytearray(), 0
    for fid, kind, value in sorted(fields, key=lambda f: f[0]):
        if kind in (BOOL_TRUE, BOOL_FALSE):
            kind, payload = (BOOL_TRUE if value else BOOL_FALSE), b""
        else:
            payload = encode_value(kind, value)
        delta = fid - last
        out += bytes([delta << 4 | kind]) if 0 < delta <= 15 else bytes([kind]) + encode_value(I16, fid)
        out += payload
        last = fid
    return bytes(out) + b"\x00"


def field(fields, fid):
    return next((f for f in fields if f[0] == fid), None)


def get(fields, fid, default=None):
    f = field(fields, fid)
    return default if f is None else f[2]


def put(fields, fid, kind, value):
    f = field(fields, fid)
    if f is None:
        fields.append([fid, kind, value])
    else:
        f[2] = value


def add_level_sections(path, repetition, required_definition=None):
    """Rewrites the file at `path`. `repetition(n)` gives the repetition
    section of a v2 page of n values; `required_definition(n)`, when given,
    the definition section of a page of a required column. Returns how many
    pages were changed."""
    data = open(path, "rb").read()
    assert data[:4] == b"PAR1" and data[-4:] == b"PAR1"
    footer_len = struct.unpack("<I", data[-8:-4])[0]
    footer_at = len(data) - 8 - footer_len
    meta = Reader(data, footer_at).struct()
    schema = get(meta, 2)[1]
    # Leaves of a flat schema, in column order: their repetition (0 required).
    leaves = [get(e, 3, 0) for e in schema[1:]]
    out = bytearray(b"PAR1")
    old_at = 4
    changed = 0
    for group in get(meta, 4)[1]:
        group_delta = 0
        for column, chunk in enumerate(get(group, 1)[1]):
            assert all(get(chunk, fid) is None for fid in (4, 5, 6, 7)), "page indexes are not handled"
            cmeta = get(chunk, 3)
            start = min(offset for offset in (get(cmeta, 9), get(cmeta, 11)) if offset)
            end = start + get(cmeta, 7)
            assert start == old_at, "column chunks must follow each other"
            old_at = end
            moved = {}
            at = start
            chunk_at = len(out)
            while at < end:
                reader = Reader(data, at)
                header = reader.struct()
                body = data[reader.at:reader.at + get(header, 3)]
                moved[at] = len(out)
                at = reader.at + len(body)
                v2 = get(header, 8)
                if get(header, 1) == 3 and v2 is not None:
                    count = get(v2, 1)
                    rep = repetition(count)
                    definition = b""
                    if required_definition is not None and leaves[column] == 0:
                        assert get(v2, 5) == 0
                        definition = required_definition(count)
                    assert get(v2, 6) == 0
                    put(v2, 6, I32, len(rep))
                    put(v2, 5, I32, get(v2, 5) + len(definition))
                    body = rep + definition + body
                    put(header, 2, I32, get(header, 2) + len(rep) + len(definition))
                    put(header, 3, I32, len(body))
                    if get(header, 4) is not None:
                        crc = zlib.crc32(body)
                        put(header, 4, I32, crc - (1 << 32) if crc >= 1 << 31 else crc)
                    changed += 1
                out += encode_struct(header) + body
            grown = len(out) - chunk_at - (end - start)
            put(cmeta, 6, I64, get(cmeta, 6) + grown)
            put(cmeta, 7, I64, get(cmeta, 7) + grown)
            put(cmeta, 9, I64, moved[get(cmeta, 9)])
            if get(cmeta, 11) is not None:
                put(cmeta, 11, I64, moved[get(cmeta, 11)])
            if column == 0 and get(group, 5) is not None:
                put(group, 5, I64, chunk_at)
            group_delta += grown
        put(group, 2, I64, get(group, 2) + group_delta)
        if get(group, 6) is not None:
            put(group, 6, I64, get(group, 6) + group_delta)
    assert old_at == footer_at, "column chunks must fill the data area"
    footer = encode_struct(meta)
    out += footer + struct.pack("<I", len(footer)) + b"PAR1"
    open(path, "wb").write(bytes(out))
    return changed


def write_flat_v2(path, table, repetition, required_definition=None, **options):
    """Writes `table` with v2 pages, small enough for several per column
    chunk, and adds the level sections; pyarrow must still read it back."""
    import pyarrow.parquet as pq

    options = {"data_page_size": 64, "write_batch_size": 40, **options}
    pq.write_table(table, path, data_page_version="2.0", **options)
    pages = add_level_sections(path, repetition, required_definition)
    assert pages > len(table.column_names), "expected several pages per column chunk"
    assert pq.read_table(path).equals(table)
