// Runs a test once per kernel variant this build and processor have: the
// variant is forced before the fixture's filters are made and released after.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "KVFilters/Isa.h"

// Test names and messages show a variant by its name.
inline void PrintTo(KVIsa isa, std::ostream* os) { *os << KVIsaName(isa); }

namespace kvtest {

inline std::vector<KVIsa> RunnableIsas() {
    std::vector<KVIsa> out;
    for (KVIsa isa : kAllIsas)
        if (KVIsaRunnable(isa)) out.push_back(isa);
    return out;
}

// Forces one variant for the scope of an object.
class ForcedIsa {
public:
    explicit ForcedIsa(KVIsa isa) { EXPECT_TRUE(KVForceIsa(isa)) << KVIsaName(isa); }
    ~ForcedIsa() { KVUnforceIsa(); }
    ForcedIsa(const ForcedIsa&) = delete;
    ForcedIsa& operator=(const ForcedIsa&) = delete;
};

// Base of a TEST_P fixture over the variants; the variant is forced from
// construction, so members built in the fixture already run it.
class VariantTest : public ::testing::TestWithParam<KVIsa> {
protected:
    ForcedIsa forced{GetParam()};
};

inline std::string IsaTestName(const ::testing::TestParamInfo<KVIsa>& info) { return KVIsaName(info.param); }

}  // namespace kvtest

// INSTANTIATE_VARIANTS(Fixture) runs every TEST_P of Fixture once per variant.
#define INSTANTIATE_VARIANTS(Fixture) \
    INSTANTIATE_TEST_SUITE_P(Variants, Fixture, ::testing::ValuesIn(kvtest::RunnableIsas()), kvtest::IsaTestName)
