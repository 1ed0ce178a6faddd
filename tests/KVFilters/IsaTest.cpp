// The variant choice: which tables a build has, forcing, and TAVIO_KERNELS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "KVFilters/Isa.h"
#include "tests/KVFilters/KernelVariants.h"
#include "tests/KVFilters/LaneOps.h"

namespace {

#define KV_LIST_ISA_(Enum, isa) Enum::isa,
constexpr KVIsa kBuilt[] = {KVIsa::Scalar, KV_FOR_VECTOR_ISAS(KV_LIST_ISA_, KVIsa)};
constexpr int kWidth[] = {1, 4, 8, 4};  // by KVIsa

bool Built(KVIsa isa) { return std::find(std::begin(kBuilt), std::end(kBuilt), isa) != std::end(kBuilt); }

KVIsa Widest() {
    KVIsa best = KVIsa::Scalar;
    for (KVIsa isa : kAllIsas)
        if (KVIsaRunnable(isa)) best = isa;
    return best;
}

// The unforced choice: the variant TAVIO_KERNELS names if this process was
// started with a runnable one's name, else the widest runnable one.
KVIsa Unforced() {
    const char* wanted = std::getenv("TAVIO_KERNELS");
    for (KVIsa isa : kAllIsas)
        if (wanted != nullptr && KVIsaRunnable(isa) && std::string(wanted) == KVIsaName(isa)) return isa;
    return Widest();
}

// Each built variant has its own table, one not built gets the scalar one,
// and only a built variant the processor runs can be forced; unforcing goes
// back to the choice by TAVIO_KERNELS (the suite runs with it set and unset).
TEST(Isa, TablesForcingAndTheUnforcedChoice) {
    EXPECT_TRUE(KVIsaRunnable(KVIsa::Scalar));
    EXPECT_EQ(KVSelectedIsa(), Unforced());
    for (KVIsa isa : kAllIsas) {
        SCOPED_TRACE(KVIsaName(isa));
        EXPECT_EQ(KernelsFor<LaneOpsKernels>(isa).width, Built(isa) ? kWidth[static_cast<int>(isa)] : 1);
        if (!Built(isa)) {
            EXPECT_FALSE(KVIsaRunnable(isa));
        }
        EXPECT_EQ(KVForceIsa(isa), KVIsaRunnable(isa));
        EXPECT_EQ(KVSelectedIsa(), KVIsaRunnable(isa) ? isa : Unforced());
        KVUnforceIsa();
        EXPECT_EQ(KVSelectedIsa(), Unforced());
    }
}

}  // namespace
