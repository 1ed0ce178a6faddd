// Brings the registry's change notifications (RegistryTransport::watch) to the pane on the Qt
// event loop: each change is posted from the transport's thread to the main thread, and a burst
// of them (a push of every key to every device signals once per key and device) is taken as one
// call of the pane's registryChanged after kSettleMs, with the entry whose properties changed
// last, the entries that arrived and whether the host came or went. Without notifications from the transport it does nothing; the pane's discovery timer
// still finds new devices. Main thread only, apart from the posting.
#pragma once

#include "TavioEffects/TavioEffectsPref.h"
#include "platform/RegistryTransport.h"

#include <QObject>
#include <QTimer>

#include <memory>

namespace tavio::qt {

class RegistryFollower : public QObject {
public:
    static constexpr int kSettleMs = 50;

    explicit RegistryFollower(TavioEffectsPref& pane);
    ~RegistryFollower() override;

    // Subscribes through the current registry transport (again when already subscribed).
    // False when the transport has no notifications.
    bool start();
    void stop();
    bool following() const { return m_watch != nullptr; }

private:
    void take(const RegistryChange& change);
    void settle();

    TavioEffectsPref& m_pane;
    std::unique_ptr<RegistryWatch> m_watch;
    QTimer m_settle;
    TavioEffectsPref::RegistryChanges m_changes;
};

}  // namespace tavio::qt
