"""Turns codec_bench's CSV into Markdown rows: MB/s each way, compressed size
per input size, and compression speed against LZ4 on the same data."""
import csv
import sys

rows = {}
for record in csv.DictReader(line for line in sys.stdin if "," in line):
    direction, codec, kind = record["name"].split("/")[:3]
    entry = rows.setdefault((codec, kind), {})
    entry[direction] = float(record["bytes_per_second"] or 0) / 1e6
    entry["ratio"] = float(record.get("ratio") or 0)

names = {"quicklz1": "QuickLZ 1", "quicklz2": "QuickLZ 2", "quicklz3": "QuickLZ 3", "lzo1x_1": "LZO1X-1", "lz4": "LZ4"}
print("| codec | data | compress MB/s | decompress MB/s | size / input | compress speed / LZ4 | decompress speed / LZ4 |")
print("|---|---|---:|---:|---:|---:|---:|")
for kind in ("text", "binary", "zeros", "random"):
    base = rows.get(("lz4", kind), {})
    for codec in ("lzo1x_1", "lz4", "quicklz1", "quicklz2", "quicklz3"):
        e = rows.get((codec, kind))
        if not e:
            continue
        c, d = e.get("compress", 0), e.get("decompress", 0)
        rc = c / base["compress"] if base.get("compress") else 0
        rd = d / base["decompress"] if base.get("decompress") else 0
        print(f"| {names[codec]} | {kind} | {c:.0f} | {d:.0f} | {e['ratio']:.3f} | {rc:.2f} | {rd:.2f} |")
