"""The keyed JSONL files the benchmarks generate: `count` records of about
`size` bytes, every `change`-th record's score altered when asked."""
import json
import random


def write(path, seed, count, size, change=0):
    rnd = random.Random(seed)
    with open(path, "w") as f:
        for i in range(count):
            text = "".join(rnd.choice("abcdefghij klmnop") for _ in range(size - 120))
            rec = {"id": f"rec-{i:08d}", "label": rnd.choice(["cat", "dog", "bird"]),
                   "score": round(rnd.random(), 6), "tags": ["a", "b"], "meta": {"n": i, "ok": True},
                   "text": text}
            if change and i % change == 0:
                rec["score"] = 2
            f.write(json.dumps(rec) + "\n")
