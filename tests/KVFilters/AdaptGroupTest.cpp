#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "KVFilters/Adapt.h"
#include "common/Signals.h"
#include "tests/KVFilters/KernelVariants.h"

namespace {

// Cancellers with their own FIFOs, sized as the beamformer sizes them, and
// the two band FIFOs (channel 0 and 1) the beamformer fills them from.
struct Bank {
    std::vector<std::unique_ptr<CBuffer>> primary, reference, out, band0, band1;
    std::vector<std::unique_ptr<CAdaptVextor>> cancellers;
    std::vector<CAdaptVextor*> group;
    std::vector<CBuffer*> in0, in1;

    Bank(const std::vector<int>& bands, int numBands) {
        for (int band : bands) {
            band0.push_back(std::make_unique<CBuffer>(257, 0));
            band1.push_back(std::make_unique<CBuffer>(257, 0));
            in0.push_back(band0.back().get());
            in1.push_back(band1.back().get());
            primary.push_back(std::make_unique<CBuffer>(257, 0));
            reference.push_back(std::make_unique<CBuffer>(257, 0));
            out.push_back(std::make_unique<CBuffer>(257, 0));
            cancellers.push_back(std::make_unique<CAdaptVextor>(200));
            cancellers.back()->Init(primary.back().get(), reference.back().get(), out.back().get(), band, numBands);
            group.push_back(cancellers.back().get());
        }
    }

    // Samples [from, to) of each member's primary p[s] and reference r[s] into its FIFOs.
    void Feed(const std::vector<std::vector<float>>& p, const std::vector<std::vector<float>>& r, int from, int to) {
        for (size_t s = 0; s < primary.size(); ++s)
            for (int i = from; i < to; ++i) {
                primary[s]->Write(p[s][static_cast<size_t>(i)]);
                reference[s]->Write(r[s][static_cast<size_t>(i)]);
            }
    }
};

// Bit patterns, any NaN counting as one value.
bool Same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

void ExpectSameState(const CAdaptVextor& got, const CAdaptVextor& want) {
    for (int r = 0; r < AdaptLanes::kRows; ++r) EXPECT_TRUE(Same(got.Lane(r), want.Lane(r))) << "lane row " << r;
    for (int r = 0; r < AdaptLanes::kCounts; ++r) EXPECT_EQ(got.Count(r), want.Count(r)) << "count row " << r;
    for (int i = 0; i < want.length; ++i) {
        ASSERT_TRUE(Same(got.weights.start[i], want.weights.start[i])) << "weight " << i;
        ASSERT_TRUE(Same(got.acc.start[i], want.acc.start[i])) << "acc " << i;
    }
    for (int i = 0; i < 2 * want.length; ++i) ASSERT_TRUE(Same(got.delayLine.start[i], want.delayLine.start[i])) << i;
}

// Primary and reference of one band, chosen by the band's place in the group
// so that neighbouring lanes adapt, block, restart and overflow at different
// times. Negative zeros in the primary meet zero filter outputs.
void Signals(int slot, int n, std::vector<float>& p, std::vector<float>& r) {
    const auto seed = static_cast<uint32_t>(100 + slot);
    switch (slot % 6) {
        case 0:  // correlated reference, louder than the primary: adapts
            r = sig::GaussianNoise(n, 1000.0, seed);
            p = sig::GaussianNoise(n, 300.0, seed + 50);
            for (int i = 1; i < n; ++i) p[static_cast<size_t>(i)] += 0.5f * r[static_cast<size_t>(i)] - 0.2f * r[static_cast<size_t>(i) - 1];
            break;
        case 1:  // primary dominates, with exact and negative zeros: no adaptation
            p = sig::GaussianNoise(n, 4000.0, seed);
            r = sig::GaussianNoise(n, 400.0, seed + 50);
            for (int i = 0; i < n; i += 7) p[static_cast<size_t>(i)] = (i / 7) % 2 ? -0.0f : 0.0f;
            for (int i = 3000; i < 3400; ++i) p[static_cast<size_t>(i)] = -0.0f;
            break;
        case 2:  // reference silent through the calibration, then loud: runs away and restarts;
                 // one huge reference sample overflows the filter when the runaway count
                 // (restarted near sample 307) is a few samples short of its limit
            p = sig::GaussianNoise(n, 2000.0, seed);
            r = sig::GaussianNoise(n, 20000.0, seed + 50);
            for (int i = 0; i < 300; ++i) r[static_cast<size_t>(i)] = 0.0f;
            r[3290] = 1e30f;
            break;
        case 3:  // a burst of huge reference values overflows the filter output
            r = sig::GaussianNoise(n, 1000.0, seed);
            p = sig::GaussianNoise(n, 300.0, seed + 50);
            for (int i = 2000; i < 2100; ++i) r[static_cast<size_t>(i)] *= 1e25f;
            break;
        case 4:  // zero reference and -0 primary stretches: the output is the primary
            p = sig::GaussianNoise(n, 500.0, seed);
            r.assign(static_cast<size_t>(n), 0.0f);
            for (int i = 1000; i < 1500; ++i) p[static_cast<size_t>(i)] = -0.0f;
            break;
        default:  // intermittent reference with one NaN
            r = sig::GaussianNoise(n, 1000.0, seed);
            p = sig::GaussianNoise(n, 300.0, seed + 50);
            for (int i = 0; i < n; ++i)
                if ((i / 700) % 2) p[static_cast<size_t>(i)] += 3.0f * r[static_cast<size_t>(i)];
            r[5000] = std::numeric_limits<float>::quiet_NaN();
            break;
    }
}

struct GroupCase {
    const char* name;
    int numBands;
    std::vector<int> bands;  // 1-based band numbers
    std::string upset;       // how the group is thrown out of step, if at all
    bool fromBands = false;  // fed as the beamformer feeds them, through FilterFrom (held)
    bool held = false;       // through one CAdaptGroup kept across calls instead of the static calls
};
std::ostream& operator<<(std::ostream& os, const GroupCase& c) { return os << c.name; }

// A table of cases, each run once per kernel variant (forced before the
// groups are made, so each group picks it at its Init).
template <class Case>
class OverVariants : public ::testing::TestWithParam<std::tuple<Case, KVIsa>> {
protected:
    kvtest::ForcedIsa forced{std::get<1>(this->GetParam())};
    const Case& c = std::get<0>(this->GetParam());
};
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<std::tuple<Case, KVIsa>>& i) {
    return std::string(std::get<0>(i.param).name) + "_" + KVIsaName(std::get<1>(i.param));
}

