// The host's audio path allocates nothing while a meter subscriber is attached:
// a device processes capture and render buffers on this test's audio thread
// while the meters object publishes its levels to a subscriber on a private
// bus. Allocations are counted for the audio thread only (malloc, calloc and
// realloc are replaced), since the publisher allocates its messages elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "PlatformDBus/PrivateBus.h"
#include "common/AllocationCounter.h"
#include "common/Signals.h"
#include "host/HostDevice.h"
#include "platform/dbus/DBusMeters.h"

namespace {

[[maybe_unused]] auto* const kBus = ::testing::AddGlobalTestEnvironment(new testutil::PrivateBus);

constexpr const char* kName = "com.korvane.Tavio.HostMetersTest";

TEST(HostMeterAllocation, AudioPathAllocatesNothingWithASubscriber) {
#if !TAVIO_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under a sanitizer";
#endif
    tavio::HostDevice device(com_Korvane_driver_TavioUSBAudioPlugin::supportedVendorID(), 0x0001, {});
    device.setFormat(48000, 2);
    device.start();
    tavio::DBusRegistryService registry(tavio::DBusBus::Session, kName);
    tavio::DBusMeterService meters(registry, [](std::vector<tavio::MeterReading>& out) {
        tavio::HostDevice::ForEach([&out](const tavio::HostDevice& d) {
            const auto l = d.captureLevels();
            out.push_back({d.entryID(), tavio::dbus::kMicrophone, l.in.rmsDb, l.in.peakDb, l.in.floorDb, l.out.rmsDb,
                           l.out.peakDb, l.out.floorDb});
        });
    });
    std::atomic<int> heard{0};
    std::atomic<double> lastInRms{0.0};
    auto sub = tavio::SubscribeMeters(
        [&](const tavio::MeterReading& r) {
            lastInRms = r.inRms;
            ++heard;
        },
        tavio::DBusBus::Session, kName);

    const int frames = 256;
    const std::vector<float> mono = sig::Sine(1000, 48000, 48000, 0.1);
    std::vector<float> buffer(static_cast<size_t>(frames) * 2);
    const auto runFor = [&](std::chrono::milliseconds length, bool count) {
        std::thread audio([&] {
            t_counting = count;
            const auto end = std::chrono::steady_clock::now() + length;
            size_t at = 0;
            while (std::chrono::steady_clock::now() < end) {
                for (int f = 0; f < frames; ++f, at = (at + 1) % mono.size())
                    buffer[2 * static_cast<size_t>(f)] = buffer[2 * static_cast<size_t>(f) + 1] = mono[at];
                device.processCapture(buffer.data(), frames, 2);
                device.processRender(buffer.data(), frames, 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            t_counting = false;
        });
        audio.join();
    };
    runFor(std::chrono::milliseconds(300), false);   // warm-up
    g_allocations = 0;
    const int before = heard.load();
    runFor(std::chrono::milliseconds(1000), true);
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_GE(heard.load() - before, 10);            // the subscriber was being served meanwhile
    EXPECT_NEAR(lastInRms.load(), -23.0, 0.2);       // and heard the device's input level

    // The counter's own sanity: an allocation on a counted thread is seen.
    g_allocations = 0;
    std::thread([] {
        t_counting = true;
        std::vector<float>* v = new std::vector<float>(8);
        t_counting = false;
        delete v;
    }).join();
    EXPECT_GT(g_allocations.load(), 0);
}

}  // namespace
