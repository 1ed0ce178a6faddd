#!/bin/sh
# Runs every benchmark program once, side by side with the peers, plus the
# steady-state allocation test, and prints one table: path, our x real time,
# the peer's, the ratio and whether the target is met.
#
#   bench/compare.sh [build-dir [--all]]  (default: build-bench beside bench/;
#                                         --all adds every per-class benchmark)
#   BENCH_MIN_TIME=0.2 bench/compare.sh  shorter runs (seconds per benchmark)
#
# Builds the benchmark configuration (RelWithDebInfo, benchmarks and tests on)
# when the build directory has none. JSON results stay in <build-dir>/compare/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-bench}
[ $# -gt 0 ] && shift
out=$build/compare

if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^TAVIO_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -G Ninja -DTAVIO_BUILD_BENCH=ON -DTAVIO_BUILD_TESTS=ON >/dev/null
fi
if ! grep -q '^TAVIO_BUILD_TESTS:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DTAVIO_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null

rm -rf "$out"
mkdir -p "$out"
min_time=${BENCH_MIN_TIME:-}
for exe in "$build"/bench/*Bench; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  echo "running $name" >&2
  if [ -n "$min_time" ]; then
    "$exe" --benchmark_format=json --benchmark_min_time="$min_time" >"$out/$name.json"
  else
    "$exe" --benchmark_format=json >"$out/$name.json"
  fi
done

alloc=$build/tests/KorvaneUSBAudioPlugin/TavioUSBAudioPlugin_tests
if [ -x "$alloc" ]; then
  echo "running the allocation test" >&2
  "$alloc" --gtest_filter='*SteadyState*' --gtest_output="json:$out/allocations.json" >/dev/null 2>&1 || true
fi

btype=$(sed -n "s/^CMAKE_BUILD_TYPE:STRING=//p" "$build/CMakeCache.txt")
python3 "$here/compare_table.py" "$out" "${btype:-default}" "$@"