using AdaptGroup = OverVariants<GroupCase>;

// FilterGroup must give every canceller exactly the outputs and the state that
// FilterStream gives it alone, in step or not; FilterFrom the same as forming
// sum and difference into the canceller's FIFOs first. A CAdaptGroup
// kept across calls must do the same while its members are called, re-created
// or regrouped between its calls and its lane state is handed back midway.
TEST_P(AdaptGroup, MatchesCancellersRunAlone) {
    const int n = 9000;
    const size_t k = c.bands.size();
    Bank grouped(c.bands, c.numBands), alone(c.bands, c.numBands);
    CAdaptGroup group;  // destroyed before the banks
    group.Init(grouped.group.data(), static_cast<int>(k));
    int heldCalls = 0, heldLate = 0;
    std::vector<std::vector<float>> p(k), r(k), gotOut(k), wantOut(k);
    for (size_t s = 0; s < k; ++s) Signals(static_cast<int>(s), n, p[s], r[s]);
    std::vector<size_t> pAt(k, 0), rAt(k, 0);

    const int chunks[] = {16, 1, 7, 64, 16, 130, 3, 16, 200, 16, 16};
    int at = 0;
    for (int call = 0; at < n; ++call) {
        at = std::min(n, at + chunks[call % static_cast<int>(std::size(chunks))]);
        for (size_t s = 0; s < k; ++s) {
            size_t pEnd = static_cast<size_t>(at), rEnd = pEnd;
            if (c.upset == "late_band" && s == 1 && call == 10) pEnd = rEnd = pAt[s];     // catches up next call
            if (c.upset == "late_calibrating" && s == 1 && call == 2) pEnd = rEnd = pAt[s];  // likewise, mid-calibration
            if (c.upset == "short_reference" && s == k - 1 && call == 15) rEnd -= 1;      // one primary sample lost
            for (Bank* b : {&grouped, &alone}) {
                // Through the band FIFOs the primary p and reference r become
                // channels p + r / 2 and p - r / 2.
                CBuffer& toP = c.fromBands ? *b->band0[s] : *b->primary[s];
                CBuffer& toR = c.fromBands ? *b->band1[s] : *b->reference[s];
                for (size_t i = pAt[s]; i < pEnd; ++i) toP.Write(c.fromBands ? p[s][i] + 0.5f * r[s][i] : p[s][i]);
                for (size_t i = rAt[s]; i < rEnd; ++i) toR.Write(c.fromBands ? p[s][i] - 0.5f * r[s][i] : r[s][i]);
            }
            pAt[s] = pEnd;
            rAt[s] = rEnd;
        }
        if ((c.upset == "reset_one" && call == 20) || (c.upset == "reset_all" && call == 30)) {
            for (size_t s = 0; s < (c.upset == "reset_one" ? 1 : k); ++s) {
                grouped.cancellers[s]->Reset();
                alone.cancellers[s]->Reset();
            }
        }
        if (c.upset == "alone_between" && call == 25) grouped.cancellers[0]->FilterStream();  // and alone's below
        const bool regrouped = c.upset == "regroup" && call >= 25 && call < 35;  // the last member on its own
        if (c.upset == "regroup" && (call == 25 || call == 35))
            group.Init(grouped.group.data(), static_cast<int>(regrouped ? k - 1 : k));
        if (c.fromBands) {
            const int m = grouped.band0[0]->count;
            group.FilterFrom(grouped.in0.data(), grouped.in1.data(), m);
            for (size_t s = 0; s < k; ++s) {
                for (int j = 0; j < m; ++j) {
                    float a = 0.0f, b = 0.0f;
                    alone.band0[s]->Read(a);
                    alone.band1[s]->Read(b);
                    alone.primary[s]->Write((a + b) * 0.5f);
                    alone.reference[s]->Write(a - b);
                }
            }
        } else if (c.held) {
            group.Filter();
            if (regrouped) grouped.cancellers[k - 1]->FilterStream();
        } else {
            CAdaptVextor::FilterGroup(grouped.group.data(), static_cast<int>(k));
        }
        heldCalls += group.Holding() ? 1 : 0;
        heldLate += group.Holding() && call >= 60 ? 1 : 0;
        for (CAdaptVextor* a : alone.group) a->FilterStream();
        if (call == 25) {
            if (c.upset == "touch_one") {
                for (Bank* b : {&grouped, &alone}) b->cancellers[1]->GenerateFlag();  // x0, x1 of the last sample again
            } else if (c.upset == "reinit_all") {  // fresh filters and detectors, calibration kept
                for (Bank* b : {&grouped, &alone})
                    for (size_t s = 0; s < k; ++s)
                        b->cancellers[s]->Init(b->primary[s].get(), b->reference[s].get(), b->out[s].get(), c.bands[s],
                                               c.numBands);
            } else if (c.upset == "release_midway") {
                group.Release();
                for (size_t s = 0; s < k; ++s) ExpectSameState(*grouped.cancellers[s], *alone.cancellers[s]);
            }
        }
        for (size_t s = 0; s < k; ++s) {
            if (c.upset == "full_output" && s == k / 2 && call >= 40 && call < 46) continue;  // drops once full
            float y;
            while (grouped.out[s]->Read(y)) gotOut[s].push_back(y);
            while (alone.out[s]->Read(y)) wantOut[s].push_back(y);
        }
    }
    if (c.held) {
        // The lane state did stay in the group, and came back to it after the
        // upset unless that left the members out of step for good.
        EXPECT_GT(heldCalls, 5);
        if (c.upset != "touch_one" && c.upset != "short_reference") {
            EXPECT_GT(heldLate, 20);
        }
    }
    group.Release();
    int restarts = 0;
    for (size_t s = 0; s < k; ++s) {
        SCOPED_TRACE(testing::Message() << "band " << c.bands[s]);
        ASSERT_EQ(gotOut[s].size(), wantOut[s].size());
        EXPECT_GT(wantOut[s].size(), static_cast<size_t>(n) * 9 / 10);
        for (size_t i = 0; i < gotOut[s].size(); ++i) ASSERT_TRUE(Same(gotOut[s][i], wantOut[s][i])) << "sample " << i;
        ExpectSameState(*grouped.cancellers[s], *alone.cancellers[s]);
        restarts += alone.cancellers[s]->Count(AdaptLanes::kRestarts);
    }
    if (k >= 4) {
        EXPECT_GT(restarts, 0);  // the runaway and overflow lanes took their fallback
    }
}

