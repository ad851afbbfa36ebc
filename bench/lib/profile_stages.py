"""Sums a perf profile into the stages of a backup or restore and names the
slowest, with what would lift it. Usage: profile_stages.py TITLE PERF.DATA"""
import re
import subprocess
import sys

title, data = sys.argv[1], sys.argv[2]

STAGES = [
    ("compression", re.compile(r"quicklz|qlz|lzo|lz4|compress", re.I),
     "a faster level or codec for the data (LZ4 beside QuickLZ 2), or more compressing threads per reader"),
    ("CRC-32C", re.compile(r"crc|hardwareraw|tableraw", re.I),
     "the hardware instruction on three interleaved streams, or one checksum pass per frame instead of per block"),
    ("encryption", re.compile(r"aes|evp|encrypt|decrypt|cipher|gcm|ctr128", re.I),
     "AES-NI through OpenSSL's EVP in one call per frame, on more threads"),
    ("memory copies and fills", re.compile(r"memcpy|memmove|memset|memcmp|copy_page|clear_page|cleanse", re.I),
     "fewer copies between the read buffer, the frame and the write buffer (hand the buffer over instead)"),
    ("locks, waits and thread switches", re.compile(r"futex|pthread|sched|schedule|wait|sleep|critical|spin|lock", re.I),
     "deeper queues between reader, coder and writer, so threads block less often"),
    ("used-block bitmaps and layout", re.compile(r"bitmap|testbit|region|rb(insert|erase|node)", re.I),
     "walking the bitmap a word at a time and merging runs once"),
]
KERNEL_IO = ("kernel file I/O (page cache, reads and writes)",
             "larger, fewer, direct and overlapped transfers: bigger frames, more requests in flight")
OTHER = ("other program code", "a closer look at the listed functions")


def report(sort):
    text = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-g", "none",
                           "--sort", sort, "--percent-limit", "0"],
                          capture_output=True, text=True, check=False).stdout
    return [line for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


stage_share = {}
symbols = []
for line in report("dso,sym"):
    m = re.match(r"^\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*)$", line)
    if not m:
        continue
    share, dso, space, symbol = float(m.group(1)), m.group(2), m.group(3), m.group(4).strip()
    symbols.append((share, dso, symbol))
    stage = None
    for name, pattern, _ in STAGES:
        if pattern.search(symbol):
            stage = name
            break
    if stage is None:
        stage = KERNEL_IO[0] if space == "k" else OTHER[0]
    stage_share[stage] = stage_share.get(stage, 0.0) + share

threads = []
for line in report("comm"):
    m = re.match(r"^\s*([\d.]+)%\s+(.*)$", line)
    if m:
        threads.append((float(m.group(1)), m.group(2).strip()))

remedy = {name: text for name, _, text in STAGES}
remedy[KERNEL_IO[0]] = KERNEL_IO[1]
remedy[OTHER[0]] = OTHER[1]

print(f"\n### {title}\n")
print("| stage | share of samples |")
print("|---|---:|")
ranked = sorted(stage_share.items(), key=lambda kv: -kv[1])
for name, share in ranked:
    print(f"| {name} | {share:.1f} % |")
print("\nBusiest functions:\n")
print("| share | object | function |")
print("|---:|---|---|")
for share, dso, symbol in sorted(symbols, key=lambda s: -s[0])[:10]:
    print(f"| {share:.1f} % | {dso} | `{symbol}` |")
if threads:
    print("\nBy thread: " + ", ".join(f"{name} {share:.1f} %" for share, name in threads[:6]) + ".")
# Who calls the busiest function: a copy or a kernel entry says little alone.
if symbols:
    top = max(symbols, key=lambda s: s[0])[2]
    graph = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-G", "-S", top,
                            "-g", "caller,2,callee,function,percent"],
                           capture_output=True, text=True, check=False).stdout
    lines = [l.rstrip() for l in graph.splitlines() if l.strip() and not l.lstrip().startswith("#")]
    if lines:
        print(f"\nCallers of `{top}` (call graph, branches above 2 %):\n")
        print("```")
        print("\n".join(lines[:40]))
        print("```")
if ranked:
    name, share = ranked[0]
    print(f"\n**Slowest stage: {name} ({share:.1f} % of the samples).** What would lift it: {remedy[name]}.")
