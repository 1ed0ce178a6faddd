#!/bin/sh
# Runs the benchmark programs of two builds in turn, round after round, and
# prints per benchmark row the median speed of each build and the change:
#
#   bench/alternate.sh OLD_BUILD NEW_BUILD [ROUNDS]    (default 3 rounds)
#
# OLD_BUILD and NEW_BUILD are build folders configured with benchmarks on
# (TAVIO_BUILD_BENCH=ON, as bench/compare.sh makes them); nothing is built here.
# Every program bench/*Bench present in both runs once per round and build; the
# order of the two builds flips each round, so a drift of the machine (heat,
# clock, a neighbour's load) falls on both alike. Runs are pinned to one core
# with taskset when it is there.
#
#   BENCH_CPU=9             the core to pin to (default: the last one)
#   BENCH_MIN_TIME=0.2      seconds per benchmark (default: the programs' own)
#   BENCH_FILTER=REGEX      only the benchmarks whose name matches
#
# Rows are named like bench/compare.sh's table: entry-point paths as
# "path rate @frames" (per stream for the beamformer paths, per channel for the
# rest), every other benchmark as "Program:name". Speed is x real time; a
# benchmark without that counter is timed (1 / CPU time). "change" is new
# against old, positive when the new build is faster; "spread" is the larger of
# the two builds' (max - min) / median over the rounds: a change inside it is
# noise. JSON results stay in $TMPDIR (printed at the end) for a second look.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 OLD_BUILD NEW_BUILD [ROUNDS]" >&2
  exit 2
fi
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
rounds=${3:-3}
case $rounds in
  '' | *[!0-9]*) echo "ROUNDS must be a positive number, not '$rounds'" >&2; exit 2 ;;
esac
[ "$rounds" -ge 1 ] || { echo "ROUNDS must be at least 1" >&2; exit 2; }

