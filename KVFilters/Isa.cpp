#include "KVFilters/Isa.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kNotForced = -1;
std::atomic<int> forcedIsa{kNotForced};

#define KV_BUILT_CASE_(Enum, isa) case Enum::isa:

bool Runs(KVIsa isa) noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (isa == KVIsa::Avx2 && __builtin_cpu_supports("avx2") == 0) return false;
#endif
    switch (isa) {
        KV_FOR_BUILT_ISAS(KV_BUILT_CASE_, KVIsa)
        return true;
    default: return false;
    }
}

KVIsa BestIsa() noexcept {
    if (const char* wanted = std::getenv("TAVIO_KERNELS")) {
        for (KVIsa isa : kAllIsas)
            if (std::strcmp(wanted, KVIsaName(isa)) == 0 && KVIsaRunnable(isa)) return isa;
    }
    KVIsa best = KVIsa::Scalar;
    for (KVIsa isa : kAllIsas)
        if (KVIsaRunnable(isa)) best = isa;  // kAllIsas runs narrow to wide
    return best;
}

}  // namespace

const char* KVIsaName(KVIsa isa) noexcept {
    constexpr const char* kNames[] = {"scalar", "sse2", "avx2", "neon"};
    return kNames[static_cast<int>(isa)];
}

bool KVIsaRunnable(KVIsa isa) noexcept {
    static const bool runs[] = {Runs(KVIsa::Scalar), Runs(KVIsa::Sse), Runs(KVIsa::Avx2), Runs(KVIsa::Neon)};
    return runs[static_cast<int>(isa)];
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
