// Which kernel variant the filters run. The kernel files (*Kernels.cpp) are
// compiled once per variant the build has: scalar always, and the vector ones
// of KV_FOR_VECTOR_ISAS. A filter picks
// its kernel table once, at Init, by KVSelectedIsa(): the best variant the
// processor runs, so a build for baseline x86-64 runs AVX2 where it can.
#pragma once

enum class KVIsa : int { Scalar, Sse, Avx2, Neon };

inline constexpr KVIsa kAllIsas[] = {KVIsa::Scalar, KVIsa::Sse, KVIsa::Avx2, KVIsa::Neon};

// KV_FOR_VECTOR_ISAS(X, arg) is X(arg, Isa) for every vector variant this
// build has: SSE2 and AVX2 on x86-64, NEON on AArch64, when KV_SIMD is set.
#if KV_SIMD && defined(__x86_64__)
#define KV_FOR_VECTOR_ISAS(X, arg) X(arg, Sse) X(arg, Avx2)
#elif KV_SIMD && defined(__aarch64__)
#define KV_FOR_VECTOR_ISAS(X, arg) X(arg, Neon)
#else
#define KV_FOR_VECTOR_ISAS(X, arg)
#endif

const char* KVIsaName(KVIsa isa) noexcept;
// Compiled into this build, and run by this processor.
bool KVIsaRunnable(KVIsa isa) noexcept;
// The variant filters take at their next Init: the one KVForceIsa set, else
// the widest runnable one, unless TAVIO_KERNELS names another runnable one
// ("scalar", "sse2", "avx2", "neon"; read once). Forcing is for tests and
// benchmarks, before the filters' Init.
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

#define KV_DECLARE_KERNEL_TABLE_(Table, isa) template <> const Table& KernelTable<Table, KVIsa::isa>() noexcept;
#define KV_DECLARE_KERNEL_TABLES(Table) \
    KV_DECLARE_KERNEL_TABLE_(Table, Scalar) KV_FOR_VECTOR_ISAS(KV_DECLARE_KERNEL_TABLE_, Table) static_assert(true)
#define KV_KERNEL_TABLE_CASE_(Table, isa) case KVIsa::isa: return KernelTable<Table, KVIsa::isa>();

// The table of `isa`, or the scalar one where `isa` is not built.
template <class Table>
const Table& KernelsFor(KVIsa isa) noexcept {
    switch (isa) {
        KV_FOR_VECTOR_ISAS(KV_KERNEL_TABLE_CASE_, Table)
    default: return KernelTable<Table, KVIsa::Scalar>();
    }
}
template <class Table>
const Table& SelectedKernels() noexcept { return KernelsFor<Table>(KVSelectedIsa()); }
