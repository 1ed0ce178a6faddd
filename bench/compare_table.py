#!/usr/bin/env python3
"""Prints the comparison table from the JSON files bench/compare.sh wrote.

Rows: every path through the entry points (EntryPointsBench), then the render
equalizer class beside its reference cascade, then the per-class benchmarks and
the peers themselves. Targets (ratio of x real time, same run, same input):
capture noise reduction per channel >= 5x WebRTC NS (its fastest level);
beamformer paths per stream >= 5x the WebRTC beamformer; render 10-band EQ per
channel >= 2x ten RBJ peaking biquads; every path allocation-free after warm-up
(from the steady-state allocation test).
"""
import json
import os
import sys

out_dir = sys.argv[1]


def load(name):
    path = os.path.join(out_dir, name + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


results = {}
context = None
for fname in sorted(os.listdir(out_dir)):
    if not fname.endswith("Bench.json"):
        continue
    data = load(fname[:-5])
    if data is None:
        continue
    context = context or data.get("context")
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        results[b["name"]] = dict(b, binary=fname[:-5])

# Allocation test: row name -> True (no allocation) / False.
alloc = {}
adata = load("allocations")
if adata:
    for suite in adata.get("testsuites", []):
        for t in suite.get("testsuite", []):
            name = t["name"].split("/", 1)[-1]
            if t.get("result") == "SKIPPED" or t.get("status") == "NOTRUN":
                continue
            alloc[name] = not t.get("failures")


def x(name, counter="x_realtime"):
    b = results.get(name)
    return None if b is None else b.get(counter)


ns_levels = [(lvl, x(f"BM_Peer_WebRtcNS/level:{lvl}")) for lvl in range(4)]
ns_levels = [(lvl, v) for lvl, v in ns_levels if v is not None]
ns_best = max(ns_levels, key=lambda p: p[1]) if ns_levels else None
beam = x("BM_Peer_WebRtcBeamformer")
copy = x("BM_Peer_Copy")

NR_ROWS = {"nr_per_channel", "nr_per_channel_aggressive", "mono_nr", "mono_nr_aggressive", "difference_and_nr"}
BEAM_ROWS = {"fft_then_nr", "fft_alone", "multiband_then_nr_aggressive", "multiband_builtin_nr", "multiband_alone"}
RENDER_ALLOC = {"render_eq": "render_plain", "render_nr": "render_nr",
                "render_nr_aggressive": "render_nr_aggressive", "render_nr_eq": "render_nr"}

SIZES = (64, 253, 512, 4096)
rows = []
summary = {}


def fmt(v):
    return "-" if v is None else (f"{v:.0f}" if v >= 100 else f"{v:.1f}")


def target_label(kind, target):
    return {"nr": f"capture noise reduction per channel >= {target:g}x WebRTC NS",
            "beam": f"beamformer paths per stream >= {target:g}x WebRTC beamformer",
            "eq": f"render 10-band EQ per channel >= {target:g}x RBJ cascade"}[kind]


# One row per path and rate: our x real time at each buffer size, the peer, the
# worst ratio over the sizes, and whether every size meets the target.
def add(path, rate, measure, by_size, peer_name, peer, kind, target, alloc_key):
    vals = [by_size.get(f) for f in SIZES]
    known = [v for v in vals if v is not None]
    ratio = min(known) / peer if known and peer else None
    met = "-"
    if target is not None:
        met = "n/a" if ratio is None else ("yes" if ratio >= target else "NO")
        s = summary.setdefault(target_label(kind, target), [0, 0])
        s[1] += 1
        s[0] += met == "yes"
    a = "-"
    if alloc_key is not None:
        state = alloc.get(alloc_key)
        a = {True: "none", False: "ALLOCATES", None: "untested"}[state]
        if state is not None:
            s = summary.setdefault("no allocation after warm-up (allocation test rows)", [0, 0])
            s[1] += 1
            s[0] += state
    rows.append([path, str(rate), measure] + [fmt(v) for v in vals] +
                [peer_name, fmt(peer), "-" if ratio is None else f"{ratio:.2f}x",
                 "-" if target is None else f">={target:g}x", met, a])


def entry_paths(prefix, counter_for):
    paths = {}
    for name, b in results.items():
        if not name.startswith(prefix):
            continue
        parts = dict(p.split(":") for p in name.split("/")[1:])
        key = (int(parts["row"]), int(parts["rate"]))
        label = b.get("label", "?")
        paths.setdefault(key, [label, {}])[1][int(parts["frames"])] = b.get(counter_for(label))
    return [(k[1], v[0], v[1]) for k, v in sorted(paths.items())]


ns_name = f"WebRTC NS L{ns_best[0]}" if ns_best else "WebRTC NS"
ns_x = ns_best[1] if ns_best else None
for rate, path, by_size in entry_paths("BM_Capture/", lambda l: "x_realtime" if l in BEAM_ROWS else "x_realtime_channel"):
    akey = f"{path}_{rate}"
    if path in NR_ROWS:
        add(path, rate, "per channel", by_size, ns_name, ns_x, "nr", 5, akey)
    elif path in BEAM_ROWS:
        add(path, rate, "per stream", by_size, "WebRTC beamformer", beam, "beam", 5, akey)
    else:
        add(path, rate, "per channel", by_size, "plain copy", copy, None, None, akey)

for rate, path, by_size in entry_paths("BM_Render/", lambda l: "x_realtime_channel"):
    akey = f"{RENDER_ALLOC.get(path, path)}_{rate}"
    cascade = x(f"BM_RbjCascadeTenBands/rate:{rate}", "x_realtime_channel")
    if path == "render_eq":
        add(path, rate, "per channel", by_size, "RBJ cascade x10", cascade, "eq", 2, akey)
    elif path == "render_nr_eq":
        add(path, rate, "per channel", by_size, "RBJ cascade x10", cascade, None, None, akey)
    else:
        add(path, rate, "per channel", by_size, ns_name, ns_x, None, None, akey)

# The equalizer class alone (512 frames) beside the cascade.
for rate in (44100, 48000):
    ours = x(f"BM_CEQTenBands/rate:{rate}", "x_realtime_channel")
    if ours is not None:
        add("CEQ class, 10 bands", rate, "per channel", {512: ours}, "RBJ cascade x10",
            x(f"BM_RbjCascadeTenBands/rate:{rate}", "x_realtime_channel"), "eq", 2, None)

# With --all: every other benchmark that reports x real time (classes, peers).
if "--all" in sys.argv[2:]:
    for name, b in sorted(results.items(), key=lambda kv: (kv[1]["binary"], kv[0])):
        if b["binary"] in ("EntryPointsBench", "MemoryBench") or "x_realtime" not in b:
            continue
        measure = "per channel" if "x_realtime_channel" in b else "per stream"
        v = b.get("x_realtime_channel", b["x_realtime"])
        rows.append([f"{b['binary']}:{name}", "-", measure, "-", "-", fmt(v), "-", "-", "-", "-", "-", "-", "-"])

header = ["path", "rate", "measure"] + [f"x RT @{f}" for f in SIZES] + \
         ["peer", "peer x RT", "worst ratio", "target", "met", "alloc"]
widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
line = "  ".join("-" * w for w in widths)
print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
print(line)
for r in rows:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
print(line)

if context:
    print(f"cores: {context.get('num_cpus')} (nproc {os.cpu_count()}), {context.get('mhz_per_cpu')} MHz, "
          f"our build: {sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].startswith('--') else '?'}; "
          "each benchmark runs on one core")
if ns_levels:
    print("WebRTC NS by level: " + ", ".join(f"L{l} {v:.0f}" for l, v in ns_levels))
for k in ("BM_Peer_WebRtcBeamformer", "BM_Peer_SpeexDenoise", "BM_Peer_Copy"):
    if x(k) is not None:
        print(f"{k[8:]}: {x(k):.0f} x real time per stream")
print("x RT @N: audio seconds per CPU second at buffers of N frames; worst ratio: lowest size / peer")
mem = results.get("BM_PluginProcessingMemory/iterations:1")
if mem and "bytes_total" in mem:
    print(f"memory of one plug-in object's processing (capture chain, render filter, both equalizers, "
          f"48000 Hz stereo): {mem['bytes_total']:.0f} bytes = {mem['bytes_objects']:.0f} in the objects + "
          f"{mem['bytes_heap_peak']:.0f} heap at peak ({mem['bytes_heap_built']:.0f} after construction)")
print("targets:")
for label, (ok, total) in summary.items():
    print(f"  {label}: {ok}/{total} rows met")
