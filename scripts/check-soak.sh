#!/usr/bin/env bash
# Builds the soak program (optimised, no sanitizer: it counts heap allocations)
# and runs it for SOAK_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TAVIO_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${SOAK_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIO_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target TavioSoak
"$build/tests/soak/TavioSoak" "${SOAK_SECONDS:-60}"
