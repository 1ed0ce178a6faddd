// Which kernel variant the filters run. The kernel files (*Kernels.cpp) are
// compiled once per instruction set the build has: the portable scalar one
// always; SSE2 and AVX2 on x86-64, NEON on AArch64, when KV_SIMD is set. A
// filter picks its kernel table once, at Init, by KVSelectedIsa(): the best
// variant the processor runs, so a build for baseline x86-64 runs AVX2 where
// the processor has it.
#pragma once

#if KV_SIMD && defined(__x86_64__)
#define KV_HAVE_SSE_KERNELS 1
#define KV_HAVE_AVX2_KERNELS 1
#elif KV_SIMD && defined(__aarch64__)
#define KV_HAVE_NEON_KERNELS 1
#endif

enum class KVIsa : int { Scalar, Sse, Avx2, Neon };

inline constexpr KVIsa kAllIsas[] = {KVIsa::Scalar, KVIsa::Sse, KVIsa::Avx2, KVIsa::Neon};

const char* KVIsaName(KVIsa isa) noexcept;
// Compiled into this build, and run by this processor.
bool KVIsaRunnable(KVIsa isa) noexcept;
// The widest runnable variant, unless TAVIO_KERNELS names another runnable
// one ("scalar", "sse2", "avx2", "neon"); asked once.
KVIsa KVBestIsa() noexcept;
// The variant filters take at their next Init: the one KVForceIsa set, else
// KVBestIsa(). Forcing is for tests and benchmarks, before the filters' Init.
KVIsa KVSelectedIsa() noexcept;
// KVForceIsa refuses (false) a variant this build or processor cannot run.
bool KVForceIsa(KVIsa isa) noexcept;
void KVUnforceIsa() noexcept;

// One kernel table per area and variant: a struct of function pointers, made
// in that area's kernel file by KV_DEFINE_KERNEL_TABLE for the variant it is
// compiled for. KV_DECLARE_KERNEL_TABLES(Table) after the struct declares the
// built variants; KernelsFor<Table>(isa) returns one.
template <class Table, KVIsa kIsa>
const Table& KernelTable() noexcept;

#if defined(KV_HAVE_SSE_KERNELS)
#define KV_DECLARE_KERNEL_TABLES(Table)                                 \
    template <>                                                         \
    const Table& KernelTable<Table, KVIsa::Scalar>() noexcept;          \
    template <>                                                         \
    const Table& KernelTable<Table, KVIsa::Sse>() noexcept;             \
    template <>                                                         \
    const Table& KernelTable<Table, KVIsa::Avx2>() noexcept
#elif defined(KV_HAVE_NEON_KERNELS)
#define KV_DECLARE_KERNEL_TABLES(Table)                        \
    template <>                                                \
    const Table& KernelTable<Table, KVIsa::Scalar>() noexcept; \
    template <>                                                \
    const Table& KernelTable<Table, KVIsa::Neon>() noexcept
#else
#define KV_DECLARE_KERNEL_TABLES(Table) \
    template <>                         \
    const Table& KernelTable<Table, KVIsa::Scalar>() noexcept
#endif

// The table of `isa`, or the scalar one where `isa` is not built.
template <class Table>
const Table& KernelsFor(KVIsa isa) noexcept {
    switch (isa) {
#if defined(KV_HAVE_SSE_KERNELS)
    case KVIsa::Sse: return KernelTable<Table, KVIsa::Sse>();
    case KVIsa::Avx2: return KernelTable<Table, KVIsa::Avx2>();
#endif
#if defined(KV_HAVE_NEON_KERNELS)
    case KVIsa::Neon: return KernelTable<Table, KVIsa::Neon>();
#endif
    default: return KernelTable<Table, KVIsa::Scalar>();
    }
}
template <class Table>
const Table& SelectedKernels() noexcept {
    return KernelsFor<Table>(KVSelectedIsa());
}
