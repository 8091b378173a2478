#!/usr/bin/env python3
"""What a user would write in Python: for every image below DIR, read the
file once, BLAKE3 of its bytes, Pillow decode and imagehash's phash.

  python_loop.py DIR [EXT...]   prints "<count> images <seconds> s <rate> images/s"
"""

import io
import sys
import time
from pathlib import Path

import blake3
import imagehash
from PIL import Image


def main():
    root = Path(sys.argv[1])
    exts = set(sys.argv[2:]) or {".jpg", ".jpeg", ".png", ".webp"}
    files = sorted(p for p in root.rglob("*") if p.suffix.lower() in exts and p.is_file())
    start = time.perf_counter()
    for path in files:
        data = path.read_bytes()
        blake3.blake3(data).hexdigest()
        with Image.open(io.BytesIO(data)) as im:
            str(imagehash.phash(im))
    elapsed = time.perf_counter() - start
    print(f"{len(files)} images {elapsed:.3f} s {len(files) / elapsed:.1f} images/s")


if __name__ == "__main__":
    main()
