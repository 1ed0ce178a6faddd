// The meter allocates nothing while it measures: every heap allocation of this
// test binary is counted (malloc, calloc and realloc are replaced) while meters
// process buffers of varied sizes and a reader takes snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/AllocationCounter.h"
#include "common/Signals.h"
#include "driver/LevelMeter.h"

namespace {

TEST(LevelMeterAllocation, NoAllocationPerBuffer) {
#if !TAVIO_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under a sanitizer";
#endif
    const std::vector<float> x = sig::GaussianNoise(48000 * 20 * 2, 0.1, 5);
    for (int rate : {16000, 44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        auto meter = std::make_unique<tavio::LevelMeter>(rate);
        {
            // The counter's own sanity: an allocation inside the window is seen.
            g_allocations = 0;
            g_counting = true;
            auto probe = std::make_unique<std::vector<float>>(16);
            g_counting = false;
            ASSERT_GT(g_allocations.load(), 0) << "allocation counting is not active";
        }
        g_allocations = 0;
        g_counting = true;
        size_t at = 0;
        for (uint32_t buffer : {128u, 441u, 1024u, 333u, 8192u}) {
            for (int i = 0; i < 40 && at + buffer * 2 <= x.size(); ++i, at += buffer * 2) {
                meter->Process(x.data() + at, buffer, 2);
                (void)meter->Read();
            }
        }
        g_counting = false;
        EXPECT_GT(meter->Read().blocks, 150u);  // the floor ring has wrapped
        EXPECT_EQ(g_allocations.load(), 0);
    }
}

}  // namespace
