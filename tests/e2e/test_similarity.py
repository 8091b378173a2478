"""The similarity analysis and its gallery on a dataset of real images with
planted copies, run as a user runs them (`python -m vostrel.similarity`), the
gallery rendered by headless Chromium."""

import json
import os
import re
import shutil
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path

import blake3
import pytest
import skimage.data
from PIL import Image, ImageEnhance

REPO = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.python_side

# Originals, each alone in the dataset unless a copy is planted below.
ORIGINALS = {
    "train/cat/chelsea.png": "chelsea", "train/person/astronaut.png": "astronaut",
    "train/coffee/coffee.png": "coffee", "train/rocket/rocket.png": "rocket", "train/bird/bird_05.png": "retina",
    "train/coins/coins.png": "coins", "train/camera/camera.png": "camera", "val/moon/moon.png": "moon",
    "test/brick/brick.png": "brick", "train/grass/grass.png": "grass", "val/gravel/gravel.png": "gravel",
    "val/page/page.png": "page", "test/text/text.png": "text", "val/cell/cell.png": "cell",
    "test/hubble/hubble.png": "hubble_deep_field", "train/retina/microaneurysms.png": "microaneurysms",
}


def image(path):
    return Image.open(path).convert("RGB")


def shrink(im, num, den):
    return im.resize((im.width * num // den, im.height * num // den), Image.LANCZOS)


# Copies as users make them: (path, original, transform, save options).
PLANTED = [
    ("val/cat/chelsea_small.jpg", "train/cat/chelsea.png", lambda im: shrink(im, 3, 5), {"quality": 85}),
    ("test/person/astronaut_crop.jpg", "train/person/astronaut.png",
     lambda im: im.crop((0, 0, im.width - im.width // 50, im.height - im.height // 50)), {"quality": 90}),
    ("val/coffee/coffee_bright.png", "train/coffee/coffee.png",
     lambda im: ImageEnhance.Brightness(im).enhance(1.25), {}),
    ("train/rocket/rocket_q25.jpg", "train/rocket/rocket.png", lambda im: im, {"quality": 25}),
    ("train/money/coins_small.jpg", "train/coins/coins.png", lambda im: shrink(im, 4, 5), {"quality": 90}),
]
# The exact copy relabelled in another split.
EXACT_COPY = ("val/cat/bird_05.png", "train/bird/bird_05.png")

# Every group the analysis must report at the default threshold, and nothing else:
# members, cross split, label conflict.
EXPECTED = {
    ("test/person/astronaut_crop.jpg", "train/person/astronaut.png"): (True, False),
    ("train/bird/bird_05.png", "val/cat/bird_05.png"): (True, True),
    ("train/cat/chelsea.png", "val/cat/chelsea_small.jpg"): (True, False),
    ("train/coffee/coffee.png", "val/coffee/coffee_bright.png"): (True, False),
    ("train/coins/coins.png", "train/money/coins_small.jpg"): (False, True),
    ("train/rocket/rocket.png", "train/rocket/rocket_q25.jpg"): (False, False),
}


def make_dataset(root):
    for rel, name in ORIGINALS.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        Image.fromarray(getattr(skimage.data, name)()).convert("RGB").save(root / rel)
    for rel, source, transform, options in PLANTED:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        transform(image(root / source)).save(root / rel, **options)
    (root / EXACT_COPY[0]).parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(root / EXACT_COPY[1], root / EXACT_COPY[0])


def inventory(core_exe, dataset, output):
    r = subprocess.run([str(core_exe), "inventory", str(dataset), "--output", str(output)], capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    return output


@pytest.fixture(scope="module")
def planted(core_exe, tmp_path_factory):
    root = tmp_path_factory.mktemp("similar")
    make_dataset(root / "ds")
    return root, inventory(core_exe, root / "ds", root / "inventory.json")


def similarity(package, *args):
    env = dict(os.environ, PYTHONPATH=str(package))
    return subprocess.run([sys.executable, "-m", "vostrel.similarity", *map(str, args)], capture_output=True,
                          env=env, timeout=300)


def analysed(package, *args):
    r = similarity(package, *args)
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout)


def test_planted_copies_leakage_and_conflict_and_nothing_else(python_package, planted, tmp_path):
    root, inv = planted
    out = analysed(python_package, inv, "--output", tmp_path / "a.json")
    data = (tmp_path / "a.json").read_bytes()
    doc = json.loads(data)
    assert doc["threshold"] == 6 and out["summary"] == doc["summary"]
    found = {tuple(m["relative_path"] for m in g["members"]): (g["cross_split"], g["label_conflict"])
             for g in doc["groups"]}
    assert found == EXPECTED
    assert doc["summary"] == {"records": 22, "hashed_records": 22, "groups": 6, "grouped_records": 12,
                              "cross_split_groups": 4, "label_conflict_groups": 2, "exact_copy_groups": 1}
    by_path = {g["members"][0]["relative_path"]: g for g in doc["groups"]}
    assert doc["label_conflicts"] == [by_path["train/bird/bird_05.png"]["group_id"],
                                      by_path["train/coins/coins.png"]["group_id"]]
    assert doc["cross_split_leakage"] == [g["group_id"] for g in doc["groups"] if g["cross_split"]]
    exact = by_path["train/bird/bird_05.png"]
    assert exact["exact_copies"] and exact["labels"] == ["bird", "cat"] and exact["splits"] == ["train", "val"]

    for g in doc["groups"]:
        [a, b] = g["members"]
        distance = bin(int(a["perceptual_hash"], 16) ^ int(b["perceptual_hash"], 16)).count("1")
        assert g["pairs"] == [[0, 1, distance]] and distance <= 6 and b["distance_to_first"] == distance
        # The documented identity: BLAKE3 over the domain text, a zero byte and the sorted content hashes.
        for m in g["members"]:
            assert m["content_hash"] == blake3.blake3((root / "ds" / m["relative_path"]).read_bytes()).hexdigest()
        payload = json.dumps({"content_hashes": sorted(m["content_hash"] for m in g["members"])},
                             separators=(",", ":")).encode()
        assert g["group_id"] == "simgroup_" + blake3.blake3(b"vostrel-similarity-group-v1\0" + payload).hexdigest()

    # Same inventory, same bytes; at threshold 0 only the copies with equal hashes stay.
    analysed(python_package, inv, "--output", tmp_path / "b.json")
    assert (tmp_path / "b.json").read_bytes() == data
    analysed(python_package, inv, "--output", tmp_path / "c.json", "--threshold", "0")
    strict = json.loads((tmp_path / "c.json").read_bytes())
    zero = {tuple(m["relative_path"] for m in g["members"]) for g in strict["groups"]}
    expected_zero = {k for k, _ in EXPECTED.items()
                     if len({m["perceptual_hash"] for m in by_path[k[0]]["members"]}) == 1}
    assert zero == expected_zero and len(zero) < len(EXPECTED)


def test_default_threshold_is_the_reviews(run_core):
    import importlib

    sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[2] / "python"))
    analysis = importlib.import_module("vostrel.similarity.analysis")
    for command in ("review", "check"):
        r = run_core("describe", command)
        inputs = json.loads(r.stdout)["command"]["inputs"]
        [threshold] = [i for i in inputs if i["name"] == "phash_threshold"]
        assert threshold["default"] == str(analysis.DEFAULT_THRESHOLD)


def test_baseline_marks_groups_new_changed_unchanged_and_resolved(python_package, planted, core_exe, tmp_path):
    root, inv = planted
    before = tmp_path / "before"
    shutil.copytree(root / "ds", before)
    (before / EXACT_COPY[0]).unlink()
    shutil.copyfile(before / "train/coffee/coffee.png", before / "train/coffee/coffee_copy.png")
    shutil.copyfile(before / "val/gravel/gravel.png", before / "val/gravel/gravel_copy.png")
    base = inventory(core_exe, before, tmp_path / "before.json")
    analysed(python_package, inv, "--baseline", base, "--output", tmp_path / "a.json")
    doc = json.loads((tmp_path / "a.json").read_bytes())
    status = {g["members"][0]["relative_path"]: g["baseline_status"] for g in doc["groups"]}
    assert status == {"test/person/astronaut_crop.jpg": "unchanged", "train/bird/bird_05.png": "new",
                      "train/cat/chelsea.png": "unchanged", "train/coffee/coffee.png": "changed",
                      "train/coins/coins.png": "unchanged", "train/rocket/rocket.png": "unchanged"}
    b = doc["baseline"]
    assert (b["groups"], b["new"], b["changed"], b["unchanged"], b["resolved"]) == (6, 1, 1, 4, 1)
    gravel = json.dumps({"content_hashes": [blake3.blake3((before / "val/gravel/gravel.png").read_bytes())
                                            .hexdigest()] * 2}, separators=(",", ":")).encode()
    assert b["resolved_group_ids"] == [
        "simgroup_" + blake3.blake3(b"vostrel-similarity-group-v1\0" + gravel).hexdigest()]


def refused(r, code, message):
    """The one error document on stderr, as the core prints it, and nothing on stdout."""
    assert r.returncode == 2 and r.stdout == b"", r.stderr.decode(errors="replace")
    assert r.stderr.endswith(b"\n") and r.stderr.count(b"\n") == 1 and b"Traceback" not in r.stderr
    doc = json.loads(r.stderr)
    err = doc["error"]
    assert set(doc) == {"agent_api_version", "error", "next_actions"} and doc["agent_api_version"] == 1
    assert set(err) == {"code", "message", "retryable", "remediation"} and err["retryable"] is False, err
    assert err["code"] == code and err["message"].startswith(message), err
    assert err["message"][:1].islower() and not err["message"].endswith("."), err
    summary = err["remediation"]["summary"]
    assert summary[:1].isupper() and summary.endswith("."), summary
    return err


def test_refusals(python_package, planted, tmp_path):
    _, inv = planted
    original = inv.read_bytes()
    (tmp_path / "not.json").write_text('{"namespace": "other"}')
    cases = [
        (["--threshold", "65"], "INVALID_ARGUMENT", "threshold must be between 0 and 64"),
        (["--output", inv], "INVALID_ARGUMENT", "output must not replace an input inventory: "),
        (["--output", tmp_path / "x.json", "--gallery", tmp_path / "x.json"], "INVALID_ARGUMENT",
         "gallery and output must be different files"),
    ]
    for extra, code, message in cases:
        args = [inv, *extra] if "--output" in extra else [inv, "--output", tmp_path / "o.json", *extra]
        refused(similarity(python_package, *args), code, message)
    os.mkfifo(tmp_path / "fifo.json")
    for path, message in [(tmp_path / "missing.json", "No such file or directory (os error 2)"),
                          (tmp_path / "not.json", "unsupported inventory namespace other"),
                          (tmp_path, "inventory is not a regular file"),
                          (tmp_path / "fifo.json", "inventory is not a regular file")]:
        r = similarity(python_package, path, "--output", tmp_path / "o.json")
        err = refused(r, "SIMILARITY_FAILED", "")
        assert err["message"] == f"cannot load inventory {path}: {message}"
    assert inv.read_bytes() == original and not (tmp_path / "o.json").exists()


def tree(root):
    """Every entry below root: its type, and a file's bytes or a link's target."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            info = os.lstat(path)
            if os.path.islink(path):
                out[path] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                out[path] = ("file", info.st_ino, open(path, "rb").read())
            else:
                out[path] = ("other", info.st_mode)
    return out


def _gallery_is_inventory(d):
    return ["--output", d / "out.json", "--gallery", d / "inv.json"]


def _gallery_is_baseline_link(d):
    os.link(d / "inv.json", d / "old.json")
    return ["--baseline", d / "inv.json", "--output", d / "out.json", "--gallery", d / "old.json"]


def _gallery_is_directory(d):
    (d / "pages").mkdir()
    return ["--output", d / "out.json", "--gallery", d / "pages"]


def _gallery_is_fifo(d):
    os.mkfifo(d / "page.html")
    return ["--output", d / "out.json", "--gallery", d / "page.html"]


def _gallery_is_symlink(d):
    (d / "real.html").write_text("mine")
    os.symlink("real.html", d / "page.html")
    return ["--output", d / "out.json", "--gallery", d / "page.html"]


def _gallery_through_alias(d):
    os.symlink(".", d / "alias")
    return ["--output", d / "same.json", "--gallery", d / "alias" / "same.json"]


def _gallery_hard_link_of_output(d):
    (d / "out.json").write_text("old report")
    os.link(d / "out.json", d / "page.html")
    return ["--output", d / "out.json", "--gallery", d / "page.html"]


def _output_missing_dirs_alias(d):
    os.symlink(".", d / "alias")
    return ["--output", d / "new" / "x.json", "--gallery", d / "alias" / "new" / "x.json"]


@pytest.mark.parametrize("make,message", [
    (_gallery_is_inventory, "gallery must not replace an input inventory: "),
    (_gallery_is_baseline_link, "gallery must not replace an input inventory: "),
    (_gallery_is_directory, "gallery must be a regular file: "),
    (_gallery_is_fifo, "gallery must be a regular file: "),
    (_gallery_is_symlink, "gallery must be a regular file: "),
    (_gallery_through_alias, "gallery and output must be different files"),
    (_gallery_hard_link_of_output, "gallery and output must be different files"),
    (_output_missing_dirs_alias, "gallery and output must be different files"),
], ids=lambda v: v.__name__.strip("_") if callable(v) else None)
def test_outputs_checked_before_anything_is_written(python_package, planted, tmp_path, make, message):
    _, inv = planted
    shutil.copyfile(inv, tmp_path / "inv.json")
    args = make(tmp_path)
    before = tree(tmp_path)
    refused(similarity(python_package, tmp_path / "inv.json", *args), "INVALID_ARGUMENT", message)
    assert tree(tmp_path) == before


def test_output_through_a_linked_directory_is_written(python_package, planted, tmp_path):
    _, inv = planted
    (tmp_path / "reports").mkdir()
    os.symlink("reports", tmp_path / "alias")
    out = analysed(python_package, inv, "--output", tmp_path / "alias" / "a.json",
                   "--gallery", tmp_path / "reports" / "nested" / "g.html")
    assert out["output"] == str(tmp_path / "alias" / "a.json")
    assert json.loads((tmp_path / "reports" / "a.json").read_bytes())["summary"] == out["summary"]
    assert (tmp_path / "reports" / "nested" / "g.html").read_bytes().startswith(b"<!DOCTYPE html>")
    assert sorted(os.listdir(tmp_path / "reports")) == ["a.json", "nested"]


def _crafted(inv, how):
    doc = json.loads(inv.read_bytes())
    if how == "root":
        doc["root"] = "\ud800"
        return json.dumps(doc)  # escaped, as a JSON writer would
    if how == "label":
        rec = doc["records"][0]
        rec["label"] = "\udfff"
        rec["relative_path"] = "/".join([rec["split"], rec["label"], rec["relative_path"].split("/")[-1]])
        return json.dumps(doc)
    text = json.dumps(doc)
    return text[:-1] + ', "extra": ' + "[" * 100000 + "]" * 100000 + "}"


@pytest.mark.parametrize("how,message", [
    ("root", "inventory holds a text with a lone surrogate"),
    ("label", "inventory holds a text with a lone surrogate"),
    ("deep", "inventory nests deeper than 128 levels"),
])
def test_crafted_inventory_is_refused_cleanly(python_package, planted, tmp_path, how, message):
    _, inv = planted
    path = tmp_path / "crafted.json"
    path.write_text(_crafted(inv, how), encoding="ascii")
    r = similarity(python_package, path, "--output", tmp_path / "o.json", "--gallery", tmp_path / "g.html")
    err = refused(r, "SIMILARITY_FAILED", f"cannot load inventory {path}: ")
    assert err["message"].endswith(message) and os.listdir(tmp_path) == ["crafted.json"]


def without_numpy(package, tmp_path, *args, module="numpy"):
    blocker = tmp_path / "blocker"
    blocker.mkdir(exist_ok=True)
    (blocker / f"{module}.py").write_text(f'raise ImportError("No module named \'{module}\'")\n')
    return subprocess.run([sys.executable, "-m", "vostrel.similarity", *map(str, args)], capture_output=True,
                          env=dict(os.environ, PYTHONPATH=f"{blocker}{os.pathsep}{package}"))


@pytest.mark.parametrize("args", [["INVENTORY", "--output", "OUT"], ["INVENTORY", "--output", "OUT", "--gallery",
                                                                      "HTML"]], ids=["report", "gallery"])
def test_without_numpy_says_what_to_install(python_package, planted, tmp_path, args):
    _, inv = planted
    args = [{"INVENTORY": inv, "OUT": tmp_path / "o.json", "HTML": tmp_path / "g.html"}.get(a, a) for a in args]
    err = refused(without_numpy(python_package, tmp_path, *args), "SIMILARITY_FAILED",
                  "the numpy package is not installed; install numpy or the similarity extra")
    # What can be installed today: the packages by name, or the extra from the built wheel or the checkout.
    summary = err["remediation"]["summary"]
    commands = ["pip install numpy pillow blake3", "pip install './python[similarity]'",
                "pip install 'dist/vostrel-0.9.0-py3-none-manylinux_2_31_x86_64.whl[similarity]'"]
    assert all(c in summary for c in commands) and "vostrel[similarity]" not in err["message"] + summary
    # The README quotes the refusal and names the same commands.
    readme = " ".join((REPO / "README.md").read_text().split())
    assert f'"{err["message"]}"' in readme and all(f"`{c}`" in readme for c in commands)
    assert not (tmp_path / "o.json").exists() and not (tmp_path / "g.html").exists()


def test_without_pillow_only_the_gallery_is_refused(python_package, planted, tmp_path):
    _, inv = planted
    made = without_numpy(python_package, tmp_path, inv, "--output", tmp_path / "o.json", module="PIL")
    assert made.returncode == 0, made.stderr
    refused(without_numpy(python_package, tmp_path, inv, "--output", tmp_path / "p.json", "--gallery",
                          tmp_path / "g.html", module="PIL"),
            "SIMILARITY_FAILED", "the gallery needs Pillow and blake3; install them or the similarity extra")
    assert not (tmp_path / "g.html").exists() and not (tmp_path / "p.json").exists()


def test_help_without_numpy(python_package, tmp_path):
    for flag in ("--help", "-h"):
        shown = without_numpy(python_package, tmp_path, flag)
        assert (shown.returncode, shown.stderr) == (0, b"")
        assert shown.stdout.startswith(b"usage: python -m vostrel.similarity ") and b"--threshold" in shown.stdout


class Dom(HTMLParser):
    """Groups (with their hidden flag), images, summary figures and the shown count of a dumped page."""

    def __init__(self, text):
        super().__init__()
        self.groups, self.images, self.summary, self.missing, self.skipped = [], [], {}, 0, 0
        self.image_attributes, self.about = [], False
        self._summary, self._shown, self.shown = None, False, None
        self._notice, self.notice = False, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "section" and "group" in a.get("class", "").split():
            self.groups.append({"kinds": a["data-kinds"].split("/"), "splits": a["data-splits"].split("/"),
                                "hidden": "hidden" in a, "images": 0, "status": a.get("data-baseline-status"),
                                "members": [], "no_pairs": False})
        elif tag == "figure" and a.get("class") == "member":
            self.groups[-1]["members"].append(a)
        elif tag == "p" and a.get("class") == "no-pairs":
            self.groups[-1]["no_pairs"] = True
        elif tag == "p" and a.get("id") == "about":
            self.about = True
        elif tag == "img":
            # A copy of an earlier picture gets its source from the page's script.
            self.images.append(a.get("src"))
            self.image_attributes.append(a)
            self.groups[-1]["images"] += 1
        elif tag == "li" and "data-summary" in a:
            self._summary = a["data-summary"]
        elif tag == "b" and a.get("id") == "shown":
            self._shown = True
        elif tag == "div" and a.get("class") == "missing":
            self.missing += 1
        elif tag == "div" and a.get("class") == "skipped":
            self.skipped += 1
        elif tag == "p" and a.get("id") == "pictures-notice":
            self._notice = True

    def handle_data(self, data):
        if self._notice:
            self.notice, self._notice = data, False
        elif self._shown:
            self.shown, self._shown = int(data), False
        elif self._summary and data.strip().isdigit():
            self.summary[self._summary], self._summary = int(data), None


def chromium(profile, *args):
    exe = shutil.which("chromium")
    if exe is None:
        pytest.fail("chromium is not installed; scripts/bootstrap installs it")
    r = subprocess.run([exe, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                        "--disable-component-update", "--disable-sync", "--no-first-run",
                        f"--user-data-dir={profile}", *args], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    return r.stdout.decode()


def test_gallery_in_chromium(python_package, planted, tmp_path):
    root, inv = planted
    out = analysed(python_package, inv, "--output", tmp_path / "a.json", "--gallery", tmp_path / "gallery.html")
    page = tmp_path / "gallery.html"
    assert out["gallery"] == str(page)
    text = page.read_text()
    # Self-contained: nothing to fetch, and the page's policy forbids fetching.
    assert not re.search(r"(src|href)=\"(?!data:)", text) and "https:" not in text and "http:" not in text
    assert "default-src 'none'" in text

    url = page.as_uri()
    dom = Dom(chromium(tmp_path / "profile", "--dump-dom", url))
    assert len(dom.groups) == len(EXPECTED) and dom.shown == len(EXPECTED)
    assert [g["kinds"] for g in dom.groups] == [["cross_split", "label_conflict"], ["cross_split"],
                                                ["cross_split"], ["cross_split"], ["label_conflict"],
                                                ["near_duplicate"]]
    assert not any(g["hidden"] for g in dom.groups) and dom.missing == 0
    assert [g["images"] for g in dom.groups] == [2] * len(EXPECTED)
    assert all(src.startswith("data:image/jpeg;base64,") for src in dom.images)
    assert dom.summary == {"records": 22, "groups": 6, "grouped samples": 12, "cross-split leakage": 4,
                           "label conflicts": 2, "exact copies": 1, "threshold": 6}

    # The filters, preset from the address fragment as a shared link would.
    for fragment, shown in [("kind=label_conflict", 2), ("kind=cross_split&split=test", 1),
                            ("label=cat", 2), ("kind=near_duplicate", 1), ("split=nowhere", 6),
                            # What does not decode is ignored; the rest still applies.
                            ("kind=label_conflict&x=%E0%A4%A", 2), ("label=%E0%A4%A&kind=cross_split", 4),
                            ("%ZZ=cat&split=val", 3)]:
        dom = Dom(chromium(tmp_path / "profile", "--dump-dom", f"{url}#{fragment}"))
        assert dom.shown == shown and sum(not g["hidden"] for g in dom.groups) == shown, fragment

    shot = tmp_path / "gallery.png"
    chromium(tmp_path / "profile", "--window-size=1280,1600", f"--screenshot={shot}", url)
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and shot.stat().st_size > 50000


def test_gallery_draws_only_files_that_still_match(python_package, planted, tmp_path):
    root, inv = planted
    ds = tmp_path / "ds"
    shutil.copytree(root / "ds", ds)
    doc = json.loads(inv.read_bytes())
    doc["root"] = str(ds)
    moved = tmp_path / "moved.json"
    moved.write_text(json.dumps(doc))
    Image.new("RGB", (8, 8)).save(ds / "val/cat/chelsea_small.jpg")
    (ds / "train/rocket/rocket_q25.jpg").unlink()
    analysed(python_package, moved, "--output", tmp_path / "a.json", "--gallery", tmp_path / "g.html")
    dom = Dom((tmp_path / "g.html").read_text())
    assert dom.missing == 2 and len(dom.images) == 10


def test_gallery_bounds_its_pictures_and_embeds_each_content_once(python_package, core_exe, tmp_path):
    sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[2] / "python"))
    from vostrel.similarity.gallery import MAX_PICTURES

    extra = 150
    ds = tmp_path / "ds"
    for split in ("train", "val"):
        (ds / split / "astronaut").mkdir(parents=True)
    picture = Image.fromarray(skimage.data.astronaut()).resize((256, 256))
    picture.save(ds / "train/astronaut/0.png")
    data = (ds / "train/astronaut/0.png").read_bytes()
    for i in range(1, MAX_PICTURES + extra):
        (ds / ("val" if i % 2 else "train") / "astronaut" / f"{i}.png").write_bytes(data)
    inv = inventory(core_exe, ds, tmp_path / "inventory.json")
    analysed(python_package, inv, "--output", tmp_path / "a.json", "--gallery", tmp_path / "g.html")
    page = tmp_path / "g.html"
    text = page.read_text()
    assert text.count("data:image/jpeg;base64,") == 1 and page.stat().st_size < 2_000_000

    dom = Dom(chromium(tmp_path / "profile", "--dump-dom", page.as_uri()))
    assert len(dom.images) == MAX_PICTURES and len(set(dom.images)) == 1
    assert dom.images[0].startswith("data:image/jpeg;base64,")
    assert dom.skipped == extra and dom.missing == 0
    total = MAX_PICTURES + extra
    assert dom.notice == (f"Images are drawn for the first {MAX_PICTURES} of {total} grouped samples; "
                          f"the other {extra} are listed without images.")


def pattern_image(bits):
    """A 32 x 32 grey image whose perceptual hash is the given 64 bits (a
    coefficient for each bit of the 8 x 8 low-frequency block, positive for
    a 1; with 32 ones, the first the DC term's, the median falls between)."""
    import numpy as np

    assert bits >> 63 == 1 and bin(bits).count("1") == 32
    n = np.arange(32)
    basis = np.cos(np.pi * np.outer(np.arange(8), 2 * n + 1) / 64)  # [frequency, position]
    signs = np.array([1.0 if bits >> (63 - i) & 1 else -1.0 for i in range(64)]).reshape(8, 8)
    signs[0, 0] = 0.0
    pixels = 128 + 1.5 * basis.T @ signs @ basis  # [row, column]
    return Image.fromarray(np.clip(np.rint(pixels), 0, 255).astype(np.uint8), "L")


def flip(bits, ones, zeros):
    """The bits with the given ones cleared and zeros set (bit 0 the most significant)."""
    for i in ones:
        assert bits >> (63 - i) & 1
        bits &= ~(1 << (63 - i))
    for i in zeros:
        assert not bits >> (63 - i) & 1
        bits |= 1 << (63 - i)
    return bits


def random_pattern(rng):
    return 1 << 63 | sum(1 << (63 - i) for i in rng.sample(range(1, 64), 31))


def phash_distance(a, b):
    return bin(int(a["perceptual_hash"], 16) ^ int(b["perceptual_hash"], 16)).count("1")


# Measures every picture once the page has loaded, as the browser lays it out.
MEASURE = """<script>
window.addEventListener("load", function () {
  Array.prototype.forEach.call(document.querySelectorAll("img"), function (img) {
    var box = img.getBoundingClientRect();
    img.setAttribute("data-box", box.width + "x" + box.height);
    img.setAttribute("data-natural", img.naturalWidth + "x" + img.naturalHeight);
    img.setAttribute("data-rendering", getComputedStyle(img).imageRendering);
  });
  document.body.setAttribute("data-measured", "yes");
});
</script></body>"""


def test_gallery_of_small_images_enlarges_orders_by_baseline_and_shows_joins(python_package, core_exe, tmp_path):
    import random

    rng = random.Random(7)
    chain0 = random_pattern(rng)
    ones = [i for i in range(1, 64) if chain0 >> (63 - i) & 1]
    zeros = [i for i in range(1, 64) if not chain0 >> (63 - i) & 1]
    chain1 = flip(chain0, ones[:2], zeros[:2])
    chain2 = flip(chain1, ones[2:4], zeros[2:4])  # 4 from chain1, 8 from chain0
    copy, near = random_pattern(rng), random_pattern(rng)
    near_ones = [i for i in range(1, 64) if near >> (63 - i) & 1]
    near_zeros = [i for i in range(1, 64) if not near >> (63 - i) & 1]
    before = {
        # In path order a, b, c the chain's far end b comes before its middle c.
        "train/chain/a.png": chain0, "train/chain/c.png": chain1,
        "train/dup/q.png": copy, "val/dup/q.png": copy,
    }
    now = {**before, "train/chain/b.png": chain2,
           "test/new/r.png": near, "test/new/s.png": flip(near, near_ones[:1], near_zeros[:1]),
           **{f"test/big/{i:03d}.png": random_pattern(random.Random(11)) for i in range(65)}}
    for name, files in (("before", before), ("now", now)):
        for rel, bits in files.items():
            (tmp_path / name / rel).parent.mkdir(parents=True, exist_ok=True)
            pattern_image(bits).save(tmp_path / name / rel)
    old = inventory(core_exe, tmp_path / "before", tmp_path / "before.json")
    inv = inventory(core_exe, tmp_path / "now", tmp_path / "now.json")
    page = tmp_path / "gallery.html"
    analysed(python_package, inv, "--baseline", old, "--output", tmp_path / "a.json", "--gallery", page)
    doc = json.loads((tmp_path / "a.json").read_bytes())
    groups = {g["members"][0]["relative_path"]: g for g in doc["groups"]}
    chain = groups["train/chain/a.png"]
    a, b, c = chain["members"]
    # The chain as built: a-c and c-b within the threshold, a-b beyond it.
    assert (phash_distance(a, c), phash_distance(c, b), phash_distance(a, b)) == (4, 4, 8)
    assert b["distance_to_first"] == 8 and doc["threshold"] == 6

    measured = tmp_path / "measured.html"
    measured.write_text(page.read_text().replace("</body>", MEASURE))
    dom = Dom(chromium(tmp_path / "profile", "--virtual-time-budget=10000", "--dump-dom", measured.as_uri()))
    assert dom.about
    # New and changed before unchanged, though the unchanged group is leakage.
    assert [(g["status"], g["kinds"]) for g in dom.groups] == [
        ("new", ["near_duplicate"]), ("new", ["near_duplicate"]), ("changed", ["near_duplicate"]),
        ("unchanged", ["cross_split"])]
    # Each member shows the member it joined through and their distance.
    shown = dom.groups[2]["members"]
    assert [(m.get("data-joined-through"), m.get("data-join-distance")) for m in shown] == [
        (None, None), ("train/chain/c.png", "4"), ("train/chain/a.png", "4")]
    assert all(m["data-join-distance"] == "0" for m in dom.groups[0]["members"][1:])
    # Only the group of more than 64 leaves its pairwise distances out.
    assert [len(g["members"]) for g in dom.groups] == [65, 2, 3, 2]
    assert [g["no_pairs"] for g in dom.groups] == [True, False, False, False]

    assert len(dom.image_attributes) == 72
    for img in dom.image_attributes:
        width, height = map(float, img["data-box"].split("x"))
        assert max(width, height) >= 96 and img["data-natural"] == "32x32", img["data-box"]
        assert img["data-rendering"] == "pixelated" and img["src"].startswith("data:image/png;base64,")

    shot = tmp_path / "gallery.png"
    chromium(tmp_path / "profile", "--window-size=1280,1400", f"--screenshot={shot}", page.as_uri())
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
