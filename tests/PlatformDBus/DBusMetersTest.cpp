// Live levels over a real bus: the host's meters object emits Levels at its
// publish rate only while a subscriber is on the bus; a subscriber that leaves
// the bus, or unsubscribes, stops the signals; the client subscription hears
// the values as sent and renews itself when the host appears later.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PlatformDBus/PrivateBus.h"
#include "platform/dbus/DBusMeters.h"

namespace {

[[maybe_unused]] auto* const kBus = ::testing::AddGlobalTestEnvironment(new testutil::PrivateBus);

using namespace std::chrono_literals;

constexpr const char* kName = "com.korvane.Tavio.MetersTest";

// A host with one device: the source counts its calls and reports fixed values.
struct TestHost {
    explicit TestHost(const std::string& name = kName)
        : registry(tavio::DBusBus::Session, name),
          meters(registry, [this](std::vector<tavio::MeterReading>& out) {
              ++sourceCalls;
              out.push_back({42, tavio::dbus::kMicrophone, -23.0, -20.0, -60.5, -30.0, -27.0, -75.25});
              out.push_back({42, tavio::dbus::kSpeakers, -10.0, -7.0, -50.0, -11.0, -8.0, -51.0});
          }) {}
    tavio::DBusRegistryService registry;
    std::atomic<int> sourceCalls{0};
    tavio::DBusMeterService meters;
};

// Counts Levels signals from the host's name on a connection that never subscribes.
struct Listener {
    Listener() : connection(sdbus::createSessionBusConnection()) {
        slot = connection->addMatch(std::string("type='signal',sender='") + kName + "',interface='" +
                                        tavio::dbus::kMetersInterface + "',member='Levels'",
                                    [this](sdbus::Message&) { ++count; });
        connection->enterEventLoopAsync();
    }
    ~Listener() { connection->leaveEventLoop(); }
    std::unique_ptr<sdbus::IConnection> connection;
    sdbus::Slot slot;
    std::atomic<int> count{0};
};

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(DBusMeters, NoSignalsAndNoSourceCallsWithoutASubscriber) {
    TestHost host;
    Listener listener;
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(host.meters.subscriberCount(), 0u);
    EXPECT_EQ(host.sourceCalls.load(), 0);
    EXPECT_EQ(listener.count.load(), 0);
}

TEST(DBusMeters, SubscriberHearsValuesAtTheRateUntilItUnsubscribes) {
    TestHost host;
    std::mutex m;
    std::vector<tavio::MeterReading> heard;
    std::vector<std::chrono::steady_clock::time_point> times;
    auto sub = tavio::SubscribeMeters(
        [&](const tavio::MeterReading& r) {
            std::lock_guard<std::mutex> g(m);
            heard.push_back(r);
            times.push_back(std::chrono::steady_clock::now());
        },
        tavio::DBusBus::Session, kName);
    ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> g(m); return !heard.empty(); }));
    EXPECT_EQ(host.meters.subscriberCount(), 1u);
    const auto start = std::chrono::steady_clock::now();
    size_t before;
    {
        std::lock_guard<std::mutex> g(m);
        before = heard.size();
    }
    std::this_thread::sleep_for(2000ms);
    size_t during;
    {
        std::lock_guard<std::mutex> g(m);
        during = heard.size() - before;
        // Two readings (one per direction) per publication.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = static_cast<double>(during) / 2.0 / seconds;
        EXPECT_GE(rate, 10.0);
        EXPECT_LE(rate, 20.0);
        const tavio::MeterReading& mic = heard[0];
        EXPECT_EQ(mic.entryID, 42u);
        EXPECT_EQ(mic.direction, "microphone");
        EXPECT_EQ(mic.inRms, -23.0);
        EXPECT_EQ(mic.inPeak, -20.0);
        EXPECT_EQ(mic.inFloor, -60.5);
        EXPECT_EQ(mic.outFloor, -75.25);
        EXPECT_EQ(heard[1].direction, "speakers");
    }
    Listener listener;
    sub.reset();   // unsubscribes
    EXPECT_TRUE(WaitFor([&] { return host.meters.subscriberCount() == 0; }));
    const int calls = host.sourceCalls.load();
    std::this_thread::sleep_for(300ms);
    const int afterStop = listener.count.load();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(listener.count.load(), afterStop);
    EXPECT_LE(host.sourceCalls.load(), calls + 1);
}

// A client that subscribes and then disappears without unsubscribing (as a
// crashed one does) is dropped when its name leaves the bus.
TEST(DBusMeters, SignalsStopWhenTheSubscribersConnectionGoes) {
    TestHost host;
    Listener listener;
    for (int clients : {1, 3}) {
        SCOPED_TRACE(clients);
        std::vector<std::unique_ptr<sdbus::IConnection>> gone;
        for (int i = 0; i < clients; ++i) {
            gone.push_back(sdbus::createSessionBusConnection());
            auto proxy = sdbus::createProxy(*gone.back(), kName, tavio::dbus::kMetersPath);
            proxy->callMethod("Subscribe").onInterface(tavio::dbus::kMetersInterface);
            if (i == 0) proxy->callMethod("Subscribe").onInterface(tavio::dbus::kMetersInterface);  // twice: one entry
        }
        EXPECT_EQ(host.meters.subscriberCount(), static_cast<size_t>(clients));
        ASSERT_TRUE(WaitFor([&] { return listener.count.load() > 0; }));
        gone.clear();   // closes the connections without Unsubscribe
        EXPECT_TRUE(WaitFor([&] { return host.meters.subscriberCount() == 0; }));
        std::this_thread::sleep_for(200ms);
        const int stopped = listener.count.load();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(listener.count.load(), stopped);
    }
}

// The subscriber list is bounded: one name more than the limit is refused,
// and a place that frees up can be taken again.
TEST(DBusMeters, SubscribersAreBounded) {
    TestHost host;
    std::vector<std::unique_ptr<sdbus::IConnection>> clients;
    const auto subscribe = [](sdbus::IConnection& c) {
        auto proxy = sdbus::createProxy(c, kName, tavio::dbus::kMetersPath);
        proxy->callMethod("Subscribe").onInterface(tavio::dbus::kMetersInterface);
    };
    for (size_t i = 0; i < tavio::DBusMeterService::kMaxSubscribers; ++i) {
        clients.push_back(sdbus::createSessionBusConnection());
        subscribe(*clients.back());
    }
    EXPECT_EQ(host.meters.subscriberCount(), tavio::DBusMeterService::kMaxSubscribers);
    auto extra = sdbus::createSessionBusConnection();
    try {
        subscribe(*extra);
        ADD_FAILURE() << "a subscriber beyond the limit was taken";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.LimitsExceeded");
    }
    subscribe(*clients.front());   // one already counted may repeat itself
    clients.pop_back();
    ASSERT_TRUE(WaitFor([&] { return host.meters.subscriberCount() < tavio::DBusMeterService::kMaxSubscribers; }));
    EXPECT_NO_THROW(subscribe(*extra));
    EXPECT_EQ(host.meters.subscriberCount(), tavio::DBusMeterService::kMaxSubscribers);
}

TEST(DBusMeters, SubscriptionMadeBeforeTheHostStartsIsRenewedWhenItAppears) {
    std::atomic<int> heard{0};
    auto sub = tavio::SubscribeMeters([&](const tavio::MeterReading&) { ++heard; }, tavio::DBusBus::Session, kName);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(heard.load(), 0);
    TestHost host;
    EXPECT_TRUE(WaitFor([&] { return heard.load() > 0; }));
    EXPECT_EQ(host.meters.subscriberCount(), 1u);
}

}  // namespace
