#!/usr/bin/env bash
# Usage: check-kernel-symbols.sh BUILD_DIR
# The AVX2 kernel objects (object libraries *_kernels_avx2) are compiled with
# -mavx2. A weak definition in them (an inline function, a template
# instantiation, a vtable) that is not about the AVX2 lane type, nor in the
# lane types' AVX2 build namespace (KVFilters/LanesScalar.h), can also exist
# in a baseline object, and the linker keeps any one copy: the AVX2 one would
# then run on processors without AVX2. Lists such symbols and fails.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}

mapfile -t objects < <(find "$build" -path '*/CMakeFiles/*_kernels_avx2.dir/*' -name '*.o' | sort)
if [ ${#objects[@]} -eq 0 ]; then
  echo "kernel symbols: no AVX2 kernel objects in $build"
  exit 0
fi

bad=0
for o in "${objects[@]}"; do
  # Defined weak symbols (W, V) and unique globals (u), demangled; the
  # exception personality pointer (DW.ref.*) is the same data everywhere.
  leaks=$(nm --defined-only --demangle "$o" | awk '$2 ~ /^[WVu]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
          grep -v -e 'kvlanes::avx2' -e '::avx2_build::' -e '^DW\.ref\.' || true)
  if [ -n "$leaks" ]; then
    bad=1
    echo "kernel symbols: ${o#"$build"/} defines weak symbols outside the AVX2 lane type:"
    sed 's/^/  /' <<<"$leaks"
  fi
done
[ $bad -eq 0 ] && echo "kernel symbols: ${#objects[@]} AVX2 kernel objects define no shared weak symbols"
exit $bad
