// The client's side of the live levels: a subscription on a connection of its own.
#include <sdbus-c++/sdbus-c++.h>

#include <utility>

#include "platform/dbus/DBusMeters.h"

namespace tavio {

namespace {

std::unique_ptr<sdbus::IConnection> Connect(DBusBus bus) {
    return bus == DBusBus::System ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
}

class DBusMeterSubscription final : public MeterSubscription {
public:
    DBusMeterSubscription(std::function<void(const MeterReading&)> onLevels, DBusBus bus, const std::string& busName)
        : connection_(Connect(bus)), busName_(busName), onLevels_(std::move(onLevels)) {
        // The sender rule names the host: only its current owner is heard.
        slots_.push_back(connection_->addMatch("type='signal',sender='" + busName_ + "',interface='" +
                                                   dbus::kMetersInterface + "',member='Levels',path='" +
                                                   dbus::kMetersPath + "'",
                                               [this](sdbus::Message& m) { deliver(m); }));
        // The host (re)appears: subscribe to the new one. The call goes out
        // asynchronously, so it never waits inside the event loop.
        slots_.push_back(connection_->addMatch(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
            "arg0='" + busName_ + "'",
            [this](sdbus::Message& m) {
                std::string name, oldOwner, newOwner;
                m >> name >> oldOwner >> newOwner;
                if (!newOwner.empty()) call("Subscribe", true);
            }));
        call("Subscribe", false);
        connection_->enterEventLoopAsync();
    }

    ~DBusMeterSubscription() override {
        connection_->leaveEventLoop();   // joins the thread: no callback runs after this
        call("Unsubscribe", false);
        slots_.clear();
    }

private:
    void call(const char* method, bool async) {
        try {
            auto proxy = sdbus::createProxy(*connection_, busName_, dbus::kMetersPath);
            auto m = proxy->createMethodCall(dbus::kMetersInterface, method);
            if (async) m.dontExpectReply();
            proxy->callMethod(m, 2000000);
        } catch (const sdbus::Error&) {
            // No host yet: it is subscribed to when it takes the name.
        }
    }

    void deliver(sdbus::Message& m) {
        MeterReading r;
        try {
            m >> r.entryID >> r.direction >> r.inRms >> r.inPeak >> r.inFloor >> r.outRms >> r.outPeak >> r.outFloor;
            onLevels_(r);
        } catch (...) {
            // A malformed signal or a client's failure must not end the event loop.
        }
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    std::string busName_;
    std::function<void(const MeterReading&)> onLevels_;
    std::vector<sdbus::Slot> slots_;
};

}  // namespace

std::unique_ptr<MeterSubscription> SubscribeMeters(std::function<void(const MeterReading&)> onLevels, DBusBus bus,
                                                   const std::string& busName) {
    return std::make_unique<DBusMeterSubscription>(std::move(onLevels), bus, busName);
}

}  // namespace tavio
