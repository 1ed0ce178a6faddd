#!/usr/bin/env bash
# The processing library and the plug-in on 64-bit Arm: cross-builds them and
# their suites with Debian's aarch64 cross compiler (GoogleTest from the
# googletest package's sources) and runs them under qemu-user, once with the
# NEON kernels and once with the portable ones. The golden output hashes and
# the bit-for-bit tests run in both; tests that only measure behaviour (speech
# kept, noise removed, latency switches), which take minutes under emulation
# and follow from the bits, run with the NEON kernels only or not at all.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TAVIO_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${AARCH64_BUILD_DIR:-build-aarch64}
gtest_src=${GTEST_SOURCE_DIR:-/usr/src/googletest}
suites=(KVFilters_tests TavioUSBAudioPlugin_tests)

# Behaviour measured over seconds of audio: slow under qemu, not bit checks.
slow='Scene|LowLatency\.|BadSamples\.|MeasuredResponse|PassBand|MatchesDft|EveryPreset'
slow+='|MultiBandVextor\.(Runaway|TwoMic|Hostile)'
# Tests whose reference is this machine's C library atan2f: the processing
# code computes the phase with its own function, the x86-64 library's
# atan2f bit for bit on every architecture (the golden hashes show it), while
# aarch64's atan2f differs in the last bit for some arguments.
libm_refs='Atan2[A-Za-z.]*MatchesTheLibraryOnRandomPairs|Vextor3Model\.EveryFrameMatchesTheModelBitForBit'
# Bit-exact and allocation checks that take the process's kernel choice
# (TAVIO_KERNELS) rather than forcing each variant themselves.
exact='Golden|BitForBit|SteadyState|AllocationCounter|EntryPoints\.|LoadTimeState'

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIO_PROCESSING_ONLY=ON -DTAVIO_GTEST_SOURCE="$gtest_src"
cmake --build "$build" -j "$jobs" --target "${suites[@]}"

# Every compilation of our processing code keeps a*b+c unfused: the aarch64
# compiler contracts it into fused multiply-adds by default.
python3 - "$build/compile_commands.json" <<'EOF'
import json, sys
bad = [c["file"] for c in json.load(open(sys.argv[1]))
       if "/googletest/" not in c["file"] and "-ffp-contract=off" not in c["command"]
       and any(d in c["file"] for d in ("/KVFilters/", "/KorvaneUSBAudioPlugin/"))]
for f in bad:
    print("aarch64: compiled without -ffp-contract=off:", f)
sys.exit(1 if bad else 0)
EOF

run() {
  local isa=$1; shift
  echo "aarch64: TAVIO_KERNELS=$isa"
  TAVIO_KERNELS=$isa ctest --test-dir "$build" -j "$jobs" --timeout 900 --output-on-failure "$@"
}
# Tests over every variant (Variants/...) force NEON and scalar themselves; the
# plug-in suite's registered runs per variant (*_tests_scalar) are the second pass.
echo "aarch64: not run (reference is the C library's atan2f): ${libm_refs//\\/}"
run neon -E "$slow|$libm_refs|_tests_[a-z0-9]+$"
run scalar -R "$exact" -E "^Variants/|$slow|$libm_refs"
echo "aarch64: all suites passed under qemu"
