"""A self-contained HTML gallery of a similarity analysis.

One file: styles, script and thumbnails (data URIs made with Pillow from the
dataset files) are inline, and its content security policy lets the page
load nothing else, so it opens offline. A thumbnail is drawn only from a file
whose bytes still have the content hash the inventory recorded. Each content
is decoded and embedded once (its copies show the same picture), and at most
MAX_PICTURES members get one, so the page stays bounded. Small images are
drawn enlarged by a whole factor, pixel for pixel, so that they can be judged.
"""

from __future__ import annotations

import base64
import html
import io
import os
from typing import Dict, List, NamedTuple, Optional, Tuple

from vostrel._files import read_regular
from vostrel._identities import hasher, hex_digest
from vostrel.similarity.analysis import INSTALL_REMEDIATION, PAIR_LIMIT, SimilarityError, join_tree

THUMBNAIL_SIDE = 192
THUMBNAIL_QUALITY = 80
# The long side a thumbnail is drawn at, at least: smaller images are drawn
# enlarged, and kept lossless (PNG) so that their pixels show as they are.
MIN_DRAWN_SIDE = 96
# The inventory scan decodes files up to this size; larger ones get no thumbnail.
MEDIA_LIMIT = 33554432
# Members past this many, in page order, are listed without a picture.
MAX_PICTURES = 2000

_KIND_ORDER = ("cross_split", "label_conflict")


def _kinds(group: dict) -> List[str]:
    kinds = [k for k in _KIND_ORDER if group[k]]
    return kinds or ["near_duplicate"]


def _rank(group: dict) -> Tuple[int, int]:
    # Against a baseline, what is new or changed first; then leakage with a
    # conflict, leakage, conflicts, and the rest.
    unchanged = group.get("baseline_status") == "unchanged"
    return unchanged, {(True, True): 0, (True, False): 1, (False, True): 2, (False, False): 3}[
        (group["cross_split"], group["label_conflict"])]


def _modules():
    try:
        hasher()
        from PIL import Image
    except ImportError as exc:
        raise SimilarityError("the gallery needs Pillow and blake3; install them or the similarity extra",
                              INSTALL_REMEDIATION) from exc
    return Image


def _current_bytes(root: str, member: dict) -> Optional[bytes]:
    """The bytes of the member's file, or None when it is gone or no longer has its content hash."""
    _modules()
    path = os.path.join(root, *member["relative_path"].split("/"))
    try:
        data = read_regular(path, MEDIA_LIMIT, label="sample")
    except (OSError, ValueError):
        return None
    return data if hex_digest(data) == member["content_hash"] else None


class Thumbnail(NamedTuple):
    uri: str
    width: int  # the size it is drawn at
    height: int
    enlarged: bool