programs=""
for exe in "$old"/bench/*Bench; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  if [ -x "$new/bench/$name" ]; then
    programs="$programs $name"
  else
    echo "only in $old: $name (skipped)" >&2
  fi
done
for exe in "$new"/bench/*Bench; do
  [ -x "$exe" ] || continue
  [ -x "$old/bench/$(basename "$exe")" ] || echo "only in $new: $(basename "$exe") (skipped)" >&2
done
if [ -z "$programs" ]; then
  echo "no benchmark program in both $old/bench and $new/bench" >&2
  exit 1
fi

pin=""
if command -v taskset >/dev/null 2>&1; then
  cpu=${BENCH_CPU:-$(($(nproc --all) - 1))}
  if taskset -c "$cpu" true 2>/dev/null; then
    pin="taskset -c $cpu"
  else
    echo "cannot pin to core $cpu: running unpinned" >&2
  fi
else
  echo "taskset not found: running unpinned" >&2
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/tavio-alternate.XXXXXX")
run() {  # BUILD SIDE ROUND PROGRAM
  dir=$out/$2/$3
  mkdir -p "$dir"
  exe=$1/bench/$4
  json=$dir/$4.json
  set -- --benchmark_format=json
  [ -z "${BENCH_MIN_TIME:-}" ] || set -- "$@" --benchmark_min_time="$BENCH_MIN_TIME"
  [ -z "${BENCH_FILTER:-}" ] || set -- "$@" --benchmark_filter="$BENCH_FILTER"
  # shellcheck disable=SC2086  # $pin is a command and its arguments, or nothing
  if ! $pin "$exe" "$@" >"$json" 2>"${json%.json}.err"; then
    echo "$exe failed (see ${json%.json}.err)" >&2
    rm -f "$json"
  fi
}

r=1
while [ "$r" -le "$rounds" ]; do
  for prog in $programs; do
    echo "round $r/$rounds: $prog" >&2
    if [ $((r % 2)) -eq 1 ]; then
      run "$old" old "$r" "$prog"
      run "$new" new "$r" "$prog"
    else
      run "$new" new "$r" "$prog"
      run "$old" old "$r" "$prog"
    fi
  done
  r=$((r + 1))
done

python3 - "$out" "$here/compare_table.py" "$old" "$new" "$rounds" "${pin:-unpinned}" <<'EOF'
import ast
import json
import os
import statistics
import sys

out, table_script, old_dir, new_dir, rounds, pin = sys.argv[1:7]

# The beamformer paths are measured per stream in bench/compare.sh's table, the
# others per channel: take that set from the table's own script.
beam_rows = set()
with open(table_script) as f:
    for node in ast.parse(f.read()).body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", "") == "BEAM_ROWS" for t in node.targets):
            beam_rows = set(ast.literal_eval(node.value))


def row_of(program, b):
    """Row name, measure and speed (higher is faster) of one benchmark result."""
    name = b["name"]
    if program == "EntryPointsBench" and name.startswith(("BM_Capture/", "BM_Render/")):
        parts = dict(p.split(":", 1) for p in name.split("/")[1:] if ":" in p)
        label = b.get("label", name)
        per_stream = name.startswith("BM_Capture/") and label in beam_rows
        counter = "x_realtime" if per_stream else "x_realtime_channel"
        row = f"{label} {parts.get('rate', '?')} @{parts.get('frames', '?')}"
        if counter in b:
            return row, "x RT/" + ("stream" if per_stream else "channel"), b[counter]
    else:
        row = f"{program}:{name}"
        for counter, measure in (("x_realtime_channel", "x RT/channel"), ("x_realtime", "x RT")):
            if counter in b:
                return row, measure, b[counter]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    cpu = b.get("cpu_time", 0.0) * scale
    return row, "1/CPU s", (1.0 / cpu if cpu > 0 else None)


# speeds[row] = {"old": [...], "new": [...]}, in program order then benchmark order.
speeds, measures, order = {}, {}, []
for side in ("old", "new"):
    for r in sorted(os.listdir(os.path.join(out, side)), key=int):
        folder = os.path.join(out, side, r)
        for fname in sorted(os.listdir(folder)):
            if not fname.endswith(".json"):
                continue
            with open(os.path.join(folder, fname)) as f:
                try:
                    data = json.load(f)
                except json.JSONDecodeError:
                    continue
            for b in data.get("benchmarks", []):
                if b.get("run_type", "iteration") != "iteration":
                    continue
                row, measure, v = row_of(fname[:-5], b)
                if v is None:
                    continue
                if row not in speeds:
                    speeds[row] = {"old": [], "new": []}
                    order.append(row)
                speeds[row][side].append(v)
                measures[row] = measure


def fmt(v):
    return f"{v:.0f}" if v >= 100 else (f"{v:.1f}" if v >= 1 else f"{v:.3g}")


def spread(vs):
    m = statistics.median(vs)
    return (max(vs) - min(vs)) / m * 100 if m else 0.0


rows, changes = [], []
for row in order:
    o, n = speeds[row]["old"], speeds[row]["new"]
    if not o or not n:
        rows.append([row, measures[row], fmt(statistics.median(o)) if o else "-",
                     fmt(statistics.median(n)) if n else "-", "-", "-", "missing in one build"])
        continue
    mo, mn = statistics.median(o), statistics.median(n)
    change = (mn / mo - 1) * 100
    noise = max(spread(o), spread(n))
    changes.append((change, row, noise))
    rows.append([row, measures[row], fmt(mo), fmt(mn), f"{change:+.1f}%", f"{noise:.1f}%",
                 f"{len(o)}+{len(n)} runs" if len(o) != int(rounds) or len(n) != int(rounds) else ""])

header = ["row", "measure", "old", "new", "change", "spread", ""]
widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
line = "  ".join("-" * w for w in widths[:-1])
print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
print(line)
for r in rows:
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
print(line)
print(f"old: {old_dir}\nnew: {new_dir}\n{rounds} rounds, alternating; {pin}; medians over the rounds")
if changes:
    cs = sorted(changes)
    print(f"{len(cs)} rows: median change {statistics.median(c for c, _, _ in cs):+.1f}%, "
          f"slowest {cs[0][0]:+.1f}% ({cs[0][1]}), fastest {cs[-1][0]:+.1f}% ({cs[-1][1]})")
    slower = [c for c in cs if c[0] <= -5]
    faster = [c for c in cs if c[0] >= 5]
    print(f"rows at least 5% slower: {len(slower)}"
          + ("".join(f"\n  {c:+.1f}% (spread {s:.1f}%) {r}" for c, r, s in slower) if slower else ""))
    print(f"rows at least 5% faster: {len(faster)}"
          + ("".join(f"\n  {c:+.1f}% (spread {s:.1f}%) {r}" for c, r, s in faster) if faster else ""))
print(f"JSON results: {out}")
EOF