// A member destroyed while a group holds its lane state first hands the
// state of every member back, so the others carry on as if run alone.
class AdaptGroupHold : public kvtest::VariantTest {};

TEST_P(AdaptGroupHold, MemberDestroyedWhileHeldReleasesTheGroup) {
    const std::vector<int> bands = {1, 2, 3, 4};
    const int n = 4000, chunk = 16;
    Bank held(bands, 32), alone(bands, 32);
    CAdaptGroup group;
    group.Init(held.group.data(), 4);
    std::vector<std::vector<float>> p(4), r(4);
    for (int s = 0; s < 4; ++s) Signals(s, n, p[static_cast<size_t>(s)], r[static_cast<size_t>(s)]);
    for (int at = 0; at < n; at += chunk) {
        for (Bank* b : {&held, &alone}) b->Feed(p, r, at, at + chunk);
        group.Filter();
        for (CAdaptVextor* a : alone.group) a->FilterStream();
        float y;
        for (Bank* b : {&held, &alone})
            for (auto& o : b->out) while (o->Read(y)) {}
    }
    ASSERT_TRUE(group.Holding());
    held.cancellers[3].reset();
    EXPECT_FALSE(group.Holding());
    for (size_t s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        ExpectSameState(*held.cancellers[s], *alone.cancellers[s]);
    }
}

