/*
 * Applies AbsAtan2 to whole arrays, one full vector at a time with no tail loop, and exports it
 * through the variant's kernel table.
 */
#include "tests/KVFilters/Atan2Kernels.h"

#include "KVFilters/IsaLanes.h"
#include "KVFilters/LanesAtan2.h"

namespace {

template <class L>
void Apply(const float* y, const float* x, float* out, int n) {
    for (int i = 0; i < n; i += L::kWidth) L::Store(out + i, AbsAtan2<L>(L::Load(y + i), L::Load(x + i)));
}

template <class L>
constexpr Atan2Kernels MakeAtan2() {
    return {&Apply<L>};
}

}  // namespace

KV_DEFINE_KERNEL_TABLE(Atan2Kernels, MakeAtan2)
