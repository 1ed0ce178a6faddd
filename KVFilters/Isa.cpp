#include "KVFilters/Isa.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kNotForced = -1;
std::atomic<int> forcedIsa{kNotForced};

bool ProcessorRuns(KVIsa isa) noexcept {
    switch (isa) {
    case KVIsa::Scalar: return true;
#if defined(KV_HAVE_SSE_KERNELS)
    case KVIsa::Sse: return true;
    case KVIsa::Avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
#endif
#if defined(KV_HAVE_NEON_KERNELS)
    case KVIsa::Neon: return true;
#endif
    default: return false;
    }
}

KVIsa FindBestIsa() noexcept {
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
    switch (isa) {
    case KVIsa::Scalar: return "scalar";
    case KVIsa::Sse: return "sse2";
    case KVIsa::Avx2: return "avx2";
    case KVIsa::Neon: return "neon";
    }
    return "?";
}

bool KVIsaRunnable(KVIsa isa) noexcept {
    static const bool runs[] = {ProcessorRuns(KVIsa::Scalar), ProcessorRuns(KVIsa::Sse), ProcessorRuns(KVIsa::Avx2),
                                ProcessorRuns(KVIsa::Neon)};
    return runs[static_cast<int>(isa)];
}

KVIsa KVBestIsa() noexcept {
    static const KVIsa best = FindBestIsa();
    return best;
}

KVIsa KVSelectedIsa() noexcept {
    const int forced = forcedIsa.load(std::memory_order_relaxed);
    return forced == kNotForced ? KVBestIsa() : static_cast<KVIsa>(forced);
}

bool KVForceIsa(KVIsa isa) noexcept {
    if (!KVIsaRunnable(isa)) return false;
    forcedIsa.store(static_cast<int>(isa), std::memory_order_relaxed);
    return true;
}

void KVUnforceIsa() noexcept { forcedIsa.store(kNotForced, std::memory_order_relaxed); }
