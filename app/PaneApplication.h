// The settings pane as an application: the Qt host, the Qt URL loader, the window and the pane's
// logic, put together the way the system settings application would load the pane. Construct
// (after QApplication), adjust the pane's settings, then load(): it calls mainViewDidLoad once and
// then follows the registry's changes (RegistryFollower) when the transport signals them;
// showing the window starts the discovery timer, hiding it stops it. Main thread only.
#pragma once

#include "TavioEffects/TavioEffectsPref.h"
#include "app/PaneWindow.h"
#include "app/QtPaneHost.h"
#include "app/QtUrlLoader.h"
#include "app/RegistryFollower.h"

#include <string>

namespace tavio::qt {

class PaneApplication {
public:
    PaneApplication();
    ~PaneApplication();
    PaneApplication(const PaneApplication&) = delete;
    PaneApplication& operator=(const PaneApplication&) = delete;

    void load() {
        m_pane.mainViewDidLoad();
        m_follower.start();
    }

    TavioEffectsPref& pane() { return m_pane; }
    PaneWindow& window() { return m_window; }
    QtPaneHost& host() { return m_host; }
    QtUrlLoader& loader() { return m_loader; }
    RegistryFollower& follower() { return m_follower; }

private:
    QtPaneHost m_host;
    QtUrlLoader m_loader;
    PaneWindow m_window;
    TavioEffectsPref m_pane;
    RegistryFollower m_follower{m_pane};  // goes first: no change reaches a pane that is going
};

// The transport of the user-side registry calls: "in-process" (this process's registry, the
// default) or "dbus" (the host daemon on the session bus, when this build has it). False when
// the name is unknown or that transport cannot be set up; the transport is then left as it was.
bool SelectRegistryTransport(const std::string& name);
// The transport the app selects when none is asked for: "dbus" when built in, else "in-process".
const char* DefaultRegistryTransport();

}  // namespace tavio::qt
