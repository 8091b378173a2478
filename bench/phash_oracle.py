#!/usr/bin/env python3
"""Independent perceptual hash: Pillow decoding, grey conversion, Lanczos3 and
the DCT written in NumPy.

  phash_oracle.py hash FILE...   one line per file:
                                 "<hash> <width> <height> <channels> <FORMAT> <file>"
                                 or "error <message> <file>"
  phash_oracle.py bench DIR      hashes every .jpg/.jpeg/.png/.webp below DIR and
                                 prints the count, the elapsed seconds and the rate
"""

import math
import struct
import sys
import time
import zlib
from pathlib import Path

import numpy as np
from PIL import Image

SIDE = 32
BLOCK = 8
ZERO = 1e-9
MEDIA_SUFFIXES = {".jpg", ".jpeg", ".png", ".webp"}

# ---- decoding into (samples HxWxC as uint8/uint16, format) ----


def _png_16bit_colour(data):
    """Samples of a non-interlaced 16-bit RGB/RGBA/LA PNG, which Pillow narrows."""
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 16 or colour not in (2, 4, 6) or interlace != 0:
        return None
    channels = {2: 3, 4: 2, 6: 4}[colour]
    bpp = 2 * channels
    stride = width * bpp
    raw = zlib.decompress(b"".join(idat))
    out = bytearray(height * stride)
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        out[y * stride:(y + 1) * stride] = line
        prev = line
    samples = np.frombuffer(bytes(out), dtype=">u2").reshape(height, width, channels)
    return samples.astype(np.uint16)


def decode(path):
    data = Path(path).read_bytes()
    with Image.open(path) as im:
        fmt = {"JPEG": "JPEG", "PNG": "PNG", "WEBP": "WEBP"}.get(im.format)
        if fmt is None:
            raise ValueError(f"unsupported format {im.format}")
        if fmt == "PNG":
            wide = _png_16bit_colour(data)
            if wide is not None:
                return wide, fmt
        mode = im.mode
        if mode == "P":
            im = im.convert("RGBA" if "transparency" in im.info else "RGB")
        elif mode == "1":
            im = im.convert("L")
        elif mode == "CMYK":
            ink = np.asarray(im, dtype=np.uint32)
            c, m, y, k = (255 - ink[..., i] for i in range(4))
            rgb = np.stack([c * k // 255, m * k // 255, y * k // 255], axis=-1)
            return rgb.astype(np.uint8), fmt
        elif mode == "L" and "transparency" in im.info:
            im = im.convert("LA")
        if im.mode in ("I;16", "I;16B", "I;16L", "I"):
            samples = np.asarray(im).astype(np.uint16)[..., None]
        else:
            samples = np.asarray(im)
            if samples.ndim == 2:
                samples = samples[..., None]
        return samples, fmt


# ---- the hash ----


def to_grey8(samples):
    s = samples.astype(np.uint32)
    if s.shape[2] >= 3:
        luma = (2126 * s[..., 0] + 7152 * s[..., 1] + 722 * s[..., 2]) // 10000
    else:
        luma = s[..., 0]
    if samples.dtype == np.uint16:
        luma = (luma + 128) // 257
    return luma.astype(np.uint8)


F32 = np.float32
PI32 = F32(math.pi)


def sinc32(t):
    if t == 0:
        return F32(1.0)
    a = F32(t * PI32)
    return F32(F32(math.sin(float(a))) / a)


def lanczos3_32(x):
    if abs(x) < F32(3.0):
        return F32(sinc32(x) * sinc32(F32(x / F32(3.0))))
    return F32(0.0)


def taps(in_size, out_size):
    ratio = F32(F32(in_size) / F32(out_size))
    scale = F32(1.0) if ratio < 1 else ratio
    support = F32(F32(3.0) * scale)
    result = []
    for o in range(out_size):
        centre = F32(F32(F32(o) + F32(0.5)) * ratio)
        left = min(max(math.floor(F32(centre - support)), 0), in_size - 1)
        right = min(max(math.ceil(F32(centre + support)), left + 1), in_size)
        centre = F32(centre - F32(0.5))
        weights = [lanczos3_32(F32(F32(F32(i) - centre) / scale)) for i in range(left, right)]
        total = F32(0.0)
        for w in weights:
            total = F32(total + w)
        result.append((left, [F32(w / total) for w in weights]))
    return result


def resize32(grey):
    h, w = grey.shape
    if (h, w) == (SIDE, SIDE):
        return grey
    src = grey.astype(np.float32)
    rows = np.zeros((SIDE, w), dtype=np.float32)
    for y, (left, weights) in enumerate(taps(h, SIDE)):
        for i, wt in enumerate(weights):
            rows[y] += src[left + i] * wt
    out = np.zeros((SIDE, SIDE), dtype=np.float32)
    for x, (left, weights) in enumerate(taps(w, SIDE)):
        for i, wt in enumerate(weights):
            out[:, x] += rows[:, left + i] * wt
    clamped = np.clip(out, F32(0.0), F32(255.0)).astype(np.float64)
    return np.floor(clamped + 0.5).astype(np.uint8)


_k = np.arange(SIDE)[:, None]
_n = np.arange(SIDE)[None, :]
DCT = np.cos(np.pi * _k * (2 * _n + 1) / (2 * SIDE))


def phash(grey):
    x = resize32(grey).astype(np.float64)
    coeffs = DCT @ x @ DCT.T  # rows, then columns
    coeffs[np.abs(coeffs) < ZERO] = 0.0
    block = coeffs[:BLOCK, :BLOCK].reshape(-1)
    s = np.sort(block)
    median = (s[31] + s[32]) / 2
    h = 0
    for c in block:
        h = 2 * h + (1 if c > median else 0)
    return f"{h:016x}"


def hash_file(path):
    samples, fmt = decode(path)
    height, width, channels = samples.shape
    return phash(to_grey8(samples)), width, height, channels, fmt


def main(argv):
    if len(argv) >= 2 and argv[0] == "hash":
        for name in argv[1:]:
            try:
                h, w, ht, c, fmt = hash_file(name)
                print(h, w, ht, c, fmt, name)
            except Exception as exc:  # one bad file must not stop the listing
                print("error", type(exc).__name__, name)
        return 0
    if len(argv) == 2 and argv[0] == "bench":
        files = sorted(p for p in Path(argv[1]).rglob("*")
                       if p.is_file() and p.suffix.lower() in MEDIA_SUFFIXES)
        start = time.perf_counter()
        hashed = 0
        for p in files:
            try:
                hash_file(p)
                hashed += 1
            except Exception:
                pass
        elapsed = time.perf_counter() - start
        rate = hashed / elapsed if elapsed > 0 else 0.0
        print(f"images {hashed} files {len(files)} seconds {elapsed:.3f} images_per_second {rate:.1f}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
