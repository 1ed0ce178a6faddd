#!/usr/bin/env bash
# Builds the Debian package: installs the build dependencies, builds the programs
# optimised in build-package/ (without the test suites) and writes
# build-package/tavio_<version>_<arch>.deb, which installs below /usr.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIO_BUILD_TESTS=OFF
cmake --build build-package -j "$(nproc 2>/dev/null || echo 2)" --target package
ls build-package/tavio_*.deb
