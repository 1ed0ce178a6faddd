#include "app/RegistryFollower.h"

#include <QMetaObject>
#include <QPointer>

namespace tavio::qt {

RegistryFollower::RegistryFollower(TavioEffectsPref& pane) : m_pane(pane) {
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    QObject::connect(&m_settle, &QTimer::timeout, this, [this] { settle(); });
}

RegistryFollower::~RegistryFollower() { stop(); }

bool RegistryFollower::start() {
    stop();
    std::shared_ptr<RegistryTransport> transport = GetRegistryTransport();
    if (!transport) return false;
    QPointer<RegistryFollower> self(this);
    m_watch = transport->watch([self](const RegistryChange& change) {
        // The transport's thread: only post. Events posted to a follower that is gone are dropped
        // with it, and none is posted once stop() has returned.
        if (self) QMetaObject::invokeMethod(self.data(), [self, change] { if (self) self->take(change); }, Qt::QueuedConnection);
    });
    return m_watch != nullptr;
}

void RegistryFollower::stop() {
    m_watch.reset();   // waits for a delivery in progress
    m_settle.stop();
    m_latestEntry = 0;
}

void RegistryFollower::take(const RegistryChange& change) {
    if (!m_watch) return;   // posted before stop()
    if (change.kind == RegistryChange::Kind::PropertiesChanged) m_latestEntry = change.entryID;
    if (!m_settle.isActive()) m_settle.start();
}

void RegistryFollower::settle() {
    const uint64_t latest = m_latestEntry;
    m_latestEntry = 0;
    m_pane.registryChanged(latest);
}

}  // namespace tavio::qt