// A group destroyed while it holds its members' lane state first hands it
// back, so the members carry on alone as if never grouped, whatever takes
// over the group's memory afterwards.
TEST_P(AdaptGroupHold, GroupDestroyedWhileHoldingHandsTheStateBack) {
    const std::vector<int> bands = {1, 2, 3, 4};
    const int n = 4000, chunk = 16, grouped = 2000;
    Bank held(bands, 32), alone(bands, 32);
    alignas(CAdaptGroup) unsigned char storage[sizeof(CAdaptGroup)];
    CAdaptGroup* group = new (storage) CAdaptGroup;
    group->Init(held.group.data(), 4);
    std::vector<std::vector<float>> p(4), r(4);
    for (size_t s = 0; s < 4; ++s) Signals(static_cast<int>(s), n, p[s], r[s]);
    for (int at = 0; at < n; at += chunk) {
        for (Bank* b : {&held, &alone}) b->Feed(p, r, at, at + chunk);
        if (at == grouped) {
            ASSERT_TRUE(group->Holding());
            group->~CAdaptGroup();
            group = nullptr;
            std::memset(storage, 0xff, sizeof storage);  // NaNs and -1 wherever a member still looked
            for (size_t s = 0; s < 4; ++s) ExpectSameState(*held.cancellers[s], *alone.cancellers[s]);
        }
        if (group != nullptr) {
            group->Filter();
        } else {
            for (CAdaptVextor* c : held.group) c->FilterStream();
        }
        for (CAdaptVextor* a : alone.group) a->FilterStream();
        for (size_t s = 0; s < 4; ++s) {
            float a = 0.0f, b = 0.0f;
            while (held.out[s]->Read(a)) {
                ASSERT_TRUE(alone.out[s]->Read(b));
                ASSERT_TRUE(Same(a, b)) << "band " << bands[s] << " at " << at;
            }
            EXPECT_EQ(alone.out[s]->count, 0);
        }
    }
    for (size_t s = 0; s < 4; ++s) ExpectSameState(*held.cancellers[s], *alone.cancellers[s]);
}

