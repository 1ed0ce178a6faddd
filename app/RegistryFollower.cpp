#include "app/RegistryFollower.h"

#include <QMetaObject>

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
    m_watch = transport->watch([this](const RegistryChange& change) {
        // The transport's thread: only post. None is posted once stop() has returned (it waits for
        // a delivery in progress), and events still queued for a follower that is gone go with it.
        QMetaObject::invokeMethod(this, [this, change] { take(change); }, Qt::QueuedConnection);
    });
    return m_watch != nullptr;
}

void RegistryFollower::stop() {
    m_watch.reset();   // waits for a delivery in progress
    m_settle.stop();
    m_changes = {};
}

void RegistryFollower::take(const RegistryChange& change) {
    if (!m_watch) return;   // posted before stop()
    switch (change.kind) {
        case RegistryChange::Kind::PropertiesChanged: m_changes.latestEntryID = change.entryID; break;
        case RegistryChange::Kind::EntryAdded: m_changes.arrived.push_back(change.entryID); break;
        case RegistryChange::Kind::EntryRemoved: break;   // the walk sees it gone
        case RegistryChange::Kind::HostChanged: m_changes.hostChanged = true; break;
    }
    if (!m_settle.isActive()) m_settle.start();
}

void RegistryFollower::settle() {
    const TavioEffectsPref::RegistryChanges changes = std::move(m_changes);
    m_changes = {};
    m_pane.registryChanged(changes);
}

}  // namespace tavio::qt
