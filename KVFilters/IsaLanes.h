// For kernel files only: the lane type of the variant this compilation makes
// (KV_ISA_SCALAR, KV_ISA_SSE, KV_ISA_AVX2 or KV_ISA_NEON, set by the build),
// and the definition of a kernel table for it.
// Kernel files keep their code in an anonymous namespace or in templates
// over the lane type: an inline function with external linkage compiled for
// AVX2 could otherwise stand in for the baseline copy at link time.
#pragma once

#include "KVFilters/Isa.h"

#if defined(KV_ISA_AVX2)
#include "KVFilters/LanesAvx2.h"
namespace kvlanes {
using ThisIsa = avx2::Lanes;
inline constexpr KVIsa kThisIsa = KVIsa::Avx2;
}  // namespace kvlanes
#elif defined(KV_ISA_SSE)
#include "KVFilters/LanesSse.h"
namespace kvlanes {
using ThisIsa = sse::Lanes;
inline constexpr KVIsa kThisIsa = KVIsa::Sse;
}  // namespace kvlanes
#elif defined(KV_ISA_NEON)
#include "KVFilters/LanesNeon.h"
namespace kvlanes {
using ThisIsa = neon::Lanes;
inline constexpr KVIsa kThisIsa = KVIsa::Neon;
}  // namespace kvlanes
#elif defined(KV_ISA_SCALAR)
#include "KVFilters/LanesScalar.h"
namespace kvlanes {
using ThisIsa = scalar::Lanes;
inline constexpr KVIsa kThisIsa = KVIsa::Scalar;
}  // namespace kvlanes
#else
#error "a kernel file is compiled once per variant, with KV_ISA_* set"
#endif

#include "KVFilters/Lanes.h"

// KV_DEFINE_KERNEL_TABLE(Table, MakeTable): the table of this compilation's
// variant, MakeTable<kvlanes::ThisIsa>() evaluated once at compile time.
#define KV_DEFINE_KERNEL_TABLE(Table, MakeTable)                            \
    template <>                                                             \
    const Table& KernelTable<Table, kvlanes::kThisIsa>() noexcept {         \
        static constexpr Table kTable = MakeTable<kvlanes::ThisIsa>();      \
        return kTable;                                                      \
    }