def _thumbnail(data: bytes) -> Optional[Thumbnail]:
    """A thumbnail of an image's bytes, or None when they do not decode."""
    Image = _modules()
    try:
        with Image.open(io.BytesIO(data)) as image:
            image.draft("RGB", (THUMBNAIL_SIDE, THUMBNAIL_SIDE))
            thumb = image.convert("RGB")
            thumb.thumbnail((THUMBNAIL_SIDE, THUMBNAIL_SIDE))
    except (OSError, ValueError, SyntaxError, Image.DecompressionBombError):
        return None
    out = io.BytesIO()
    width, height = thumb.size
    side = max(width, height)
    if side >= MIN_DRAWN_SIDE:
        thumb.save(out, format="JPEG", quality=THUMBNAIL_QUALITY)
        return Thumbnail("data:image/jpeg;base64," + base64.b64encode(out.getvalue()).decode("ascii"),
                         width, height, False)
    thumb.save(out, format="PNG")
    factor = -(-MIN_DRAWN_SIDE // side)
    return Thumbnail("data:image/png;base64," + base64.b64encode(out.getvalue()).decode("ascii"),
                     width * factor, height * factor, True)


def _size_attributes(thumb: Thumbnail) -> str:
    enlarged = ' class="enlarged"' if thumb.enlarged else ""
    return f'width="{thumb.width}" height="{thumb.height}"{enlarged}'


def _e(value) -> str:
    return html.escape(str(value), quote=True)


_MISSING = '<div class="missing">no image: the file is gone, changed or does not decode</div>'


class Pictures:
    """The pictures of one page: the first MAX_PICTURES members get one, each
    content is decoded once, and later members with that content point at
    the first picture's element (the page's script copies its source)."""

    def __init__(self, root: str):
        self.root = root
        self.drawn = 0
        self.skipped = 0
        # content hash: the first picture's element id and size attributes, None if undecodable
        self._by_content: Dict[str, Optional[Tuple[str, str]]] = {}

    def html(self, member: dict) -> str:
        if self.drawn >= MAX_PICTURES:
            self.skipped += 1
            return f'<div class="skipped">no image: this page draws the first {MAX_PICTURES} samples</div>'
        self.drawn += 1
        data = _current_bytes(self.root, member)
        if data is None:
            return _MISSING
        content = member["content_hash"]
        alt = _e(member["relative_path"])
        if content in self._by_content:
            first = self._by_content[content]
            return f'<img alt="{alt}" data-picture="{first[0]}" {first[1]}>' if first else _MISSING
        thumb = _thumbnail(data)
        if thumb is None:
            self._by_content[content] = None
            return _MISSING
        first = (f"picture-{len(self._by_content)}", _size_attributes(thumb))
        self._by_content[content] = first
        return f'<img id="{first[0]}" alt="{alt}" src="{thumb.uri}" {first[1]}>'


def _member_html(pictures: Pictures, member: dict, join: Optional[Tuple[int, int]], members: List[dict]) -> str:
    picture = pictures.html(member)
    if join is None:
        joined, attributes = "first of the group", ""
    else:
        through = members[join[0]]["relative_path"]
        joined = f"distance {join[1]} to {through}"
        attributes = f' data-joined-through="{_e(through)}" data-join-distance="{join[1]}"'
    size = ""
    if member["width"] is not None and member["height"] is not None:
        size = f'<span class="size">{member["width"]}&times;{member["height"]}</span>'
    return (f'<figure class="member" data-split="{_e(member["split"])}" data-label="{_e(member["label"])}"'
            f'{attributes}>{picture}<figcaption>'
            f'<span class="split">{_e(member["split"])}</span> '
            f'<span class="label">{_e(member["label"])}</span>'
            f'<span class="path">{_e(member["relative_path"])}</span>'
            f'<span class="distance">{_e(joined)}</span>{size}'
            f'</figcaption></figure>')


def _pairs_html(group: dict) -> str:
    if group["pairs"] is None:
        return (f'<p class="no-pairs">{len(group["members"])} samples: more than {PAIR_LIMIT}, so the pairwise '
                f'distances are not listed.</p>')
    # Two members: the one distance is already under the second picture.
    if len(group["members"]) < 3:
        return ""
    paths = [m["relative_path"] for m in group["members"]]
    rows = "".join(f"<tr><td>{_e(paths[i])}</td><td>{_e(paths[j])}</td><td>{d}</td></tr>"
                   for i, j, d in group["pairs"])
    return (f'<details><summary>{len(group["pairs"])} pairwise distances</summary>'
            f'<table class="pairs"><tr><th>sample</th><th>sample</th><th>distance</th></tr>{rows}</table>'
            f'</details>')


def _group_html(pictures: Pictures, group: dict, threshold: int) -> str:
    kinds = _kinds(group)
    badges = "".join(f'<span class="badge {k}">{k.replace("_", " ")}</span>' for k in kinds)
    if group["exact_copies"]:
        badges += '<span class="badge exact">exact copies</span>'
    status = ""
    if "baseline_status" in group:
        badges += f'<span class="badge status">{_e(group["baseline_status"])}</span>'
        status = f' data-baseline-status="{_e(group["baseline_status"])}"'
    joins = join_tree(group["members"], threshold)
    members = "".join(_member_html(pictures, m, j, group["members"]) for m, j in zip(group["members"], joins))
    return (f'<section class="group" id="{_e(group["group_id"])}"{status} data-kinds="{"/".join(kinds)}" '
            f'data-splits="{_e("/".join(group["splits"]))}" data-labels="{_e("/".join(group["labels"]))}">'
            f'<h2>{badges}<span class="count">{len(group["members"])} samples</span>'
            f'<code>{_e(group["group_id"])}</code></h2>'
            f'<div class="members">{members}</div>{_pairs_html(group)}</section>')


def _options(name: str, values: List[str], label: Dict[str, str]) -> str:
    items = ['<option value="">all</option>']
    items += [f'<option value="{_e(v)}">{_e(label.get(v, v))}</option>' for v in values]
    return f'<label>{name} <select id="filter-{name}">{"".join(items)}</select></label>'


_STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:0;background:#f4f4f2;color:#222}
header{position:sticky;top:0;background:#fff;border-bottom:1px solid #ccc;padding:10px 16px;z-index:1}
h1{font-size:18px;margin:0 0 6px}
.summary{display:flex;flex-wrap:wrap;gap:6px 18px;margin:0 0 8px;padding:0;list-style:none}
.summary b{font-size:16px}
.filters{display:flex;gap:16px;align-items:center}
main{padding:12px 16px}
.group{background:#fff;border:1px solid #ccc;border-radius:6px;margin:0 0 14px;padding:8px 12px}
.group[hidden]{display:none}
.group h2{font-size:14px;margin:0 0 8px;display:flex;gap:8px;align-items:center;flex-wrap:wrap}
.group h2 code{color:#777;font-size:11px}
.badge{border-radius:4px;padding:1px 6px;color:#fff;background:#666}
.badge.cross_split{background:#b3261e}.badge.label_conflict{background:#a15c00}
.badge.near_duplicate{background:#3d6b9a}.badge.exact{background:#555}.badge.status{background:#2e7d32}
.members{display:flex;gap:12px;overflow-x:auto}
.member{margin:0;width:200px;flex:none}
.member img{display:block;border:1px solid #ddd}
.member img.enlarged{image-rendering:pixelated}
.about{margin:0 0 12px;max-width:60em;color:#444}
.no-pairs{margin:6px 0 0;color:#555;font-size:12px}
.missing,.skipped{width:192px;height:120px;display:flex;align-items:center;text-align:center;background:#eee;color:#777}
.notice{margin:0 0 8px;padding:4px 8px;background:#fff3cd;border:1px solid #e0c060;border-radius:4px}
figcaption span{display:block;overflow-wrap:anywhere}
.split{font-weight:bold;display:inline!important}.label{display:inline!important;color:#a15c00}
.path{font-family:monospace;font-size:12px}.distance,.size{color:#555;font-size:12px}
.pairs{border-collapse:collapse;font-size:12px}.pairs td,.pairs th{border:1px solid #ddd;padding:2px 6px}
.empty{color:#777}
"""

# Attribute lists are joined with "/", which no label (a path segment) holds.
# Filters read and write the address fragment (#kind=...&split=...&label=...),
# so a filtered view can be linked and reopened.
_SCRIPT = """
(function () {
  Array.prototype.forEach.call(document.querySelectorAll("img[data-picture]"), function (img) {
    img.src = document.getElementById(img.getAttribute("data-picture")).src;
  });
  var names = ["kind", "split", "label"];
  var attrs = {kind: "kinds", split: "splits", label: "labels"};
  var groups = Array.prototype.slice.call(document.querySelectorAll("section.group"));
  function select(name) { return document.getElementById("filter-" + name); }
  function apply() {
    var shown = 0;
    groups.forEach(function (g) {
      var ok = names.every(function (n) {
        var want = select(n).value;
        return !want || g.getAttribute("data-" + attrs[n]).split("/").indexOf(want) >= 0;
      });
      g.hidden = !ok;
      if (ok) shown += 1;
    });
    document.getElementById("shown").textContent = String(shown);
  }
  function decoded(text) {
    try { return decodeURIComponent(text); } catch (e) { return null; }
  }
  function fromFragment() {
    var wanted = {};
    // A part that does not decode is ignored, as an unknown name is.
    location.hash.replace(/^#/, "").split("&").forEach(function (part) {
      var kv = part.split("=");
      if (kv.length !== 2) return;
      var k = decoded(kv[0]), v = decoded(kv[1]);
      if (k !== null && v !== null) wanted[k] = v;
    });
    names.forEach(function (n) {
      var s = select(n), v = wanted[n] || "";
      s.value = Array.prototype.some.call(s.options, function (o) { return o.value === v; }) ? v : "";
    });
  }
  names.forEach(function (n) {
    select(n).addEventListener("change", function () {
      var parts = names.filter(function (m) { return select(m).value; }).map(function (m) {
        return m + "=" + encodeURIComponent(select(m).value);
      });
      history.replaceState(null, "", parts.length ? "#" + parts.join("&") : location.pathname);
      apply();
    });
  });
  window.addEventListener("hashchange", function () { fromFragment(); apply(); });
  fromFragment();
  apply();
})();
"""


def render(doc: dict) -> str:
    """The gallery page of an analysis document: against a baseline, new and
    changed groups first; then leakage and label conflicts first."""
    groups = sorted(doc["groups"], key=_rank)  # stable: keeps the document's order within a rank
    summary = doc["summary"]
    items = [
        ("records", summary["records"]),
        ("groups", summary["groups"]),
        ("grouped samples", summary["grouped_records"]),
        ("cross-split leakage", summary["cross_split_groups"]),
        ("label conflicts", summary["label_conflict_groups"]),
        ("exact copies", summary["exact_copy_groups"]),
        ("threshold", doc["threshold"]),
    ]
    summary_html = "".join(f'<li data-summary="{_e(k)}">{_e(k)}: <b>{_e(v)}</b></li>' for k, v in items)
    if "baseline" in doc:
        b = doc["baseline"]
        for key in ("new", "changed", "unchanged", "resolved"):
            summary_html += f'<li data-summary="baseline {key}">{key} since baseline: <b>{b[key]}</b></li>'
    splits = sorted({s for g in groups for s in g["splits"]})
    labels = sorted({label for g in groups for label in g["labels"]})
    kinds = {"cross_split": "cross-split leakage", "label_conflict": "label conflict",
             "near_duplicate": "other near duplicates"}
    filters = (_options("kind", list(kinds), kinds) + _options("split", splits, {})
               + _options("label", labels, {})
               + f'<span>showing <b id="shown">{len(groups)}</b> of {len(groups)} groups</span>')
    pictures = Pictures(doc["root"])
    body = ("".join(_group_html(pictures, g, doc["threshold"]) for g in groups)
            or '<p class="empty">No near duplicates.</p>')
    about = (f'<p class="about" id="about">A group holds the samples whose perceptual hashes lie within '
             f'{_e(doc["threshold"])} bits of another member\'s, and it grows link by link: when a is that close '
             f'to b and b to c, a, b and c form one group even if a and c are further apart. Under each sample is '
             f'the member it joined through and their distance. Groups of up to {PAIR_LIMIT} samples list every '
             f'pairwise distance; larger ones leave the list out.</p>')
    notice = ""
    if pictures.skipped:
        notice = (f'<p class="notice" id="pictures-notice">Images are drawn for the first {pictures.drawn} of '
                  f'{pictures.drawn + pictures.skipped} grouped samples; the other {pictures.skipped} are listed '
                  f'without images.</p>')
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
            "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
            "<meta name=\"viewport\" content=\"width=device-width\">"
            f"<title>Near duplicates of {_e(doc['root'])}</title><style>{_STYLE}</style></head><body>"
            f"<header><h1>Near duplicates of <code>{_e(doc['root'])}</code></h1>"
            f"<ul class=\"summary\">{summary_html}</ul>{notice}<div class=\"filters\">{filters}</div></header>"
            f"<main>{about}{body}</main><script>{_SCRIPT}</script></body></html>\n")
