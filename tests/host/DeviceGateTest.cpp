// The control/audio handoff: a control hook never runs while an audio call of
// the same device is in flight, audio calls pass while no hook runs, and an
// audio thread never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/DeviceGate.h"

namespace {

TEST(DeviceGate, ControlHooksNeverOverlapAudioCalls) {
    tavio::DeviceGate gate;
    std::atomic<int> inAudio{0};
    std::atomic<bool> overlap{false}, stop{false};
    std::atomic<long> passed{0}, work{0};
    std::vector<std::thread> audio;
    for (int t = 0; t < 2; ++t)   // a capture and a render thread
        audio.emplace_back([&] {
            while (!stop.load()) {
                if (!gate.enter()) continue;   // passed on unprocessed
                inAudio.fetch_add(1);
                for (int i = 0; i < 200; ++i) work.fetch_add(1, std::memory_order_relaxed);
                inAudio.fetch_sub(1);
                gate.leave();
                ++passed;
            }
        });
    int hooks = 0;
    for (int i = 0; i < 500; ++i)
        hooks += gate.exclusive([&] {
            if (inAudio.load() != 0) overlap = true;
            for (int k = 0; k < 100; ++k) work.fetch_add(1, std::memory_order_relaxed);
            if (inAudio.load() != 0) overlap = true;
            return 1;
        });
    // After the hooks, audio calls pass again.
    const long before = passed.load();
    while (passed.load() < before + 1000) std::this_thread::yield();
    stop = true;
    for (auto& t : audio) t.join();
    EXPECT_EQ(hooks, 500);
    EXPECT_FALSE(overlap.load());
}

}  // namespace
