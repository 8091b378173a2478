import io
import json
import resource
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import blake3
import pytest
import skimage.data
from PIL import Image

from conftest import sanitized

ORACLE = Path(__file__).resolve().parents[2] / "bench/phash_oracle.py"


def ok(result):
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


def dataset(root):
    (root / "train/cat").mkdir(parents=True)
    (root / "val/dog").mkdir(parents=True)
    Image.new("RGB", (64, 48), (200, 10, 10)).save(root / "train/cat/a.jpg", quality=90)
    Image.new("L", (32, 32), 128).save(root / "val/dog/b.png")
    (root / "val/dog/broken.webp").write_bytes(b"RIFF....WEBPjunk")
    (root / "notes.txt").write_bytes(b"notes")


def test_inventory_envelope_and_document(run_core, tmp_path, monkeypatch):
    dataset(tmp_path / "ds")
    monkeypatch.chdir(tmp_path)
    out = ok(run_core("inventory", "ds", "--output", "inv/i.json", "--threads", "8"))
    assert out == {
        "agent_api_version": 1,
        "backend": "native",
        "inventory_schema_version": 2,
        "kind": "inventory_created",
        "output": str((tmp_path / "inv/i.json").resolve()),
        "summary": {"enumerated_files": 4, "failed_files": 1, "findings": 2, "records": 3,
                    "supported_files": 3, "unsupported_files": 1},
    }
    doc = json.loads((tmp_path / "inv/i.json").read_bytes())
    assert list(doc) == ["namespace", "adapter", "coverage", "files", "findings", "records", "root",
                         "schema_version", "summary", "unsupported_paths"]
    assert doc["coverage"] == "all_files_v2" and doc["unsupported_paths"] == ["notes.txt"]
    [jpeg, png, webp] = doc["records"]
    assert (jpeg["media_format"], jpeg["width"], jpeg["height"], jpeg["channels"]) == ("JPEG", 64, 48, 3)
    assert jpeg["content_hash"] == blake3.blake3((tmp_path / "ds/train/cat/a.jpg").read_bytes()).hexdigest()
    assert len(jpeg["perceptual_hash"]) == 16
    assert png["channels"] == 1 and webp["decode_error"] == "cannot decode val/dog/broken.webp"
    assert [f["code"] for f in doc["findings"]] == ["IMAGE_DECODE_FAILED", "UNEXPECTED_CHANNELS"]

    ok(run_core("inventory", tmp_path / "ds", "--output", tmp_path / "one.json", "--threads", "1"))
    assert (tmp_path / "one.json").read_bytes() == (tmp_path / "inv/i.json").read_bytes()


def test_inventory_refusals(run_core, tmp_path):
    dataset(tmp_path / "ds")
    for threads in ("0", "9"):
        r = run_core("inventory", tmp_path / "missing", "--output", tmp_path / "i.json", "--threads", threads)
        assert r.returncode == 2
        err = json.loads(r.stderr)["error"]
        assert err["code"] == "INVALID_ARGUMENT" and err["message"] == "threads must be between 1 and 8"
    r = run_core("inventory", tmp_path / "ds", "--output", tmp_path / "ds/i.json")
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "INVALID_ARGUMENT" and err["message"] == "output must stay outside the dataset source"
    assert not (tmp_path / "ds/i.json").exists()


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def with_scans(jpeg, scans):
    """A progressive JPEG with scans added until it has `scans`, each an empty
    pass over the first component's AC band, which leaves the pixels alone."""
    table = b"\xff\xc4\x00\x14\x11\x01" + bytes(15) + b"\xe0"
    scan = b"\xff\xda\x00\x08\x01\x01\x01\x01\x3f\x00\x7f\xff\x00"
    return jpeg[:-2] + table + scan * (scans - jpeg.count(b"\xff\xda")) + b"\xff\xd9"


