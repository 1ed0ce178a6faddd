#!/usr/bin/env bash
# Installs the build dependencies, then builds and runs every test suite twice:
# once optimised, once with the address and undefined-behaviour sanitizers;
# then the processing suites in the portable (scalar-only) build and, cross-built,
# on aarch64 under qemu; the clang thread-sanitizer suites, the fuzz targets and
# the soak run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=${TAVIO_JOBS:-$(nproc 2>/dev/null || echo 2)}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

# Runs one step and reports how long it took.
step() {
  local start=$SECONDS
  "$@"
  echo "test.sh: $* took $((SECONDS - start)) s"
}

step run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIO_WERROR=ON
step bash scripts/check-kernel-symbols.sh build
step bash scripts/check-install.sh build
step run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVIO_SANITIZE=ON
step bash scripts/check-kernel-symbols.sh build-asan
step bash scripts/check-portable.sh
step bash scripts/check-aarch64.sh
step bash scripts/check-tsan.sh
step bash scripts/check-fuzz.sh
step bash scripts/check-soak.sh
echo "all test suites passed"