// Lanes that run away while the group is in lockstep restart through the
// runaway count, at different times per lane, exactly as each canceller
// alone: for eight, five and four lanes (both halves of a wide group, a
// partial second quad, one quad).
TEST_P(AdaptGroupHold, RunawayRestartsInLockstepMatchCancellersRunAlone) {
    const std::vector<std::vector<int>> groups = {{1, 2, 3, 4, 29, 30, 31, 32}, {5, 6, 7, 8, 25}, {13, 14, 15, 16}};
    for (const auto& bands : groups) {
        SCOPED_TRACE(testing::Message() << bands.size() << " lanes from band " << bands[0]);
        const size_t k = bands.size();
        const int n = 8000;
        Bank held(bands, 32), alone(bands, 32);
        CAdaptGroup group;
        group.Init(held.group.data(), static_cast<int>(k));
        // A reference silent through the calibration (its level taken as 1),
        // then loud: the filter diverges and its error stays far above the
        // primary until the runaway count restarts it.
        std::vector<std::vector<float>> p(k), r(k);
        for (size_t s = 0; s < k; ++s) {
            const auto seed = static_cast<uint32_t>(300 + s);
            p[s] = sig::GaussianNoise(n, 2000.0, seed);
            r[s] = sig::GaussianNoise(n, 20000.0, seed + 50);
            std::fill(r[s].begin(), r[s].begin() + 300 + 20 * static_cast<long>(s), 0.0f);
        }
        int heldCalls = 0, calls = 0;
        for (int at = 0; at < n; ++calls) {
            const int end = std::min(n, at + (calls % 4 == 0 ? 29 : 8));
            for (Bank* b : {&held, &alone}) b->Feed(p, r, at, end);
            at = end;
            group.Filter();
            heldCalls += group.Holding() ? 1 : 0;
            for (CAdaptVextor* a : alone.group) a->FilterStream();
            for (size_t s = 0; s < k; ++s) {
                float a = 0.0f, b = 0.0f;
                while (held.out[s]->Read(a)) {
                    ASSERT_TRUE(alone.out[s]->Read(b));
                    ASSERT_TRUE(Same(a, b)) << "band " << bands[s] << " call " << calls;
                }
                EXPECT_EQ(alone.out[s]->count, 0);
            }
        }
        EXPECT_GT(heldCalls, calls * 9 / 10);
        group.Release();
        for (size_t s = 0; s < k; ++s) {
            SCOPED_TRACE(testing::Message() << "band " << bands[s]);
            ExpectSameState(*held.cancellers[s], *alone.cancellers[s]);
            EXPECT_GE(alone.cancellers[s]->Count(AdaptLanes::kRestarts), 2);  // an overflow and at least one runaway
        }
    }
}

INSTANTIATE_VARIANTS(AdaptGroupHold);