def test_hostile_images_cost_their_pixels_not_hours(run_core, tmp_path):
    # Text that inflates to 3 GiB is passed over; a JPEG of more scans than
    # any encoder writes and an animated WebP are undecodable media.
    cat = tmp_path / "ds/train/cat"
    cat.mkdir(parents=True)
    plain = Image.new("RGB", (8, 8), (90, 30, 200))
    plain.save(cat / "plain.png")
    text = png_chunk(b"zTXt", b"Comment\0\0" + zlib.compress(bytes(32 << 20), 9))
    png = (cat / "plain.png").read_bytes()
    at = png.index(b"IDAT") - 4
    (cat / "text.png").write_bytes(png[:at] + text * 96 + png[at:])
    buf = io.BytesIO()
    Image.new("RGB", (64, 48), (20, 140, 60)).save(buf, "JPEG", quality=90, progressive=True)
    (cat / "progressive.jpg").write_bytes(buf.getvalue())
    (cat / "scans100.jpg").write_bytes(with_scans(buf.getvalue(), 100))
    (cat / "scans101.jpg").write_bytes(with_scans(buf.getvalue(), 101))
    frames = [Image.new("RGB", (32, 32), (i, 0, 0)) for i in range(200)]
    frames[0].save(cat / "animated.webp", save_all=True, append_images=frames[1:], duration=10)

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    ok(run_core("inventory", tmp_path / "ds", "--output", tmp_path / "i.json", "--threads", "1"))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime < 1.5

    doc = json.loads((tmp_path / "i.json").read_bytes())
    records = {r["logical_path"]: r for r in doc["records"]}
    media = ("channels", "height", "media_format", "perceptual_hash", "width")
    assert [records["text.png"][k] for k in media] == [records["plain.png"][k] for k in media]
    assert [records["scans100.jpg"][k] for k in media] == [records["progressive.jpg"][k] for k in media]
    assert records["plain.png"]["perceptual_hash"] is not None
    failed = ["train/cat/animated.webp", "train/cat/scans101.jpg"]
    for path in failed:
        record = records[path.removeprefix("train/cat/")]
        assert record["decode_error"] == f"cannot decode {path}"
        assert record["perceptual_hash"] is None
    assert doc["findings"] == [
        {"code": "IMAGE_DECODE_FAILED", "message": f"cannot decode {path}", "sample_ids": [path], "severity": "error"}
        for path in failed
    ]


class BitWriter:
    """Least significant bit first, as a lossless WebP bitstream is read."""

    def __init__(self):
        self.out, self.pending, self.count = bytearray(), 0, 0

    def put(self, value, bits):
        self.pending |= value << self.count
        self.count += bits
        while self.count >= 8:
            self.out.append(self.pending & 0xFF)
            self.pending >>= 8
            self.count -= 8

    def bytes(self):
        return bytes(self.out) + (bytes([self.pending]) if self.count else b"")


def riff(*chunks):
    body = b"".join(kind + struct.pack("<I", len(data)) + data + bytes(len(data) & 1) for kind, data in chunks)
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WEBP" + body


def grouped_webp(width, height, group_bits, cache_bits, alpha=False):
    """A lossless WebP of black pixels whose entropy image names a prefix-code
    group of its own for each of its cells, every group five one-symbol codes;
    with `alpha`, a lossy black image whose alpha plane is that stream."""
    cells = -(-width >> group_bits) * -(-height >> group_bits)
    w = BitWriter()
    if not alpha:
        for value, bits in ((0x2F, 8), (width - 1, 14), (height - 1, 14), (0, 1), (0, 3)):  # header, no alpha
            w.put(value, bits)
    w.put(0, 1)  # no transform
    w.put(1, 1)
    w.put(cache_bits, 4)
    w.put(1, 1)  # an entropy image
    w.put(group_bits - 2, 3)
    # The entropy image has no cache. Its green and red codes give each of 256
    # symbols 8 bits: a code-length code of the one length 8, read 256 times.
    w.put(0, 1)
    for _ in range(2):
        w.put(0, 1)
        w.put(12 - 4, 4)  # code-length codes up to the one for length 8
        for i in range(12):
            w.put(1 if i == 11 else 0, 3)
        w.put(1, 1)  # a count of code lengths, in 8 bits
        w.put(3, 3)
        w.put(256 - 2, 8)
    for _ in range(3):
        w.put(0b0001, 4)  # blue, alpha, distance: the one 1-bit symbol 0
    for group in range(cells):  # green holds a group's low byte, red its high byte
        w.put(int(f"{group & 0xFF:08b}"[::-1], 2), 8)
        w.put(int(f"{group >> 8:08b}"[::-1], 2), 8)
    for _ in range(cells * 5):
        w.put(0b0001, 4)
    stream = w.bytes() + bytes(4)
    if not alpha:
        return riff((b"VP8L", stream))
    lossy = io.BytesIO()
    Image.new("RGB", (width, height)).save(lossy, "WEBP", quality=50)
    canvas = b"\x10" + bytes(3) + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return riff((b"VP8X", canvas), (b"ALPH", b"\x01" + stream), (b"VP8 ", lossy.getvalue()[20:]))


