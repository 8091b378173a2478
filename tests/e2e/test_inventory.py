import io
import json
import resource
import struct
import zlib

import blake3
from PIL import Image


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
