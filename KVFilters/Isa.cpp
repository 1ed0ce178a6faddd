/*
 * Answers which kernel variant to run from two pieces of state: a forced choice held in an atomic,
 * and a best choice worked out on the first query that needs it and then kept. Forcing changes
 * only what later queries return.
 */
#include "KVFilters/Isa.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kNotForced = -1;
std::atomic<int> forcedIsa{kNotForced};

KVIsa BestIsa() noexcept {
    const char* wanted = std::getenv("TAVIO_KERNELS");
    KVIsa best = KVIsa::Scalar;
    // A match returns at once, so "sse2" wins even on an AVX2 processor, while an unknown name
    // ends the loop at the widest.
    for (KVIsa isa : kAllIsas) {  // narrow to wide
        if (!KVIsaRunnable(isa)) continue;
        if (wanted != nullptr && std::strcmp(wanted, KVIsaName(isa)) == 0) return isa;
        best = isa;
    }
    return best;
}

}  // namespace

const char* KVIsaName(KVIsa isa) noexcept {
    // Indexed by the enum's value, so the order must follow KVIsa.
    constexpr const char* kNames[] = {"scalar", "sse2", "avx2", "neon"};
    return kNames[static_cast<int>(isa)];
}

#define KV_BUILT_CASE_(Enum, isa) case Enum::isa:

bool KVIsaRunnable(KVIsa isa) noexcept {
#if defined(__x86_64__)
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    if (isa == KVIsa::Avx2 && !avx2) return false;
#endif
    switch (isa) {
    case KVIsa::Scalar:
        KV_FOR_VECTOR_ISAS(KV_BUILT_CASE_, KVIsa)
        return true;
    default: return false;
    }
}

KVIsa KVSelectedIsa() noexcept {
    static const KVIsa best = BestIsa();
    const int forced = forcedIsa.load(std::memory_order_relaxed);
    return forced == kNotForced ? best : static_cast<KVIsa>(forced);
}

bool KVForceIsa(KVIsa isa) noexcept {
    if (!KVIsaRunnable(isa)) return false;
    forcedIsa.store(static_cast<int>(isa), std::memory_order_relaxed);
    return true;
}

void KVUnforceIsa() noexcept { forcedIsa.store(kNotForced, std::memory_order_relaxed); }
