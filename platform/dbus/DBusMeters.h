// Live levels on D-Bus. The host exports one object at kMetersPath on its
// registry connection, carrying kMetersInterface:
//   method Subscribe()     the caller's unique name joins the subscribers
//   method Unsubscribe()   and leaves them (also when the name leaves the bus)
//   signal Levels(t entry, s direction, d inRms, d inPeak, d inFloor,
//                 d outRms, d outPeak, d outFloor)
// Levels are dBFS: in is the signal before the processing, out after it;
// direction is "microphone" (capture) or "speakers" (render). The host emits
// one Levels per device and direction at its publish rate (10-20 Hz), and only
// while at least one subscriber is on the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus/DBusRegistry.h"

#include <sdbus-c++/TypeTraits.h>

namespace sdbus {
class IObject;
}  // namespace sdbus

namespace tavio {

namespace dbus {
inline constexpr const char* kMetersPath = "/com/korvane/Tavio/meters";
inline constexpr const char* kMetersInterface = "com.korvane.Tavio.Meters";
inline constexpr const char* kMicrophone = "microphone";
inline constexpr const char* kSpeakers = "speakers";
}  // namespace dbus

struct MeterReading {
    uint64_t entryID = 0;
    std::string direction;
    double inRms = 0, inPeak = 0, inFloor = 0;
    double outRms = 0, outPeak = 0, outFloor = 0;
};

// The host's side: exports the meters object on the registry service's
// connection and, on a thread of its own at `rateHz`, asks `source` for the
// current readings and emits them, while anyone subscribes. `source` runs on
// that thread, never on an audio thread. Subscribers are bounded (kMaxSubscribers).
class DBusMeterService {
public:
    using Source = std::function<void(std::vector<MeterReading>&)>;
    static constexpr size_t kMaxSubscribers = 64;
    static constexpr int kDefaultRateHz = 15;

    DBusMeterService(DBusRegistryService& registry, Source source, int rateHz = kDefaultRateHz);
    ~DBusMeterService();
    DBusMeterService(const DBusMeterService&) = delete;
    DBusMeterService& operator=(const DBusMeterService&) = delete;

    size_t subscriberCount() const;

private:
    void run();

    std::unique_ptr<sdbus::IObject> object_;
    std::vector<sdbus::Slot> slots_;
    // Shared with the bus callbacks, so that one still running while the
    // service goes finds it alive.
    struct Subscribers {
        std::mutex lock;
        std::set<std::string> names;
    };
    std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
    Source source_;
    int rateHz_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The client's side: subscribes on a connection of its own and delivers every
// Levels signal of the host owning `busName` to `onLevels`, on that
// connection's event-loop thread. When the host (re)appears on the bus the
// subscription is renewed. Unsubscribes on destruction. Throws sdbus::Error
// when the bus cannot be reached; without a host it waits for one.
class MeterSubscription {
public:
    virtual ~MeterSubscription() = default;
};
std::unique_ptr<MeterSubscription> SubscribeMeters(std::function<void(const MeterReading&)> onLevels,
                                                   DBusBus bus = DBusBus::Session,
                                                   const std::string& busName = dbus::kBusName);

}  // namespace tavio
