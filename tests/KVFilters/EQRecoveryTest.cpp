// An equalizer whose output turns non-finite resets itself on the audio path:
// that buffer comes out silent, and from the next one on the output is that of
// an equalizer that never saw the bad buffer's history.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "KVFilters/KV_EQ.h"
#include "common/Signals.h"

namespace {

constexpr float kGains[10] = {4.5f, 3.5f, 3.0f, 1.3f, -1.0f, -1.5f, 0.5f, 2.0f, 3.2f, 3.5f};

TEST(EQRecovery, ANonFiniteBufferIsSilentAndTheBandsRestartFromZeroHistory) {
    const struct {
        const char* name;
        float value;
    } cases[] = {{"nan", std::numeric_limits<float>::quiet_NaN()},
                 {"inf", std::numeric_limits<float>::infinity()},
                 {"3e38", 3e38f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CEQ eq;
        eq.Init(48000, 2, 32, 0.6f);
        eq.SetGain(kGains);
        std::vector<float> x = sig::Noise(2 * 512, 0.3, 3);
        eq.FilterAudio(x.data(), x.data(), static_cast<int>(x.size()));

        std::vector<float> bad = sig::Noise(2 * 512, 0.3, 4);
        bad[101] = c.value;
        eq.FilterAudio(bad.data(), bad.data(), static_cast<int>(bad.size()));
        EXPECT_EQ(bad, std::vector<float>(bad.size(), 0.0f));

        // From zero history again: the same output as a fresh equalizer's, bit for bit.
        CEQ fresh;
        fresh.Init(48000, 2, 32, 0.6f);
        fresh.SetGain(kGains);
        for (uint32_t seed = 5; seed < 9; ++seed) {
            std::vector<float> a = sig::Noise(2 * 512, 0.3, seed);
            std::vector<float> b = a;
            eq.FilterAudio(a.data(), a.data(), static_cast<int>(a.size()));
            fresh.FilterAudio(b.data(), b.data(), static_cast<int>(b.size()));
            ASSERT_EQ(a, b);
        }
    }
}

}  // namespace
