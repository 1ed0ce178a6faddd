#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang and runs each for
# FUZZ_SECONDS (default 60) side by side, from a scratch copy of its seed
# corpus. Prints the executions of each; a crash, leak or time-out fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TAVIO_JOBS:-$(nproc 2>/dev/null || echo 2)}
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(FuzzEntryPoints FuzzPropertyRequests FuzzSettingsFile FuzzTextParsers FuzzUpdateAnswer)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIO_FUZZ=ON
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

work=$(mktemp -d)
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  cp tests/fuzz/corpus/"$t"/* "$work/$t/"
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "$work/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  if [ "$rc" = 0 ]; then
    echo "fuzz: $t: ${execs:-?} execs in ${seconds} s, corpus $(ls "$work/$t" | wc -l) inputs"
  else
    failed=1
    echo "fuzz: $t FAILED (exit $rc)"
    grep -v '^#' "$work/$t.log" | tail -n 60
    for a in "$work/$t"-*; do [ -e "$a" ] && { echo "input $(basename "$a"):"; od -An -tx1 "$a" | head -20; }; done
  fi
done
rm -rf "$work"
exit "$failed"