# A child's peak counts what it shared with its parent before exec, so the
# core is started from a fresh, small interpreter that reports the peak.
PEAK = ("import resource, subprocess, sys; code = subprocess.run(sys.argv[1:]).returncode; "
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); sys.exit(code)")


def inventory_peak(core_exe, root, output):
    """Runs `inventory` on one thread: its document and its peak resident MiB."""
    r = subprocess.run([sys.executable, "-c", PEAK, str(core_exe), "inventory", str(root), "--output", str(output),
                        "--threads", "1"], capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(Path(output).read_bytes()), int(r.stdout.splitlines()[-1]) / 1024


def oracle(*paths):
    lines = subprocess.run([sys.executable, str(ORACLE), "hash", *map(str, paths)], capture_output=True,
                           check=True, text=True).stdout.splitlines()
    return {Path(line.split()[-1]).name: line.split()[:4] for line in lines}


def test_lossless_webp_groups_count_into_the_decode_budget(core_exe, tmp_path):
    # Each prefix-code group costs libwebp 20 KB of tables with an 11-bit
    # cache: 65,536 of them from a 295 KB file, in the image or in a lossy
    # image's alpha plane, are refused as any image over the budget, without
    # the tables; 64 decode. Pillow decodes them all.
    cat = tmp_path / "ds/train/cat"
    cat.mkdir(parents=True)
    files = {
        "alpha64.webp": grouped_webp(1024, 1024, 7, 11, alpha=True),
        "alpha65536.webp": grouped_webp(1024, 1024, 2, 11, alpha=True),
        "groups64.webp": grouped_webp(1024, 1024, 7, 11),
        "groups65536.webp": grouped_webp(1024, 1024, 2, 11),
    }
    for name, data in files.items():
        (cat / name).write_bytes(data)
        with Image.open(io.BytesIO(data)) as im:
            assert (im.size, im.mode) == ((1024, 1024), "RGBA" if "alpha" in name else "RGB")
            assert im.getextrema()[:3] == ((0, 0),) * 3
    assert len(files["groups65536.webp"]) < 300_000

    doc, peak = inventory_peak(core_exe, tmp_path / "ds", tmp_path / "i.json")
    assert peak < (192 if sanitized() else 64), f"{peak:.0f} MiB resident"
    records = {r["logical_path"]: r for r in doc["records"]}
    want = oracle(cat / "alpha64.webp", cat / "groups64.webp")
    for name in want:
        record = records[name]
        assert [record["perceptual_hash"], str(record["width"]), str(record["height"]), str(record["channels"])] \
            == want[name]
    failed = ["train/cat/alpha65536.webp", "train/cat/groups65536.webp"]
    for path in failed:
        record = records[path.removeprefix("train/cat/")]
        assert record["decode_error"] == f"cannot decode {path}" and record["perceptual_hash"] is None
    assert [f for f in doc["findings"] if f["code"] == "IMAGE_DECODE_FAILED"] == [
        {"code": "IMAGE_DECODE_FAILED", "message": f"cannot decode {path}", "sample_ids": [path], "severity": "error"}
        for path in failed
    ]


@pytest.mark.parametrize("size, subsampling", [((4032, 3024), 2), ((3264, 2448), 0)], ids=["12MP-420", "8MP-444"])
def test_phone_sized_progressive_jpeg_decodes_as_its_baseline_copy(core_exe, tmp_path, size, subsampling):
    cat = tmp_path / "ds/train/cat"
    cat.mkdir(parents=True)
    photo = Image.fromarray(skimage.data.coffee()).resize(size, Image.BICUBIC)
    photo.save(cat / "baseline.jpg", quality=90, subsampling=subsampling)
    photo.save(cat / "progressive.jpg", quality=90, subsampling=subsampling, progressive=True)

    doc, peak = inventory_peak(core_exe, tmp_path / "ds", tmp_path / "i.json")
    assert doc["findings"] == []
    want = oracle(cat / "baseline.jpg", cat / "progressive.jpg")
    assert want["baseline.jpg"] == want["progressive.jpg"]
    for record in doc["records"]:
        got = [record["perceptual_hash"], str(record["width"]), str(record["height"]), str(record["channels"])]
        assert got == want[record["logical_path"]], record["logical_path"]
    # The coefficients and the grey image stay within the decode budget.
    assert peak < (192 if sanitized() else 96), f"{peak:.0f} MiB resident"