INSTANTIATE_TEST_SUITE_P(
    Groups, AdaptGroup,
    ::testing::Combine(::testing::Values(GroupCase{"eight_of_100_taps", 32, {1, 2, 3, 4, 29, 30, 31, 32}, ""},
                      GroupCase{"eight_of_20_taps", 32, {13, 14, 15, 16, 17, 18, 19, 20}, ""},
                      GroupCase{"four_of_200_taps", 16, {1, 2, 15, 16}, ""},
                      GroupCase{"three_of_40_taps", 32, {9, 10, 11}, ""},
                      GroupCase{"five_of_80_taps", 32, {5, 6, 7, 8, 25}, ""},
                      GroupCase{"two_of_160_taps", 16, {3, 14}, ""},
                      GroupCase{"mixed_lengths", 32, {4, 5, 12, 13}, ""},
                      GroupCase{"late_band", 32, {1, 2, 3, 4, 29, 30, 31, 32}, "late_band"},
                      GroupCase{"short_reference", 32, {5, 6, 7, 8, 25, 26, 27, 28}, "short_reference"},
                      GroupCase{"reset_one", 16, {1, 2, 15, 16}, "reset_one"},
                      GroupCase{"reset_all", 32, {9, 10, 11, 12, 21, 22, 23, 24}, "reset_all"},
                      GroupCase{"full_output", 32, {13, 14, 15, 16, 17, 18, 19, 20}, "full_output"},
                      GroupCase{"held_from_bands_three_of_40_taps", 32, {9, 10, 11}, "", true, true},
                      GroupCase{"held_from_bands_late_band", 16, {1, 2, 15, 16}, "late_band", true, true},
                      GroupCase{"held_from_bands_reset_one", 32, {13, 14, 15, 16, 17, 18, 19, 20}, "reset_one", true, true},
                      GroupCase{"held_from_bands_full_output", 32, {1, 2, 3, 4, 29, 30, 31, 32}, "full_output", true, true},
                      GroupCase{"late_calibrating", 32, {9, 10, 11, 12, 21, 22, 23, 24}, "late_calibrating"},
                      GroupCase{"held_from_bands_late_calibrating", 32, {5, 6, 7, 8, 25}, "late_calibrating", true, true},
                      GroupCase{"held_eight_of_20_taps", 32, {13, 14, 15, 16, 17, 18, 19, 20}, "", false, true},
                      GroupCase{"held_three_of_40_taps", 32, {9, 10, 11}, "", false, true},
                      GroupCase{"held_late_band", 32, {1, 2, 3, 4, 29, 30, 31, 32}, "late_band", false, true},
                      GroupCase{"held_reset_one", 16, {1, 2, 15, 16}, "reset_one", false, true},
                      GroupCase{"held_full_output", 32, {5, 6, 7, 8, 25, 26, 27, 28}, "full_output", false, true},
                      GroupCase{"held_alone_between", 32, {5, 6, 7, 8, 25}, "alone_between", false, true},
                      GroupCase{"held_touch_one", 32, {1, 2, 3, 4, 29, 30, 31, 32}, "touch_one", false, true},
                      GroupCase{"held_reinit_all", 32, {9, 10, 11, 12, 21, 22, 23, 24}, "reinit_all", false, true},
                      GroupCase{"held_release_midway", 16, {1, 2, 15, 16}, "release_midway", false, true},
                      GroupCase{"held_regroup", 32, {13, 14, 15, 16, 17, 18, 19, 20}, "regroup", false, true},
                      GroupCase{"held_from_bands_eight_of_100_taps", 32, {1, 2, 3, 4, 29, 30, 31, 32}, "", true, true},
                      GroupCase{"held_from_bands_short_channel_1", 32, {5, 6, 7, 8, 25}, "short_reference", true, true},
                      GroupCase{"held_from_bands_reset_all", 32, {9, 10, 11, 12, 21, 22, 23, 24}, "reset_all", true, true},
                      GroupCase{"held_from_bands_alone_between", 16, {1, 2, 15, 16}, "alone_between", true, true},
                      GroupCase{"held_from_bands_touch_one", 32, {13, 14, 15, 16, 17, 18, 19, 20}, "touch_one", true, true},
                      GroupCase{"held_from_bands_release_midway", 32, {1, 2, 3, 4, 29, 30, 31, 32}, "release_midway", true, true}),
                       ::testing::ValuesIn(kvtest::RunnableIsas())),
    CaseName<GroupCase>);

struct FramesCase {
    const char* name;
    int numBands;
    std::vector<int> bands;  // 1-based band numbers, each once
    std::string upset;       // how the group is thrown out of step, if at all
};
std::ostream& operator<<(std::ostream& os, const FramesCase& c) { return os << c.name; }

using AdaptGroupFrames = OverVariants<FramesCase>;

