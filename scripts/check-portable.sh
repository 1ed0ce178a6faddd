#!/usr/bin/env bash
# The portable build: the processing library with its scalar kernels only
# (TAVIO_SIMD=OFF), the plug-in and their suites, warnings as errors. The same
# suites as every other build, golden output hashes included.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TAVIO_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${PORTABLE_BUILD_DIR:-build-portable}
suites=(KVFilters_tests TavioUSBAudioPlugin_tests)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVIO_PROCESSING_ONLY=ON -DTAVIO_SIMD=OFF -DTAVIO_WERROR=ON
cmake --build "$build" -j "$jobs" --target "${suites[@]}"
ctest --test-dir "$build" -j "$jobs" --timeout 600 --output-on-failure -E _NOT_BUILT
echo "portable: all suites passed"
