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
#define KV_THIS_LANES kvlanes::avx2::Lanes
#define KV_THIS_ISA KVIsa::Avx2
#elif defined(KV_ISA_SSE)
#include "KVFilters/LanesSse.h"
#define KV_THIS_LANES kvlanes::sse::Lanes
#define KV_THIS_ISA KVIsa::Sse
#elif defined(KV_ISA_NEON)
#include "KVFilters/LanesNeon.h"
#define KV_THIS_LANES kvlanes::neon::Lanes
#define KV_THIS_ISA KVIsa::Neon
#elif defined(KV_ISA_SCALAR)
#define KV_THIS_LANES kvlanes::scalar::Lanes
#define KV_THIS_ISA KVIsa::Scalar
#else
#error "a kernel file is compiled once per variant, with KV_ISA_* set"
#endif

#include "KVFilters/Lanes.h"

// KV_DEFINE_KERNEL_TABLE(Table, MakeTable): the table of this compilation's
// variant, MakeTable<lanes>() evaluated once at compile time.
#define KV_DEFINE_KERNEL_TABLE(Table, MakeTable)                    \
    template <>                                                     \
    const Table& KernelTable<Table, KV_THIS_ISA>() noexcept {       \
        static constexpr Table kTable = MakeTable<KV_THIS_LANES>(); \
        return kTable;                                              \
    }
