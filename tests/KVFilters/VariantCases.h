// Suites over (kernel variant, case) pairs: the variant is forced for the
// test's lifetime, and each test is named "<variant>_<case name>".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/KVFilters/KernelVariants.h"

namespace kvtest {

template <class Case>
class VariantCases : public ::testing::TestWithParam<std::tuple<KVIsa, Case>> {
protected:
    ForcedIsa forced{std::get<0>(this->GetParam())};
    const Case& TheCase() const { return std::get<1>(this->GetParam()); }
};

template <class Case>
std::string VariantCaseName(const ::testing::TestParamInfo<std::tuple<KVIsa, Case>>& i) {
    return std::string(KVIsaName(std::get<0>(i.param))) + "_" + std::get<1>(i.param).name;
}

}  // namespace kvtest

// INSTANTIATE_VARIANT_CASES(Fixture, Case, cases...): every case once per variant.
#define INSTANTIATE_VARIANT_CASES(Fixture, Case, ...)                                                        \
    INSTANTIATE_TEST_SUITE_P(                                                                                \
        Variants, Fixture,                                                                                   \
        ::testing::Combine(::testing::ValuesIn(kvtest::RunnableIsas()), ::testing::Values(__VA_ARGS__)), \
        kvtest::VariantCaseName<Case>)