// CAdaptGroup::FilterFrames, taking band samples from frame blocks of K bands
// and leaving the outputs there, must give every canceller the outputs and
// the state of forming sum and difference into its FIFOs and running it
// alone: in step, calibrating, out of step and for lone members, with batch
// sizes that vary, and must leave the members' FIFOs empty.
TEST_P(AdaptGroupFrames, MatchesCancellersRunAlone) {
    const int n = 9000;
    const int K = c.numBands;
    const size_t k = c.bands.size();
    Bank grouped(c.bands, K), alone(c.bands, K);
    CAdaptGroup group;  // destroyed before the banks
    group.Init(grouped.group.data(), static_cast<int>(k));
    std::vector<std::vector<float>> p(k), r(k), gotOut(k), wantOut(k);
    for (size_t s = 0; s < k; ++s) Signals(static_cast<int>(s), n, p[s], r[s]);

    const int chunks[] = {16, 1, 7, 16, 3, 16, 64, 16, 200, 16, 5};
    std::vector<float> v0, v1, y;
    int at = 0;
    for (int call = 0; at < n; ++call) {
        const int m = std::min(n - at, chunks[call % static_cast<int>(std::size(chunks))]);
        // Bands outside the group keep values the group must neither read nor write.
        v0.assign(static_cast<size_t>(m * K), 1e9f);
        v1.assign(static_cast<size_t>(m * K), -1e9f);
        y.assign(static_cast<size_t>(m * K), 12345.0f);
        for (size_t s = 0; s < k; ++s) {
            const size_t band = static_cast<size_t>(c.bands[s] - 1);
            for (int t = 0; t < m; ++t) {
                const size_t i = static_cast<size_t>(at + t);
                const float a = p[s][i] + 0.5f * r[s][i];
                const float b = p[s][i] - 0.5f * r[s][i];
                v0[static_cast<size_t>(t * K) + band] = a;
                v1[static_cast<size_t>(t * K) + band] = b;
                alone.primary[s]->Write((a + b) * 0.5f);
                alone.reference[s]->Write(a - b);
            }
        }
        if ((c.upset == "reset_one" && call == 20) || (c.upset == "reset_all" && call == 30)) {
            for (size_t s = 0; s < (c.upset == "reset_one" ? 1 : k); ++s) {
                grouped.cancellers[s]->Reset();
                alone.cancellers[s]->Reset();
            }
        }
        if (c.upset == "alone_between" && call == 25) grouped.cancellers[0]->FilterStream();  // hands the lanes back
        group.FilterFrames(v0.data(), v1.data(), y.data(), K, m);
        for (CAdaptVextor* a : alone.group) a->FilterStream();
        for (size_t s = 0; s < k; ++s) {
            ASSERT_EQ(grouped.primary[s]->count + grouped.reference[s]->count + grouped.out[s]->count, 0);
            const size_t band = static_cast<size_t>(c.bands[s] - 1);
            for (int t = 0; t < m; ++t) gotOut[s].push_back(y[static_cast<size_t>(t * K) + band]);
            float e;
            while (alone.out[s]->Read(e)) wantOut[s].push_back(e);
        }
        for (int b = 0; b < K; ++b) {
            if (std::find(c.bands.begin(), c.bands.end(), b + 1) != c.bands.end()) continue;
            for (int t = 0; t < m; ++t) ASSERT_EQ(y[static_cast<size_t>(t * K + b)], 12345.0f) << "band " << b + 1;
        }
        at += m;
    }
    group.Release();
    int restarts = 0;
    for (size_t s = 0; s < k; ++s) {
        SCOPED_TRACE(testing::Message() << "band " << c.bands[s]);
        ASSERT_EQ(gotOut[s].size(), wantOut[s].size());
        for (size_t i = 0; i < gotOut[s].size(); ++i) ASSERT_TRUE(Same(gotOut[s][i], wantOut[s][i])) << "sample " << i;
        ExpectSameState(*grouped.cancellers[s], *alone.cancellers[s]);
        restarts += alone.cancellers[s]->Count(AdaptLanes::kRestarts);
    }
    if (k >= 4) {
        EXPECT_GT(restarts, 0);  // the runaway and overflow lanes took their fallback
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AdaptGroupFrames,
    ::testing::Combine(::testing::Values(FramesCase{"eight_in_step", 32, {1, 2, 3, 4, 29, 30, 31, 32}, ""},
                      // The first quad's bands are not consecutive in the frame, the second's are.
                      FramesCase{"eight_first_quad_reversed", 32, {4, 3, 2, 1, 29, 30, 31, 32}, ""},
                      FramesCase{"eight_reset_all", 32, {9, 10, 11, 12, 21, 22, 23, 24}, "reset_all"},
                      FramesCase{"four_reset_one", 16, {1, 2, 15, 16}, "reset_one"},
                      FramesCase{"six_alone_between", 32, {13, 14, 15, 16, 17, 18}, "alone_between"},
                      FramesCase{"mixed_lengths", 32, {4, 5, 12, 13}, ""},
                      FramesCase{"lone_member", 8, {7}, ""}),
                       ::testing::ValuesIn(kvtest::RunnableIsas())),
    CaseName<FramesCase>);

}  // namespace
