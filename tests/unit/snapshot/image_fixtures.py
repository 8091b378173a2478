#!/usr/bin/env python3
"""Writes small test images into the directory given. Each name starts with
"c<channels>_", the channel count a decoder must report."""

import struct
import sys
import zlib
from pathlib import Path

import numpy as np
from PIL import Image, ImageCms, PngImagePlugin


def smooth(rng, width, height, channels):
    """Noise blown up from a coarse grid plus a gradient: structure at every scale."""
    coarse = rng.integers(0, 256, size=(max(2, height // 6), max(2, width // 6), channels), dtype=np.uint8)
    planes = [np.asarray(Image.fromarray(coarse[..., c]).resize((width, height), Image.BICUBIC), dtype=np.float64)
              for c in range(channels)]
    ramp = np.linspace(0, 60, width)[None, :] + np.linspace(0, 40, height)[:, None]
    out = np.stack([np.clip(p * 0.8 + ramp, 0, 255) for p in planes], axis=-1)
    return out.astype(np.uint8)


def png_16bit(path, samples):
    """A non-interlaced 16-bit PNG written by hand: Pillow narrows colour to 8 bits."""
    height, width, channels = samples.shape
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    rows = samples.astype(">u2").reshape(height, width * channels).tobytes()
    stride = width * channels * 2
    raw = b"".join(b"\0" + rows[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", width, height, 16, colour, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw))
                     + chunk(b"IEND", b""))


def png_with_ancillary_chunks(path, image):
    """Every kind of chunk a writer adds besides the pixels: none changes them."""
    info = PngImagePlugin.PngInfo()
    info.add_text("Comment", "plain")
    info.add_text("Software", "x" * 4000, zip=True)
    info.add_itxt("Title", "Überschrift", lang="de", tkey="Titel", zip=True)
    info.add(b"gAMA", struct.pack(">I", 45455))
    info.add(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000))
    info.add(b"sBIT", bytes([5, 6, 5]))
    info.add(b"bKGD", struct.pack(">3H", 1, 2, 3))
    info.add(b"tIME", struct.pack(">HBBBBB", 2024, 6, 7, 12, 0, 0))
    info.add(b"vpAg", bytes(9))  # unknown to every decoder
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    image.save(path, pnginfo=info, icc_profile=icc, dpi=(300, 300))


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20240607)
    rgb = lambda w, h: Image.fromarray(smooth(rng, w, h, 3), "RGB")

    rgb(200, 150).save(out / "c3_rgb_200x150.png")
    Image.fromarray(smooth(rng, 32, 32, 1)[..., 0], "L").save(out / "c1_grey_32x32.png")
    Image.fromarray(smooth(rng, 77, 41, 4), "RGBA").save(out / "c4_rgba_77x41.png")
    Image.fromarray(smooth(rng, 50, 60, 2), "LA").save(out / "c2_greyalpha_50x60.png")
    pal = rgb(64, 48).quantize(colors=40)
    pal.save(out / "c3_palette_64x48.png")
    pal.save(out / "c4_palette_trns_64x48.png", transparency=3)
    Image.fromarray(smooth(rng, 30, 20, 1)[..., 0], "L").save(out / "c2_grey_trns_30x20.png", transparency=7)
    fine = lambda a: np.clip(a.astype(np.int64) * 257 + rng.integers(-128, 129, a.shape), 0, 65535).astype(np.uint16)
    Image.fromarray(fine(smooth(rng, 90, 70, 1)[..., 0])).save(out / "c1_grey16_90x70.png")
    png_16bit(out / "c4_rgba16_45x33.png", fine(smooth(rng, 45, 33, 4)))
    png_16bit(out / "c3_rgb16_40x30.png", (smooth(rng, 40, 30, 3).astype(np.uint16) * 257))
    rgb(10, 7).save(out / "c3_tiny_10x7.png")
    rgb(1000, 20).save(out / "c3_wide_1000x20.png")
    rgb(33, 900).save(out / "c3_tall_33x900.png")
    rgb(5000, 12).save(out / "c3_strip_5000x12.png")
    rgb(640, 480).save(out / "c3_photo_640x480.jpg", quality=90)
    Image.fromarray(smooth(rng, 120, 80, 1)[..., 0], "L").save(out / "c1_grey_120x80.jpg", quality=85)
    rgb(160, 90).save(out / "c3_progressive_160x90.jpg", quality=80, progressive=True)
    rgb(150, 100).save(out / "c3_lossless_150x100.webp", lossless=True)
    rgb(150, 100).save(out / "c3_lossy_150x100.webp", quality=80)
    Image.fromarray(smooth(rng, 60, 40, 4), "RGBA").save(out / "c4_alpha_60x40.webp", lossless=True)
    # Lossless streams of every transform, cache and group layout the encoder
    # picks; a lossy image's alpha plane is a lossless stream too.
    for method, quality in ((0, 100), (4, 75), (6, 50)):
        rgb(151, 101).save(out / f"c3_lossless_m{method}_151x101.webp", lossless=True, quality=quality, method=method)
    rgb(129, 77).quantize(colors=12).convert("RGB").save(out / "c3_palette_129x77.webp", lossless=True)
    rgb(97, 65).quantize(colors=3).convert("RGB").save(out / "c3_palette3_97x65.webp", lossless=True)
    Image.fromarray(smooth(rng, 90, 70, 4), "RGBA").save(out / "c4_lossy_alpha_90x70.webp", quality=80)
    alpha = Image.fromarray(smooth(rng, 90, 70, 4), "RGBA")
    alpha.putalpha(Image.fromarray((smooth(rng, 90, 70, 1)[..., 0] > 128).astype(np.uint8) * 255, "L"))
    alpha.save(out / "c4_lossy_mask_90x70.webp", quality=80)
    # The content decides, not the name.
    rgb(48, 36).save(out / "c3_png_named.jpg", format="PNG")
    rgb(48, 36).save(out / "c3_jpeg_named.png", format="JPEG")
    Image.new("L", (40, 40), 128).save(out / "c1_uniform_40x40.png")
    Image.new("RGB", (40, 30), (0, 0, 0)).save(out / "c3_black_40x30.png")
    png_with_ancillary_chunks(out / "c3_ancillary_60x40.png", rgb(60, 40))


if __name__ == "__main__":
    main(sys.argv[1])
