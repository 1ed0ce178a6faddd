// The host's side of the live levels: the meters object, its subscriber list,
// and the publishing thread.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

#include "platform/dbus/DBusMeters.h"

namespace tavio {

// Publishes level readings on D-Bus while someone is subscribed. Bus callbacks edit a
// mutex-guarded set of sender names held by shared pointer, and the publishing thread reads its
// size each period before it asks the source for readings and broadcasts one signal per reading.
// The object and the match sit on the registry service's connection, so that service must outlive
// this one. The destructor joins the thread before it drops the object the thread emits through.
DBusMeterService::DBusMeterService(DBusRegistryService& registry, Source source, int rateHz)
    : source_(std::move(source)), rateHz_(rateHz < 1 ? 1 : rateHz) {
    sdbus::IConnection& connection = registry.connection();
    object_ = sdbus::createObject(connection, dbus::kMetersPath);
    const char* iface = dbus::kMetersInterface;
    auto subs = subscribers_;
    object_->registerMethod(iface, "Subscribe", "", "", [subs](sdbus::MethodCall call) {
        const std::string sender = call.getSender();
        {
            std::lock_guard<std::mutex> g(subs->lock);
            // With 64 names held, a 65th sender is refused, while one already listed may subscribe
            // again; the set keeps it once.
            if (sender.empty() || (subs->names.size() >= kMaxSubscribers && subs->names.count(sender) == 0))
                throw sdbus::Error("org.freedesktop.DBus.Error.LimitsExceeded", "too many meter subscribers");
            subs->names.insert(sender);
        }
        call.createReply().send();
    });
    object_->registerMethod(iface, "Unsubscribe", "", "", [subs](sdbus::MethodCall call) {
        const std::string sender = call.getSender();
        {
            std::lock_guard<std::mutex> g(subs->lock);
            subs->names.erase(sender);
        }
        call.createReply().send();
    });
    // run() must stream the fields in this order and with these types.
    object_->registerSignal(iface, "Levels", "tsdddddd");
    object_->finishRegistration();
    // A subscriber whose connection goes (a crash too) leaves the list.
    slots_.push_back(connection.addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
        [subs](sdbus::Message& m) {
            std::string name, oldOwner, newOwner;
            m >> name >> oldOwner >> newOwner;
            // An empty new owner means the name has left the bus; names that appear or change
            // hands are ignored.
            if (!newOwner.empty()) return;
            std::lock_guard<std::mutex> g(subs->lock);
            subs->names.erase(name);
        }));
    thread_ = std::thread([this] { run(); });
}

DBusMeterService::~DBusMeterService() {
    stop_.store(true);
    thread_.join();
    slots_.clear();
    object_.reset();
}

size_t DBusMeterService::subscriberCount() const {
    std::lock_guard<std::mutex> g(subscribers_->lock);
    return subscribers_->names.size();
}

void DBusMeterService::run() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / rateHz_);
    auto next = Clock::now() + period;
    std::vector<MeterReading> readings;
    while (!stop_.load()) {
        std::this_thread::sleep_until(next);
        next += period;
        // With a 100 ms period and a wake-up at 350 for a tick due at 100, next is 200, already
        // past, so it becomes 450.
        if (Clock::now() > next) next = Clock::now() + period;   // fell behind: keep the rate, drop the backlog
        // Checked again because the destructor may have set the flag during the sleep, which it
        // cannot cut short.
        if (stop_.load() || subscriberCount() == 0) continue;
        readings.clear();
        try {
            source_(readings);
            for (const MeterReading& r : readings) {
                auto signal = object_->createSignal(dbus::kMetersInterface, "Levels");
                signal << r.entryID << r.direction << r.inRms << r.inPeak << r.inFloor << r.outRms << r.outPeak
                       << r.outFloor;
                object_->emitSignal(signal);
            }
        } catch (const std::exception&) {
            // A failed emission (the bus going away) must not end the publisher.
        }
    }
}

}  // namespace tavio
