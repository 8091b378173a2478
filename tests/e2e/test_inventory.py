import json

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
