#!/usr/bin/env bash
# Installs the build dependencies, builds the tools and runs the demo:
# a synthetic two-microphone recording through every processing path.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target tavio
exec build/tools/tavio demo "$@"
