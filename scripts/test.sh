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

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIO_WERROR=ON
bash scripts/check-kernel-symbols.sh build
bash scripts/check-install.sh build
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVIO_SANITIZE=ON
bash scripts/check-portable.sh
bash scripts/check-aarch64.sh
bash scripts/check-tsan.sh
bash scripts/check-fuzz.sh
bash scripts/check-soak.sh
echo "all test suites passed"
