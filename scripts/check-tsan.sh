#!/usr/bin/env bash
# The clang build and the thread sanitizer: builds the host, D-Bus, plug-in and
# pane suites (and the programs they start) with clang and -fsanitize=thread,
# then runs the four suites side by side. A reported data race fails its suite.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TAVIO_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${TSAN_BUILD_DIR:-build-tsan}
suites=(
  tests/host/taviod_tests
  tests/PlatformDBus/PlatformDBus_tests
  tests/KorvaneUSBAudioPlugin/TavioUSBAudioPlugin_tests
  tests/TavioEffects/TavioEffects_tests
)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVIO_SANITIZE=thread -DTAVIO_WERROR=ON
cmake --build "$build" -j "$jobs" --target $(for s in "${suites[@]}"; do basename "$s"; done)

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
logs=$(mktemp -d)
pids=()
for s in "${suites[@]}"; do
  name=$(basename "$s")
  "$build/$s" --gtest_brief=1 >"$logs/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!suites[@]}"; do
  name=$(basename "${suites[$i]}")
  if wait "${pids[$i]}"; then
    echo "tsan: $name: $(grep -E '^\[  PASSED  \]' "$logs/$name.log" | head -1)"
  else
    failed=1
    echo "tsan: $name FAILED"
    tail -n 80 "$logs/$name.log"
  fi
done
rm -rf "$logs"
[ "$failed" = 0 ] && echo "tsan: clean (clang build of the four suites)"
exit "$failed"
